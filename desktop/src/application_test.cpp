/*
 * Checks the assembled application from outside: its command tables must agree with the command
 * catalogue, and its background threads must be silent once shutdown has returned. A fixture gives
 * each test a fresh application in a temporary home. The first test only inspects the tables and
 * never starts the runtime. The second fills a registry, starts the runtime, the kubeconfig
 * watcher and a real shell process, and compares event counts around the shutdown.
 */
#include "application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "runtime/runtime.hpp"
#include "testing/command_harness.hpp"
#include "testing/fake_shell.hpp"
#include "testing/test_support.hpp"

namespace quelmar::application {
namespace {

using test_support::ScopedEnv;

// A home of its own, so the states and the watcher touch nothing of the user's.
class ApplicationTest : public ::testing::Test {
 protected:
  // Declared first because the variables below take their paths from it, and destroyed last, after
  // the application that uses those paths.
  test_support::TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv kubeconfig{"KUBECONFIG", (dir.path() / "kubeconfig").string()};
  // Stands before app so that it outlives it, the order the application expects.
  runtime::Runtime runtime;
  // A default UpdateServices keeps the real feed, key and installer out of the tests.
  Application app{updates::UpdateServices{}};
  test_support::FakeApp shell;
};

// Puts the separator before each name but the first: "a" and "b" give "a, b".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST_F(ApplicationTest, TheTablesBindEveryCatalogueCommandOnceAndNothingElse) {
  dispatcher::Registry unused;
  // Stays empty; the harness needs a registry, but this test invokes no command.
  test_support::Harness handle(unused);
  const auto services = app.services(handle);
  std::map<std::string, int> bound;
  std::vector<std::string> wrong_mode;
  for (const auto& table : command_tables(shell, services, app, handle)) {
    for (const auto& desc : table) {
      ++bound[std::string(desc.name)];
      const auto mode = commands::mode_of(desc.name);
      // A name outside the catalogue has no mode to compare with, so it is skipped here and
      // reported below as unlisted.
      if (mode && *mode != desc.mode) wrong_mode.emplace_back(desc.name);
    }
  }
  std::vector<std::string> unbound, unlisted, twice;
  // The comparison runs both ways: catalogue entries without a binding here, then bindings without
  // a catalogue entry or with a count above 1.
  for (const auto& entry : commands::catalogue()) {
    if (!bound.contains(std::string(entry.name))) unbound.emplace_back(entry.name);
  }
  for (const auto& [name, count] : bound) {
    if (!commands::mode_of(name)) unlisted.push_back(name);
    if (count > 1) twice.push_back(name);
  }
  EXPECT_TRUE(unbound.empty()) << "listed in the catalogue but bound by no table: " << joined(unbound);
  EXPECT_TRUE(unlisted.empty()) << "bound but not in the catalogue: " << joined(unlisted);
  EXPECT_TRUE(twice.empty()) << "bound by more than one table: " << joined(twice);
  EXPECT_TRUE(wrong_mode.empty()) << "bound with another mode than the catalogue's: " << joined(wrong_mode);
}

// After the shutdown nothing of the subsystems calls back: the watcher announces a change of
// the kubeconfig and a terminal keeps printing up to the shutdown; after it the file goes on
// changing, then goes quiet (which would close the watcher's batch), and not one event comes.
TEST_F(ApplicationTest, AfterTheShutdownNoThreadSendsAnEvent) {
  const auto kubeconfig_path = dir.path() / "kubeconfig";
  test_support::write_file(kubeconfig_path, R"(apiVersion: v1
kind: Config
clusters: [{name: c, cluster: {server: "https://127.0.0.1:1"}}]
users: [{name: u, user: {token: t}}]
contexts: [{name: ctx, context: {cluster: c, user: u}}]
current-context: ctx
)");
  dispatcher::Registry registry;
  test_support::Harness handle(registry);
  const auto services = app.services(handle);
  for (auto& table : command_tables(shell, services, app, handle)) ASSERT_TRUE(registry.add_all(std::move(table)));
  runtime.start();
  ASSERT_TRUE(services.start_kubeconfig_watcher());
  // The shell prints about every 10 ms and never ends by itself, so its terminal is still busy
  // when the shutdown begins.
  const auto spawned = handle.invoke(
      "pty_spawn", R"({"file":"/bin/sh","args":["-c","while :; do echo tick; sleep 0.01; done"],"cols":80,"rows":24})");
  ASSERT_TRUE(spawned.ok) << spawned.json;
  auto append = [&](int i) { std::ofstream(kubeconfig_path, std::ios::app) << "# line " << i << "\n"; };
  auto seen = [&](std::string_view prefix) {
    for (const auto& [event, payload] : handle.events()) {
      if (event.starts_with(prefix)) return true;
    }
    return false;
  };
  append(0);
  // Polls up to 500 times at 10 ms, about 5 seconds, and leaves early once both events have been
  // seen. The assertions after it show which one was missing.
  for (int i = 0; i < 500 && !(seen("kubeconfig-changed") && seen("pty-data-")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen("kubeconfig-changed"));
  ASSERT_TRUE(seen("pty-data-"));

  // Atomic because the writer thread reads it while the test thread clears it.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; writing; ++i) {
      append(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Leaves time for a handful of appends, so the shutdown meets changes still in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app.shutdown(runtime);
  // Counted after shutdown has returned: events sent while it runs are allowed, later ones fail
  // the test.
  const auto at_shutdown = handle.events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writing = false;
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(handle.events().size(), at_shutdown);
  app.shutdown(runtime);  // a second call finds nothing left to stop
}

}  // namespace
}  // namespace quelmar::application
