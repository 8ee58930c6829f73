/// The webview shell as the application's modules see it (`shell::App`), headless: it records
/// what was asked of it (window requests, tray, dialogs, exits) for tests to check. Test code
/// only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace quelmar::test_support {

// Stands in for the shell by turning window requests into short words in one list, so a test can
// check both what was asked and in which order. Tray, dialogs and exit codes are kept in separate
// members, so their order relative to the window calls is not recorded. The public flags are
// inputs a test sets beforehand to choose the answers.
class FakeApp final : public shell::App {
 public:
  const shell::AppConfig& config() const override { return m_config; }
  bool has_window(std::string_view label) const override { return label == "main" && window; }
  shell::Status show_window(std::string_view) override { return record("show"); }
  shell::Status unminimize_window(std::string_view) override { return record("unminimize"); }
  shell::Status focus_window(std::string_view) override { return record("focus"); }
  shell::Status hide_window(std::string_view) override { return record("hide"); }
  shell::Status minimize_window(std::string_view) override { return record("minimize"); }
  // Keeps only the latest handler and never runs it; a test plays the user's close by calling
  // `close` itself, once a handler is registered.
  void on_close_requested(std::string_view, std::function<bool()> handler) override { close = std::move(handler); }
  shell::Status restore_geometry(std::string_view, shell::GeometryPart part) override {
    // Any part other than `maximized` is recorded as "restore-size".
    return record(part == shell::GeometryPart::maximized ? "restore-maximized" : "restore-size");
  }
  shell::Status create_tray(shell::TraySpec spec) override {
    // The failure leaves `tray` untouched, so `has_tray` stays false if no tray was created
    // before.
    if (tray_fails) return tl::unexpected(std::string("no tray host library"));
    tray = std::move(spec);
    return {};
  }
  bool has_tray(std::string_view) const override { return tray.has_value(); }
  shell::Status set_tray_tooltip(std::string_view, std::string tooltip) override {
    // Relies on an earlier successful `create_tray`, since the optional is dereferenced directly.
    tray->tooltip = std::move(tooltip);
    return {};
  }
  shell::Status set_tray_menu(std::string_view, std::vector<shell::MenuItem> menu) override {
    tray->menu = std::move(menu);
    return {};
  }
  std::string tray_tooltip(std::string_view) const override { return tray ? tray->tooltip : ""; }
  void show_message_dialog(shell::MessageDialog d) override { dialogs.push_back(std::move(d)); }
  bool session_bus_name_has_owner(std::string_view name, std::chrono::milliseconds limit) override {
    // A mismatch fails the running test but does not stop it; the answer is still `tray_host`.
    EXPECT_EQ(name, "org.kde.StatusNotifierWatcher");
    EXPECT_EQ(limit, std::chrono::milliseconds(500));
    return tray_host;
  }
  // Returns to the caller, unlike a real process exit, so repeated exits each add a code.
  void exit(int code) override { exits.push_back(code); }
  void emit(std::string_view, std::string_view) override {}
  void emit_with_bytes(std::string_view, std::string_view, std::string_view, std::span<const unsigned char>) override {}

  shell::Status record(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }

  shell::AppConfig m_config;
  bool window = true;
  bool tray_host = false;
  bool tray_fails = false;
  std::optional<shell::TraySpec> tray;
  std::function<bool()> close;
  std::vector<std::string> calls;
  std::vector<shell::MessageDialog> dialogs;
  std::vector<int> exits;
};

}  // namespace quelmar::test_support
