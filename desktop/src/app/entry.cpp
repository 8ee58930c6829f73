/*
 * Builds the terminal variables that child processes inherit and recognises the flag for kubectl
 * edit mode. Existing WSLENV entries keep their order and text, and missing names go at the end.
 */
#include "app/entry.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"

namespace quelmar::entry {
std::string rebuild_wslenv(const std::optional<std::string>& current) {
  std::vector<std::string> entries;
  if (current && !current->empty()) {
    std::string_view rest = *current;
    while (true) {
      const auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string_view name : {"TERM", "COLORTERM", "KUBECONFIG"}) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      // Only the part before `/` is compared, so `TERM/u` counts as TERM; without a slash, substr
      // takes the whole entry.
      return std::string_view(e).substr(0, e.find('/')) == name;
    });
    if (!listed) entries.emplace_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

void prepare_environment() {
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("COLORTERM", "truecolor", 1);
  std::optional<std::string> current;
  // An unset or badly encoded value leaves `current` empty, so the list is rebuilt from the three
  // names alone.
  if (const char* v = std::getenv("WSLENV"); v != nullptr && valid_utf8(v)) current = v;
  ::setenv("WSLENV", rebuild_wslenv(current).c_str(), 1);
}

bool is_kubectl_edit_invocation(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kubectl_edit_flag) != args.end();
}

}  // namespace quelmar::entry
