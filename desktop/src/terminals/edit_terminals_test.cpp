/*
 * Runs a real kubectl edit in a bash terminal against the fake API server, with the built
 * application as its editor, and checks both ways an edit can be released. Typed text goes in
 * through pty_write, and what the shell prints comes back as harness events that the helpers poll.
 * The edited file arrives as a kubectl-edit-data event, and save_or_cancel_edit_in_terminal lets
 * the waiting editor process go. The test then looks at the PATCH requests the server recorded,
 * and at the end kills the session to see the terminal forgotten.
 */
#include "terminals/edit_terminals.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cluster.hpp"
#include "server.hpp"
#include "testing/command_harness.hpp"
#include "testing/test_support.hpp"

namespace quelmar::pty {
namespace {

namespace fs = std::filesystem;
namespace fa = fake_apiserver;
using namespace std::chrono_literals;
using nlohmann::json;

/// kubectl edit in a real terminal, its editor being this application's hand-off mode,
/// against the fixture cluster.
class KubectlEditInTerminal : public ::testing::Test {
 protected:
  KubectlEditInTerminal() {
    server.set_fallback(fa::FixtureCluster::handler(fa::FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR)));
    server.add_token("t-admin", fa::Identity{"admin", {"system:masters"}});
    test_support::write_file(kubeconfig,
                             fa::kubeconfig_json(server.url(), server.ca().cert_pem(), {{"admin", "t-admin"}}));
    pty_state.resource_dir = [] { return std::optional<fs::path>{}; };
    // The running process is the test program, so the built application binary has to be named
    // explicitly as the executable.
    pty_state.executable = [] { return std::string(QUELMAR_IDE_BINARY); };
    (void)registry.add_all(commands(pty_state));
    (void)registry.add_all(editor::commands(edit_state));
  }
  // Runs before any member is destroyed, so sessions end while edit_terminals and edit_state,
  // which they call into, still exist.
  ~KubectlEditInTerminal() override { end_all_sessions(pty_state); }

  // Joins every chunk of the first session so far. A chunk is a JSON array of byte values, so 82,
  // 69 becomes "RE", and text split over two events can still be found.
  std::string output() {
    std::string out;
    for (const auto& [name, payload] : harness.events()) {
      if (name != "pty-data-1") continue;
      for (const auto& b : payload["data"]) out += static_cast<char>(b.get<int>());
    }
    return out;
  }
  // Polls every 10 ms for up to 3000 rounds, at least 30 seconds. Only matches at or after the
  // offset `from` count, so text from an earlier command cannot satisfy a later wait.
  bool wait_for_output(const std::string& text, std::size_t from) {
    for (int i = 0; i < 3000; ++i) {
      const std::string out = output();
      if (out.size() > from && out.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << text << " in " << output().substr(from);
    return false;
  }
  std::vector<json> edit_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : harness.events()) {
      if (name == editor::edit_data_event) out.push_back(payload);
    }
    return out;
  }
  // Counts from 1 over all events since the start of the test: the second edit is awaited with 2,
  // because the first event stays in the list.
  std::optional<json> wait_for_edit(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (auto events = edit_events(); events.size() >= n) return events[n - 1];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no kubectl-edit-data; terminal shows " << output();
    return std::nullopt;
  }
  std::vector<fa::RecordedRequest> patches() {
    std::vector<fa::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == "PATCH") out.push_back(std::move(r));
    }
    return out;
  }
  void type(const std::string& line) {
    ASSERT_EQ(harness.invoke("pty_write", json({{"pid", 1}, {"data", line}}).dump()).json, "null");
  }

  test_support::TempDir temp;
  // Declared after temp, whose path it needs, and before everything that may look up TMPDIR. The
  // edits directory and kubectl's own temporary file therefore land in the test's directory.
  test_support::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  fa::FakeApiServer server;
  fs::path kubeconfig = temp / "kubeconfig";
  editor::KubectlEditState edit_state;
  KubectlEditTerminals edit_terminals{edit_state};
  dispatcher::Registry registry;
  test_support::Harness harness{registry};
  PtyState pty_state{edit_terminals};
};

