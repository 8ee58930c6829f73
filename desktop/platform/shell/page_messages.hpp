/// What the UI process and the app's extension in the web process agree on: the app's origin,
/// which pages count as ours, and the messages between the two. Header only: the extension is
/// a module of its own that links nothing of the app.
#pragma once

#include <string_view>

namespace quelmar::shell {

/// The embedded origin, "quelmar://localhost".
inline constexpr std::string_view app_origin = "quelmar://localhost";

/// Whether `uri` is a page of the app's own origin (the origin, then a path).
constexpr bool is_app_page(std::string_view uri) {
  return uri.starts_with(app_origin) && uri.size() > app_origin.size() && uri[app_origin.size()] == '/';
}
inline bool shows_app_origin(const char* uri) {
  return uri != nullptr && is_app_page(uri);
}

/// The extension tells the view it is there, once per page it is given.
inline constexpr std::string_view ready_message_name = "quelmar-page-ready";
/// UI process to page: one batch of the outbox, answered with the same name once the page has
/// run it, or with the refused name when it could not be handed over.
inline constexpr std::string_view batch_message_name = "quelmar-ipc-batch";
inline constexpr std::string_view batch_refused_name = "quelmar-ipc-batch-refused";
/// Its parameters: the entries' JSON text and the byte events' bytes (Outbox::Parts).
inline constexpr const char* batch_message_type = "(ayay)";
/// The page's function that takes a batch (the bridge script defines it).
inline constexpr std::string_view deliver_name = "__QUELMAR_IPC_DELIVER__";

}  // namespace quelmar::shell
