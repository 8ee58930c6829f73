// quelmar_kube_list_bench: one whole-process run of a Table list, for timing beside kubectl.
//   quelmar_kube_list_bench KUBECONFIG [NAMESPACE] [LIMIT]
// Reads the kubeconfig, builds the client for its current context, fetches one page of pods
// in the server's Table form, decodes it into columns and rows of cell texts, prints the
// rows tab-separated and exits 0 (1 on any failure, with the reason on standard error).
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "runtime/runtime.hpp"

namespace kube = quelmar::kube;
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

std::string cell_text(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "<none>";
  return cell.dump();
}

bool decode_table(const Json& answer, Table& out) {
  if (!answer.is_object() || answer.value("kind", "") != "Table") return false;
  for (const auto& column : answer.value("columnDefinitions", Json::array()))
    out.columns.push_back(column.value("name", ""));
  for (const auto& row : answer.value("rows", Json::array())) {
    std::vector<std::string> cells;
    for (const auto& cell : row.value("cells", Json::array())) cells.push_back(cell_text(cell));
    out.rows.push_back(std::move(cells));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: quelmar_kube_list_bench KUBECONFIG [NAMESPACE] [LIMIT]\n";
    return 2;
  }
  const std::string ns = argc > 2 ? argv[2] : "default";
  const unsigned limit = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 500;

  auto kubeconfig = kube::read_kubeconfig_file(argv[1]);
  if (!kubeconfig) {
    std::cerr << kubeconfig.error().message << "\n";
    return 1;
  }
  auto config = kube::client_config(*kubeconfig);
  if (!config) {
    std::cerr << config.error().message << "\n";
    return 1;
  }
  quelmar::runtime::Runtime rt{quelmar::runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  rt.start();
  auto client = kube::Client::create(rt.make_strand(), std::move(*config));
  if (!client) {
    std::cerr << client.error().text << "\n";
    return 1;
  }
  auto task = [&]() -> asio::awaitable<kube::KubeCallResult<Json>> {
    kube::ResourceRef ref;
    ref.plural = "pods";
    ref.namespace_ = ns;
    kube::ListOptions options;
    options.form = kube::ListForm::table;
    options.limit = limit;
    co_return co_await (*client)->list(std::move(ref), std::move(options));
  };
  auto answer = rt.spawn(std::move(task), asio::use_future).get();
  rt.stop();
  rt.join();
  if (!answer) {
    std::cerr << answer.error().text << "\n";
    return 1;
  }
  Table table;
  if (!decode_table(*answer, table)) {
    std::cerr << "the answer is not a Table\n";
    return 1;
  }
  std::string out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) out += (i ? "\t" : "") + table.columns[i];
  out += "\n";
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + row[i];
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
