// quelmar_explorer_list_bench: one whole-process run of the resource explorer's list path,
// for timing beside kubectl.
//   quelmar_explorer_list_bench KUBECONFIG NAMESPACE PAGE_SIZE
// Loads the kubeconfig into a session, then fetches every page of the namespace's pods
// through the explorer's table pages (checks, operation, client, table request, rows, and
// the command's JSON answer), following continue tokens to the last page. Prints a header
// and one tab-separated line of cells per row, and the peak RSS on standard error; exits 0
// (1 on any failure, with the reason on standard error).
#include <sys/resource.h>

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "json/json.hpp"
#include "kubernetes/kubernetes.hpp"
#include "resource_explorer/resource_explorer.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
namespace rx = quelmar::resource_explorer;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quelmar_explorer_list_bench KUBECONFIG NAMESPACE PAGE_SIZE\n";
    return 2;
  }
  // First, so that it outlives the session's cached client and its sockets.
  quelmar::runtime::Runtime rt{quelmar::runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  quelmar::kubernetes::KubeState kube;
  rx::ResourceExplorerState explorer;
  auto entry = quelmar::kubernetes::load_entry_from_path(argv[1], std::nullopt);
  if (!entry) {
    std::cerr << entry.error().message() << "\n";
    return 1;
  }
  (*kube.entries.try_lock())->insert_or_assign(argv[1], std::move(*entry));
  **kube.active_path.try_lock() = argv[1];

  rx::ExplorerListRequest request;
  request.kind = rx::ExplorerKindRef{"", "v1", "Pod", "pods"};
  request.namespace_ = argv[2];
  request.page_size = static_cast<std::uint32_t>(std::stoul(argv[3]));

  rt.start();
  std::string out;
  std::string failure;
  auto task = [&]() -> asio::awaitable<void> {
    const std::optional<std::string> context;
    const std::optional<quelmar::settings::KubeconfigSourceRef> source;
    for (int page = 0;; ++page) {
      const std::string request_id = "bench-" + std::to_string(page);
      auto listed = co_await rx::list_page(kube, explorer, request, context, source, request_id);
      if (!listed) {
        failure = listed.error().message();
        co_return;
      }
      // What the command answers the page with.
      const std::string answer = rx::to_json_text(*listed);
      if (answer.empty()) co_return;
      if (page == 0) {
        for (std::size_t i = 0; i < listed->columns.size(); ++i) out += (i ? "\t" : "") + listed->columns[i].name;
        out += "\n";
      }
      for (const auto& row : listed->rows) {
        for (std::size_t i = 0; i < row.cells.size(); ++i) out += (i ? "\t" : "") + row.cells[i];
        out += "\n";
      }
      if (!listed->continue_token) co_return;
      request.continue_token = listed->continue_token;
    }
  };
  rt.spawn(std::move(task), asio::use_future).get();
  rt.stop();
  rt.join();
  if (!failure.empty()) {
    std::cerr << failure << "\n";
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak RSS %ld KiB\n", usage.ru_maxrss);
  return 0;
}
