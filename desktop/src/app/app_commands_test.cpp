/*
 * Drives the command table through a harness against a fake shell and checks the JSON answers, the
 * recorded shell calls and the exit codes. The fixture registers the commands with callbacks that
 * read its own fields, so a test changes `busy` or `settings_fail` and sees the effect on the next
 * call. Some tests first run startup::setup to obtain a tray and a close handler. The quit and
 * restore flags and the log level are process-wide, which is why they are reset around each test.
 */
#include "app/app_commands.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "log/log.hpp"
#include "testing/command_harness.hpp"
#include "testing/fake_shell.hpp"

namespace quelmar::app_commands {
namespace {

using test_support::FakeApp;

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags outlive a fixture; one left set by an earlier test would suppress the dialog,
    // restore or exit that the next test expects.
    QUIT_CONFIRMATION_OPEN = false;
    MAXIMIZED_STATE_RESTORED = false;
    QUIT_SIGNAL_RECEIVED = false;
    // Static storage keeps the bytes alive after SetUp returns, whatever the configuration holds
    // on to.
    static const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    app.m_config.icon_png = png;
    // Captures `this` rather than a value, so changing `busy` later works although commands()
    // copies the callbacks.
    services.busy_terminal_count = [this] { return busy; };
    services.store_debug_mode = [this](bool on) -> Result<void> {
      // Recorded before the failure check, so refused writes show up in `stored` as well.
      stored.push_back(on);
      if (settings_fail) return fail(QuelmarError::settings("settings store is unavailable"));
      return {};
    };
    // The callbacks must be in place by now, because commands() takes its copy of `services` here.
    ASSERT_TRUE(registry.add_all(commands(app, services)));
    harness = std::make_unique<test_support::Harness>(registry);
  }
  // Tests change the global log level, so it is put back for the next one.
  void TearDown() override { log::set_max_level(log::Level::info); }

  FakeApp app;
  Services services;
  std::size_t busy = 0;
  bool settings_fail = false;
  std::vector<bool> stored;
  dispatcher::Registry registry;
  std::unique_ptr<test_support::Harness> harness;
};

TEST_F(AppCommands, TrayMenuAndTooltip) {
  // The arguments are valid on purpose: they are parsed before the tray is looked up, so a bad one
  // would hide the error about the missing tray.
  auto r = harness->invoke("tray_set_active_context",
                           R"({"contextName":"prod","namespaceName":"default","connected":true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("Tray icon 'main' not initialized")");

  startup::Services s;
  s.app = services;
  // Setup creates the tray, with the bare product name as tooltip because no context is known yet.
  ASSERT_TRUE(startup::setup(app, s, "0.6.2"));
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->tooltip, "Quelmar IDE");
  EXPECT_FALSE(app.tray->menu_on_left_click);

  struct Case {
    const char* args;
    const char* tooltip;
    const char* context_label;
    const char* namespace_label;
    bool enabled;
  };
  // The cases cover both names, a null namespace, an empty context and absent keys. In the third,
  // the tooltip drops "kube-system" for lack of a context, yet the menu still shows it, since the
  // two labels are chosen independently.
  for (const Case c : {
           Case{R"({"contextName":"prod","namespaceName":"default","connected":true})", "Quelmar IDE - prod/default",
                "Context: prod", "Namespace: default", true},
           Case{R"({"contextName":"prod","namespaceName":null,"connected":true})", "Quelmar IDE - prod",
                "Context: prod", "No active namespace", true},
           Case{R"({"contextName":"","namespaceName":"kube-system","connected":false})", "Quelmar IDE",
                "No active context", "Namespace: kube-system", false},
           Case{R"({"connected":false})", "Quelmar IDE", "No active context", "No active namespace", false},
       }) {
    SCOPED_TRACE(c.args);
    auto answer = harness->invoke("tray_set_active_context", c.args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(app.tray->tooltip, c.tooltip);
    const auto& m = app.tray->menu;
    ASSERT_EQ(m.size(), 5U);
    EXPECT_EQ(m[0].id, "context_info");
    EXPECT_EQ(m[0].label, c.context_label);
    EXPECT_EQ(m[0].enabled, c.enabled);
    EXPECT_EQ(m[1].id, "namespace_info");
    EXPECT_EQ(m[1].label, c.namespace_label);
    EXPECT_EQ(m[1].enabled, c.enabled);
    EXPECT_TRUE(m[2].separator);
    EXPECT_EQ(m[3].id, "show");
    EXPECT_EQ(m[3].label, "Show window");
    EXPECT_TRUE(m[3].enabled);
    EXPECT_EQ(m[4].id, "quit");
    EXPECT_EQ(m[4].label, "Quit");
  }
  // Absent names are accepted, but `connected` is required, so its absence is an error that names
  // the key.
  auto missing = harness->invoke("tray_set_active_context", R"({"contextName":"a"})");
  EXPECT_EQ(missing.json, R"("command tray_set_active_context missing required key connected")");
}

