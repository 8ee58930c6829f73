/// The webview application shell over GTK 3 and WebKitGTK 4.1: one process-wide app with
/// single-instance hand-over, the configured windows (one webview each, showing the embedded
/// front end from a custom scheme), the page bridge (permission check, plugin operations,
/// command hand-off, one FIFO back to the page), tray icon, message dialogs and window
/// geometry. Everything runs on the main thread (the GTK loop) unless a function says
/// otherwise; other threads reach it through `post_to_main`. This header names no GTK type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/config.hpp"
#include "shell/page_messages.hpp"

namespace quelmar::shell {

using Status = tl::expected<void, std::string>;

/// Runs `fn` on the main thread, after what is already queued. Any thread.
void post_to_main(std::function<void()> fn);

/// A channel the page passed as an argument.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  /// `json` is one JSON text. False when the page that owns the channel is gone. Any thread.
  virtual bool send(std::string_view json) = 0;
};

/// One command call from a page, already checked against the permission table.
struct Call {
  std::string command;
  std::string args_json;
  std::string window_label;
  /// Answers exactly once, from any thread: `json` is the result, or the wire error.
  std::function<void(bool ok, std::string_view json)> respond;
  std::function<std::shared_ptr<ChannelSink>(std::uint32_t id)> channel;
};

/// Handles an application command; false when the name is not one (the shell then answers
/// "Command {} not found").
using CommandHandler = std::function<bool(Call call)>;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

enum class MouseButton { left, middle, right };
struct TrayEvent {
  enum class Kind { click, double_click } kind = Kind::click;
  MouseButton button = MouseButton::left;
  bool released = true;
};

struct TraySpec {
  std::string id;
  std::span<const std::uint8_t> icon_png;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_icon;
};

enum class DialogKind { info, warning, error };
struct MessageDialog {
  std::optional<std::string> parent_label;
  DialogKind kind = DialogKind::info;
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;
  /// Called once on the main thread; false when cancelled or dismissed.
  std::function<void(bool confirmed)> on_answer;
};

enum class GeometryPart { size_and_position, maximized };
enum class PageLoadPhase { started, finished };

/// The running application, handed to hooks. Main thread unless noted.
class App {
 public:
  virtual ~App() = default;

  [[nodiscard]] virtual const AppConfig& config() const = 0;

  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  /// `handler` returns true to keep the window open (a close button, `close` from the page).
  virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
  virtual Status restore_geometry(std::string_view label, GeometryPart part) = 0;

  virtual Status create_tray(TraySpec spec) = 0;
  [[nodiscard]] virtual bool has_tray(std::string_view id) const = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
  virtual Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) = 0;
  [[nodiscard]] virtual std::string tray_tooltip(std::string_view id) const = 0;

  /// Shows the dialog and returns at once.
  virtual void show_message_dialog(MessageDialog dialog) = 0;

  /// Whether `bus_name` has an owner on the session bus; false when there is no bus, on an
  /// error or when no reply came within `limit`.
  virtual bool session_bus_name_has_owner(std::string_view bus_name, std::chrono::milliseconds limit) = 0;

  /// Ends the event loop; `run` returns `code`. Any thread.
  virtual void exit(int code) = 0;
  /// Broadcasts an event to every page. Any thread.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  /// Broadcasts an event whose payload is the object `fields_json` with `bytes` as its last
  /// key `key` (the page sees a Uint8Array there). Any thread.
  virtual void emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                               std::span<const unsigned char> bytes) = 0;
  /// The bytes queued for the pages and not yet handed to them (the largest of the windows).
  /// Any thread.
  [[nodiscard]] virtual std::size_t event_backlog_bytes() const { return 0; }
};

struct Hooks {
  /// Runs once when the event loop starts, before any page can call; an error stops the
  /// application with "Failed to setup app: {}".
  std::function<Status(App&)> setup;
  std::function<void(App&, std::string_view label, PageLoadPhase phase, std::string_view url)> page_load;
  CommandHandler commands;
  /// A second launch handed over to this process (main thread).
  std::function<void(App&)> second_instance;
  /// After the event loop ended, before windows are destroyed: stop every thread that
  /// could still emit or answer.
  std::function<void()> shutdown;
  /// SIGTERM, SIGINT or SIGHUP ("SIGTERM", ...) reached the running event loop (main thread).
  /// With it set, `run` catches the three for the rest of the process, except one the process
  /// was started with ignored (nohup, a script's background job); one that arrives once the
  /// loop has ended is swallowed.
  std::function<void(App&, std::string_view signal_name)> quit_signal;
};

/// Builds the application from `config` and runs its event loop on the calling thread;
/// returns the exit code. A second launch while one runs hands over and returns 0.
int run(AppConfig config, Hooks hooks);

}  // namespace quelmar::shell
