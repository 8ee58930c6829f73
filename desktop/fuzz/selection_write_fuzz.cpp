// links: quelmar_kubeconfig
//
// A selection write on any file: read it, select its first context with a namespace, write
// the selection, read the file again. Either the write is refused and the file keeps its
// bytes, or the file now reads as what was read with the selection applied: nothing else
// in it may change meaning. Files live in a private folder under /dev/shm (or the temp
// folder), so the write path is the real one: atomic replacement included.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "kubernetes/kubeconfig_snapshot.hpp"
#include "yaml/emit.hpp"
#include "yaml/parse.hpp"

namespace {

namespace fs = std::filesystem;
namespace yaml = quelmar::yaml;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "quelmar-selection-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The mapping of the first context item named `name`, as the selection write finds it.
yaml::Mapping* context_body(yaml::Value& document, const std::string& name) {
  auto* root = document.mapping();
  auto* contexts = root == nullptr ? nullptr : root->find("contexts");
  if (contexts == nullptr || !contexts->is_sequence()) return nullptr;
  for (auto& item : *contexts->sequence()) {
    auto* m = item.mapping();
    const auto* n = m == nullptr ? nullptr : m->find("name");
    if (n == nullptr || !n->is_string() || *n->as_string() != name) continue;
    auto* body = m->find("context");
    return body != nullptr ? body->mapping() : nullptr;
  }
  return nullptr;
}

/// The first context's name, when it has a string one.
std::optional<std::string> first_context(const yaml::Value& document) {
  const auto* root = document.mapping();
  const auto* contexts = root == nullptr ? nullptr : root->find("contexts");
  if (contexts == nullptr || !contexts->is_sequence()) return std::nullopt;
  for (const auto& item : *contexts->sequence()) {
    const auto* m = item.mapping();
    const auto* n = m == nullptr ? nullptr : m->find("name");
    if (n != nullptr && n->is_string()) return *n->as_string();
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // the last byte picks the namespace; names that read as other types are among them
  static const std::optional<std::string> namespaces[] = {std::nullopt, "kube-system", "yes", "007", "a: b", "dev"};
  const auto& ns = namespaces[size == 0 ? 0 : data[size - 1] % std::size(namespaces)];

  const fs::path file = work_dir() / "config";
  write_bytes(file, text);

  auto as_read = yaml::parse(text);
  const std::string context = (as_read ? first_context(*as_read) : std::nullopt).value_or("fuzz");
  auto result = quelmar::kubeconfig_snapshot::write_selection_to_source(file.string(), context, ns);
  const std::string after = read_bytes(file);

  if (!result || !result->text) {
    // refused, or nothing to write: the file is as it was
    if (after != text) std::abort();
    return 0;
  }
  if (!as_read || after != *result->text) std::abort();

  yaml::Value expected = *as_read;
  yaml::Mapping* body = context_body(expected, context);
  if (body == nullptr || !result->context_found) std::abort();
  if (ns) body->set("namespace", yaml::Value::string(*ns));
  expected.mapping()->set("current-context", yaml::Value::string(context));

  auto back = yaml::parse(after);
  if (!back || !yaml::same_tree(*back, expected)) std::abort();
  return 0;
}