// Walks through one sequence in which each step relies on the flag left by the one before: idle
// exit, dialog, repeated request, cancel, confirm, and a request without a window.
TEST_F(AppCommands, QuitFlow) {
  ASSERT_TRUE(harness->invoke("app_request_quit").ok);
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_TRUE(app.dialogs.empty());
  // Cleared so that later checks see just the exits of the busy path.
  app.exits.clear();

  busy = 1;
  EXPECT_TRUE(harness->invoke("app_request_quit").ok);
  ASSERT_EQ(app.dialogs.size(), 1U);
  const auto& d = app.dialogs[0];
  EXPECT_EQ(d.message, "A terminal is still running a command. Quitting will end it.");
  EXPECT_EQ(d.title, "Quit Quelmar IDE?");
  EXPECT_EQ(d.kind, shell::DialogKind::warning);
  EXPECT_EQ(d.ok_label, "Quit");
  EXPECT_EQ(d.cancel_label, std::optional<std::string>("Cancel"));
  EXPECT_EQ(d.parent_label, std::optional<std::string>("main"));
  // The idle quit above made no window calls, so these three come from raising the window for the
  // dialog.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(app.exits.empty());

  // A second request while the dialog is up (tray and command together) shows nothing more.
  request_quit(app, services);
  EXPECT_TRUE(harness->invoke("app_request_quit").ok);
  EXPECT_EQ(app.dialogs.size(), 1U);

  // The fake stores the dialog instead of answering it, so the test plays the user by calling the
  // callback. Cancelling also clears the open flag, without which the next request would add no
  // second dialog.
  app.dialogs[0].on_answer(false);  // Cancel
  EXPECT_TRUE(app.exits.empty());
  busy = 3;
  request_quit(app, services);
  ASSERT_EQ(app.dialogs.size(), 2U);
  EXPECT_EQ(app.dialogs[1].message, "3 terminals are still running commands. Quitting will end them.");
  app.dialogs[1].on_answer(true);
  // A single 0 shows that the confirmed dialog exited once and the cancelled one added nothing.
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_FALSE(QUIT_CONFIRMATION_OPEN);

  // With no main window the dialog must still appear, but without a parent label.
  app.window = false;
  request_quit(app, services);
  ASSERT_EQ(app.dialogs.size(), 3U);
  EXPECT_FALSE(app.dialogs[2].parent_label);
}

// A signal quits at once, also with the confirmation open (nobody is there to answer it), and
// only the first signal does anything.
TEST_F(AppCommands, QuitSignalEndsOnceWithoutAsking) {
  // Two busy terminals make the request open a dialog, which is left unanswered while the signals
  // arrive.
  busy = 2;
  request_quit(app, services);
  ASSERT_EQ(app.dialogs.size(), 1U);
  quit_on_signal(app, "SIGTERM");
  EXPECT_EQ(app.exits, std::vector<int>{0});
  // The first signal set the received flag, so these two are logged and add no second exit.
  quit_on_signal(app, "SIGINT");
  quit_on_signal(app, "SIGHUP");
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_EQ(app.dialogs.size(), 1U);
}

// Both calls answer successfully, but the second returns before reaching the shell, leaving a
// single recorded call.
TEST_F(AppCommands, RestoreMaximizedOnlyOnce) {
  EXPECT_TRUE(harness->invoke("main_window_restore_maximized").ok);
  EXPECT_TRUE(harness->invoke("main_window_restore_maximized").ok);
  EXPECT_EQ(app.calls, std::vector<std::string>{"restore-maximized"});
}

TEST_F(AppCommands, DebugModeSwitchesAtOnceAndKeepsTheLevelOnFailure) {
  std::vector<std::string> lines;
  // The filter accepts every record, so `lines` collects both switch messages; they are logged at
  // info level, which passes under either setting.
  log::add_callback_sink([](const log::Record&) { return true; },
                         [&](const log::Record& r, const std::string&) { lines.emplace_back(r.message); });
  EXPECT_TRUE(harness->invoke("set_debug_mode", R"({"enabled":true})").ok);
  EXPECT_EQ(log::max_level(), log::Level::debug);
  // From here on the store refuses. The command must answer with the store's error and still have
  // lowered the level, since the switch comes before the write.
  settings_fail = true;
  auto r = harness->invoke("set_debug_mode", R"({"enabled":false})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("settings store is unavailable")");
  EXPECT_EQ(log::max_level(), log::Level::info);
  EXPECT_EQ(stored, (std::vector<bool>{true, false}));
  // The sink refers to the local `lines`, so it has to go before this test returns.
  log::remove_all_sinks();
  EXPECT_EQ(lines, (std::vector<std::string>{"Debug mode enabled", "Debug mode disabled"}));
  auto bad = harness->invoke("set_debug_mode", R"({"enabled":"yes"})");
  EXPECT_FALSE(bad.ok);
  // A search limited to position 0 is a prefix test; the rest of the message, the parser's own
  // detail, is left open.
  EXPECT_EQ(bad.json.rfind("\"invalid args `enabled` for command `set_debug_mode`: ", 0), 0U) << bad.json;
}

