/// The page side of the IPC bridge and its wire format: the document-start script that
/// defines `window.__QUELMAR_IPC__` (invoke, listen, Channel) over the webview's script
/// message handler, and the parser of the messages it posts ("<call id>\n<command>\n<args
/// JSON>"). Answers come back through the Outbox. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::shell {

/// The name of the script message handler the page posts to.
inline constexpr std::string_view message_handler_name = "quelmarIpc";

/// The script injected at document start into the top frame of the app's own pages.
std::string_view bridge_script();

struct PageCall {
  std::uint64_t id = 0;
  std::string_view command;
  std::string_view args_json;
};

/// Splits a posted message; nullopt when it is not in the bridge's format.
std::optional<PageCall> parse_page_call(std::string_view message);

}  // namespace quelmar::shell