TEST_F(KubectlEditInTerminal, SaveSendsTheChangeAndCancelChangesNothing) {
  // The shell skips its startup files so that nothing replaces the PS1 prompt the test waits for,
  // and HOME points into the temporary directory.
  const json spawn = {{"file", "/bin/bash"},
                      {"args", {"--norc", "--noprofile", "-i"}},
                      {"cols", 200},
                      {"rows", 40},
                      {"env",
                       {{"KUBECONFIG", kubeconfig.string()},
                        {"PS1", "READY> "},
                        {"HOME", temp.path().string()},
                        {"PATH", "/usr/bin:/bin"}}},
                      {"terminalId", "e2e-1"},
                      {"enableBuiltInEditor", true}};
  // The answer is the session's pid. The helpers rely on it being 1, both in the event name
  // pty-data-1 and in pty_write.
  ASSERT_EQ(harness.invoke("pty_spawn", spawn.dump()).json, "1");
  ASSERT_TRUE(wait_for_output("READY> ", 0));

  // Taken before typing, so that the waits below look only at what this command produces.
  std::size_t seen = output().size();
  type("kubectl edit configmap app-config; echo \"rc=$?\"\n");
  auto handed = wait_for_edit(1);
  ASSERT_TRUE(handed);
  EXPECT_EQ((*handed)["pausedTerminalId"], "e2e-1");
  std::string content = (*handed)["editDataFileContent"];
  const std::string path = (*handed)["editDataFilePath"];
  EXPECT_EQ(fs::path(path).parent_path(), temp.path());
  const auto at = content.find("LOG_LEVEL: info");
  ASSERT_NE(at, std::string::npos) << content;
  // 15 is the length of "LOG_LEVEL: info", so exactly the old entry is replaced and the rest of
  // the YAML stays as kubectl wrote it.
  content.replace(at, 15, "LOG_LEVEL: debug");
  const json save = {{"terminalId", "e2e-1"},
                     {"editDataFilePath", path},
                     {"editDataFileContent", content},
                     {"shouldSaveChanges", true}};
  ASSERT_EQ(harness.invoke("save_or_cancel_edit_in_terminal", save.dump()).json, "null");
  ASSERT_TRUE(wait_for_output("rc=", seen));
  EXPECT_TRUE(wait_for_output("configmap/app-config edited", seen));
  // The terminal's echo of the typed line holds rc=$?, so rc=0 can only come from the finished
  // command.
  EXPECT_TRUE(wait_for_output("rc=0", seen));
  auto sent = patches();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].path, "/api/v1/namespaces/default/configmaps/app-config");
  EXPECT_EQ(json::parse(sent[0].body)["data"]["LOG_LEVEL"], "debug") << sent[0].body;

  // The same object again, this time cancelled: kubectl sees its file as it wrote it.
  seen = output().size();
  type("kubectl edit configmap app-config; echo \"rc=$?\"\n");
  auto again = wait_for_edit(2);
  ASSERT_TRUE(again);
  // The new file shows the value saved by the first edit, which means the server kept the patch.
  EXPECT_NE((*again)["editDataFileContent"].get<std::string>().find("LOG_LEVEL: debug"), std::string::npos);
  const json cancel = {{"terminalId", "e2e-1"},
                       {"editDataFilePath", (*again)["editDataFilePath"]},
                       {"editDataFileContent", "ignored"},
                       {"shouldSaveChanges", false}};
  ASSERT_EQ(harness.invoke("save_or_cancel_edit_in_terminal", cancel.dump()).json, "null");
  EXPECT_TRUE(wait_for_output("Edit cancelled, no changes made.", seen));
  EXPECT_TRUE(wait_for_output("rc=0", seen));
  // The server's list is cumulative, so a count that is still one means the cancelled edit sent no
  // patch.
  EXPECT_EQ(patches().size(), 1U);

  // The session's end forgets the terminal and its record.
  ASSERT_EQ(harness.invoke("pty_kill", json({{"pid", 1}}).dump()).json, "null");
  EXPECT_FALSE(fs::exists(editor::get_kubectl_edit_tmp_path("e2e-1")));
  // The same request that worked before the kill is now refused, as the id is no longer
  // registered. The error is a JSON string, hence the inner quotes.
  EXPECT_EQ(harness.invoke("save_or_cancel_edit_in_terminal", cancel.dump()).json,
            "\"No registered kubectl edit terminal\"");
}

}  // namespace
}  // namespace quelmar::pty
