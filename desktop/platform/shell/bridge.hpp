/// The page side of the IPC bridge and its wire format: each window's key, the document-start
/// script that defines `window.__QUELMAR_IPC__` (invoke, listen, Channel) over the webview's
/// script message handler, with that key filled in, and the parser of the messages it posts
/// ("<key>\n<call id>\n<command>\n<args JSON>"). The script's source is a front-end file
/// (desktop/frontend/bridge/ipcBridge.js) that the application embeds and hands over in its
/// AppConfig. Answers come back through the Outbox. Pure but for the key's random bytes; any
/// thread.
///
/// Every frame of the page sees the webview's message handler, and the webview does not say
/// which frame posted a message. The script, injected into the main frame only, holds a key
/// of its window that no other frame can read, and every message starts with it: a message
/// without the key is no call.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::shell {

/// The name of the script message handler the page posts to.
inline constexpr std::string_view message_handler_name = "quelmarIpc";

/// Hex digits of a window's bridge key.
inline constexpr std::size_t bridge_key_length = 32;

/// A new random key for one window's bridge; the error says why the random source failed.
tl::expected<std::string, std::string> new_bridge_key();

/// The marker in the script's source that a window's key replaces.
inline constexpr std::string_view bridge_key_marker = "@BRIDGE_KEY@";

/// The script injected at document start into the top frame of the app's own pages, posting
/// with `key` (from new_bridge_key): `source` with the key in place of its marker. Fails when
/// the source does not hold the marker exactly once.
tl::expected<std::string, std::string> bridge_script(std::string_view source, std::string_view key);

struct PageCall {
  std::uint64_t id = 0;
  std::string_view command;
  std::string_view args_json;
};

/// Splits a posted message; nullopt when it does not start with `key` or is not in the
/// bridge's format.
std::optional<PageCall> parse_page_call(std::string_view message, std::string_view key);

}  // namespace quelmar::shell
