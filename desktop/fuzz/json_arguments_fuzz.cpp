// links: quelmar_platform_json
// The strict reader over command arguments and whole texts: any bytes a page script can
// send. Whatever it accepts must serialise to a text it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = quelmar::json;
  if (auto args = json::parse_arguments(text)) {
    if (!args->values.is_object()) std::abort();
    for (const auto& [member, error] : args->broken) {
      // A broken member is one that was read at least once.
      if (error.message.empty() || !args->values.contains(member)) std::abort();
    }
  }
  if (auto whole = json::parse(text)) {
    if (!json::parse(json::dump_compact(*whole))) std::abort();
  }
  return 0;
}