TEST_F(AppCommands, BuildIdIsNull) {
  auto r = harness->invoke("get_build_id");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
}

TEST_F(AppCommands, CloseHidesWithATrayHostElseMinimizes) {
  startup::Services s;
  s.app = services;
  ASSERT_TRUE(startup::setup(app, s, "0.6.2"));
  // Setup itself restores the window size; the record is cleared below so that it does not mix
  // with the close calls.
  EXPECT_EQ(app.calls, std::vector<std::string>{"restore-size"});
  ASSERT_TRUE(app.close);
  app.calls.clear();
  // No tray host is present at first, so closing minimizes; once `tray_host` is set, the same
  // handler hides instead.
  EXPECT_TRUE(app.close());  // the window stays
  app.tray_host = true;
  EXPECT_TRUE(app.close());
  EXPECT_EQ(app.calls, (std::vector<std::string>{"minimize", "hide"}));

  app.calls.clear();
  // A right click and a double click must leave the window alone; a single left click raises it.
  app.tray->on_icon({shell::TrayEvent::Kind::click, shell::MouseButton::right, true});
  app.tray->on_icon({shell::TrayEvent::Kind::double_click, shell::MouseButton::left, true});
  EXPECT_TRUE(app.calls.empty());
  app.tray->on_icon({shell::TrayEvent::Kind::click, shell::MouseButton::left, true});
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  app.calls.clear();
  // The info entries are labels, so choosing one has no effect.
  app.tray->on_menu("context_info");
  EXPECT_TRUE(app.calls.empty());
  app.tray->on_menu("show");
  app.tray->on_menu("quit");
  // The three calls come from "show" alone. "quit" finds no busy terminal and exits without
  // raising the window.
  EXPECT_EQ(app.calls.size(), 3U);
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

// Each hook appends its name, so `steps` shows the order in which setup runs them.
TEST_F(AppCommands, StartupHookOrderAndFailures) {
  std::vector<std::string> steps;
  startup::Services s;
  s.app = services;
  s.load_exec_credential_trust = [&] { steps.emplace_back("trust"); };
  // The failing read must not stop startup: setup still succeeds and both watchers are started
  // afterwards.
  s.read_debug_mode = [&]() -> Result<bool> {
    steps.emplace_back("settings");
    return fail(QuelmarError::settings("damaged"));
  };
  s.start_kubeconfig_watcher = [&]() -> Result<void> {
    steps.emplace_back("kubeconfig-watcher");
    return {};
  };
  s.start_kubectl_edit_watcher = [&] { steps.emplace_back("edit-watcher"); };
  // Starting from debug makes the fallback to info visible; from info the check below would prove
  // nothing.
  log::set_max_level(log::Level::debug);
  ASSERT_TRUE(startup::setup(app, s, "0.6.2"));
  EXPECT_EQ(steps, (std::vector<std::string>{"trust", "settings", "kubeconfig-watcher", "edit-watcher"}));
  EXPECT_EQ(log::max_level(), log::Level::info);  // unreadable settings: Info

  // A separate fake whose tray cannot be created: setup must return that error rather than carry
  // on without a tray.
  FakeApp no_tray;
  no_tray.tray_fails = true;
  static const std::uint8_t png[] = {1};
  no_tray.m_config.icon_png = png;
  auto r = startup::setup(no_tray, startup::Services{}, "0.6.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray host library");

  std::size_t sessions = 2;
  std::size_t calls = 0;
  s.end_all_terminal_sessions = [&] {
    ++calls;
    return std::exchange(sessions, 0);
  };
  // Neither another window starting a load nor the main window finishing one may end the sessions;
  // the main window starting a load does.
  startup::page_load(s, "other", shell::PageLoadPhase::started);
  startup::page_load(s, "main", shell::PageLoadPhase::finished);
  EXPECT_EQ(calls, 0U);
  startup::page_load(s, "main", shell::PageLoadPhase::started);
  EXPECT_EQ(calls, 1U);
}

}  // namespace
}  // namespace quelmar::app_commands
