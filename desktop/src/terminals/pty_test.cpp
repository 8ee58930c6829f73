/*
 * Drives real terminal sessions on pseudo-terminals and checks their ids, output, input, resizing,
 * pausing and ending. The Sessions fixture sends JSON arguments through the command table, as a
 * page would, and reads the results back from the recorded pty-data and pty-exit events of each
 * id. Because sessions work on their own threads, tests poll for text or events before acting on a
 * state, and scripts print a marker such as ARMED or ready once they are set up. The last test
 * replaces the harness with a page that reports a backlog, to hold the reader back.
 */
#include "terminals/pty.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/command_harness.hpp"
#include "testing/test_support.hpp"

namespace quelmar::pty {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Upper bound for the polling helpers. They return as soon as their condition holds, so a long
// limit costs time just when something fails.
constexpr auto deadline = 15s;

// Stands in for the edit watcher and notes the terminal ids it is given. The lock allows the calls
// to come from a thread other than the test's.
class RecordingEditTerminals final : public EditTerminals {
 public:
  void start_watcher(dispatcher::AppHandle&, const std::string& id) override {
    std::lock_guard g(m_lock);
    started.push_back(id);
  }
  void unregister(const std::string& id) override {
    std::lock_guard g(m_lock);
    unregistered.push_back(id);
  }
  // Returns a copy taken under the lock, so a test can examine it while sessions are still
  // reporting.
  std::vector<std::string> unregistered_ids() {
    std::lock_guard g(m_lock);
    return unregistered;
  }
  std::vector<std::string> started;
  std::vector<std::string> unregistered;

 private:
  std::mutex m_lock;
};

/// Real sessions through the command table, with their events recorded.
class Sessions : public ::testing::Test {
 protected:
  Sessions() {
    // With no resource directory, neither the helper nor the built-in kubectl adds a folder to
    // PATH.
    state.resource_dir = [] { return std::optional<std::filesystem::path>{}; };
    (void)registry.add_all(commands(state));
  }
  // Ends whatever a test left running, including after a failed ASSERT. The body runs before the
  // members are destroyed, so the sessions still find the harness and the edit recorder alive.
  ~Sessions() override { end_all_sessions(state); }

  dispatcher::Answer spawn(const std::string& file, const std::vector<std::string>& args, json extra = json::object()) {
    json a = {{"file", file}, {"args", args}, {"cols", 80}, {"rows", 24}};
    // The fixed prompt gives tests a text to wait for. The update below replaces whole top-level
    // keys, so an extra env would discard these three variables instead of merging with them.
    a["env"] = {{"PS1", "READY> "}, {"HOME", "/"}, {"PATH", "/usr/bin:/bin"}};
    a.update(extra);
    return harness.invoke("pty_spawn", a.dump());
  }
  // Returns 0 after a failed spawn; ids count from 1, so 0 matches no session.
  std::uint32_t spawn_id(const std::string& file, const std::vector<std::string>& args, json extra = json::object()) {
    auto answer = spawn(file, args, std::move(extra));
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? json::parse(answer.json).get<std::uint32_t>() : 0;
  }
  dispatcher::Answer call(const std::string& command, const json& args) { return harness.invoke(command, args.dump()); }

  // Joins the payloads of this id's data events in the order recorded. Bytes travel as JSON
  // numbers, so no text decoding takes place on the way.
  std::string output(std::uint32_t id) {
    std::string out;
    for (const auto& [name, payload] : harness.events()) {
      if (name != "pty-data-" + std::to_string(id)) continue;
      for (const auto& b : payload["data"]) out += static_cast<char>(b.get<int>());
    }
    return out;
  }
  // Searches from offset `from`, which lets a caller skip text that was already there, such as an
  // earlier prompt. A timeout records a failure and returns false; callers wrap the call in
  // ASSERT_TRUE to stop there.
  bool wait_for_output(std::uint32_t id, const std::string& part, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = output(id);
      if (out.size() >= from && out.find(part, from) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << part << " in " << output(id);
    return false;
  }
  // The program the terminal's foreground group runs, by its leader's name.
  std::string foreground_program(std::uint32_t id) {
    auto session = session_for(state, id);
    if (!session) return {};
    std::optional<pid_t> group;
    {
      // The lock covers just the query on the master, which may already be gone; the /proc file is
      // read after it is released.
      std::lock_guard g((*session)->master_lock);
      if ((*session)->master) group = (*session)->master->foreground_process_group();
    }
    if (!group || *group <= 0) return {};
    // A process group's id is the process id of its leader, so it leads straight to the leader's
    // name. If the leader has ended, the file cannot be opened and the name stays empty.
    std::ifstream comm("/proc/" + std::to_string(*group) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }
  std::optional<json> exit_event(std::uint32_t id, std::chrono::milliseconds wait = deadline) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // Looks at the events before checking the time, so a wait of 0 ms still makes one pass. Tests
    // use that to assert that a session has not ended yet.
    do {
      for (const auto& [name, payload] : harness.events()) {
        if (name == "pty-exit-" + std::to_string(id)) return payload;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // Removal of the session is separate from its exit event and may come a little later, hence the
  // polling, for about five seconds.
  bool wait_until_gone(std::uint32_t id) {
    for (int i = 0; i < 500; ++i) {
      if (!session_for(state, id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The state below is built on this object, so it is declared first and destroyed last.
  RecordingEditTerminals edit;
  dispatcher::Registry registry;
  test_support::Harness harness{registry};
  // Declared after the harness: its sessions end (and stop sending) before the harness goes.
  PtyState state{edit};
};

TEST_F(Sessions, IdsCountFromOneAndAFailedSpawnUsesNone) {
  for (const std::string shell : {"/bin/bash", "/usr/bin/zsh"}) {
    SCOPED_TRACE(shell);
    // Each shell gets its own registry, harness and state, so numbering starts at 1 again. The
    // failed spawn between ids 1 and 2 leaves no gap, and ending all sessions does not reset the
    // counter: the next id is 3.
    dispatcher::Registry r;
    test_support::Harness h{r};
    PtyState fresh{edit};
    fresh.resource_dir = [] { return std::optional<std::filesystem::path>{}; };
    ASSERT_TRUE(r.add_all(commands(fresh)));
    const std::string ok = json{{"file", shell}, {"args", {"-c", "exit 0"}}, {"cols", 80}, {"rows", 24}}.dump();
    EXPECT_EQ(h.invoke("pty_spawn", ok).json, "1");
    auto failed = h.invoke(
        "pty_spawn", json{{"file", "/no/such/shell"}, {"args", json::array()}, {"cols", 80}, {"rows", 24}}.dump());
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find("No such file or directory (os error 2)"), std::string::npos) << failed.json;
    EXPECT_EQ(h.invoke("pty_spawn", ok).json, "2");
    (void)end_all_sessions(fresh);
    EXPECT_EQ(h.invoke("pty_spawn", ok).json, "3");
  }
  EXPECT_EQ(end_all_sessions(state), 0U);
}

// 65536 is one more than the 16-bit column count can hold. The valid spawn that follows still gets
// id 1, which shows that the refused call used none.
TEST_F(Sessions, ArgumentsOutOfRangeAreRefusedBeforeRunning) {
  auto answer = harness.invoke("pty_spawn", R"({"file":"/bin/sh","args":[],"cols":65536,"rows":24})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("invalid args `cols` for command `pty_spawn`"), std::string::npos) << answer.json;
  EXPECT_EQ(harness.invoke("pty_spawn", R"({"file":"/bin/sh","args":[],"cols":80,"rows":24})").json, "1");
}

TEST_F(Sessions, OwnExitCodeComesAfterAllOutputAndTheIdGoes) {
  const auto id = spawn_id("/bin/sh", {"-c", "printf 'all of it'; exit 3"}, {{"terminalId", "term-1"}});
  auto exited = exit_event(id);
  ASSERT_TRUE(exited);
  // The pid in events and commands is the session's number, here 1, and not the operating system's
  // process id.
  EXPECT_EQ(exited->dump(), R"({"exit_code":3,"pid":1})");
  // Every data event is recorded before the exit event.
  std::string before_exit;
  for (const auto& [name, payload] : harness.events()) {
    if (name == "pty-exit-1") break;
    for (const auto& b : payload["data"]) before_exit += static_cast<char>(b.get<int>());
  }
  EXPECT_EQ(before_exit, "all of it");
  // Wait for the id to go before expecting Invalid PID. Killing an ended session is no error,
  // unlike writing to it or resizing it.
  ASSERT_TRUE(wait_until_gone(id));
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", "x"}}).json, R"("Invalid PID")");
  EXPECT_EQ(call("pty_resize", {{"pid", id}, {"cols", 1}, {"rows", 1}}).json, R"("Invalid PID")");
  EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
  EXPECT_EQ(edit.unregistered_ids(), std::vector<std::string>{"term-1"});
}

TEST_F(Sessions, KillEndsTheShellWithExitCodeOne) {
  for (const std::string shell : {"/bin/bash", "/usr/bin/zsh"}) {
    SCOPED_TRACE(shell);
    // The flags skip the shells' own interactive start-up files, which could change the prompt
    // that the next line waits for.
    const auto id = spawn_id(shell, {shell == "/bin/bash" ? "--norc" : "-f", "-i"});
    ASSERT_TRUE(wait_for_output(id, "READY> "));
    EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
    auto exited = exit_event(id);
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["exit_code"], 1);
    EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
    EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", "x"}}).json, R"("Invalid PID")");
  }
}

TEST_F(Sessions, PausedOutputWaitsInTheProgramAndResumesWholeAndInOrder) {
  const auto id = spawn_id("/bin/sh", {"-c", "stty -echo; echo ARMED; read x; seq 1 200000; echo DONE"});
  ASSERT_TRUE(wait_for_output(id, "ARMED"));
  EXPECT_EQ(call("pty_set_output_paused", {{"pid", id}, {"paused", true}}).json, "null");
  // With echo off and the script blocked in read, the count stands nearly still here; the line end
  // after ARMED may yet arrive.
  const auto before = output(id).size();
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", "go\n"}}).json, "null");
  // A reader already waiting when the pause came takes one read more, then nothing.
  std::this_thread::sleep_for(300ms);
  const auto paused_at = output(id).size();
  // seq produces 1,488,895 bytes including line ends, far more than a terminal buffers, so the
  // program blocks in its writes while at most one further chunk is read.
  EXPECT_LE(paused_at, before + read_chunk);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output(id).size(), paused_at) << "nothing is read while paused";
  EXPECT_FALSE(exit_event(id, 0ms)) << "the program waits on its writes";

  EXPECT_EQ(call("pty_set_output_paused", {{"pid", id}, {"paused", false}}).json, "null");
  ASSERT_TRUE(exit_event(id));
  std::string expected = "ARMED\r\n";
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  expected += "DONE\r\n";
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of well over a
  // megabyte.
  EXPECT_TRUE(output(id) == expected) << "output after resuming is whole and in order";

  // A paused session still ends when it is killed, and an ended one is no session.
  const auto flood = spawn_id("/bin/sh", {"-c", "yes"});
  ASSERT_TRUE(wait_for_output(flood, "y"));
  EXPECT_EQ(call("pty_set_output_paused", {{"pid", flood}, {"paused", true}}).json, "null");
  EXPECT_EQ(call("pty_kill", {{"pid", flood}}).json, "null");
  ASSERT_TRUE(exit_event(flood));
  EXPECT_EQ(call("pty_set_output_paused", {{"pid", flood}, {"paused", false}}).json, R"("Invalid PID")");
}

TEST_F(Sessions, KillReachesAChildThatClosedItsTerminal) {
  // The child lets go of the terminal and keeps running: the reader waits for it, and the
  // kill must neither wait behind that nor miss the child.
  const auto id = spawn_id("/bin/sh", {"-c", "exec sleep 30 </dev/null >/dev/null 2>&1"});
  // Gives the shell time to redirect and become sleep; killed sooner, it would still hold the
  // terminal and the case would not be tested.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(exit_event(id, 100ms));
  EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
  auto exited = exit_event(id);
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exit_code"], 1);
}

TEST_F(Sessions, ChildHoldsOnlyStdio) {
  // $$ is the shell's own id, so its descriptors are listed and not those of ls. The final exit
  // keeps ls from being the last command, which a shell may run in its own place; the directory ls
  // has open would then appear as 3.
  const auto id = spawn_id("/bin/sh", {"-c", "ls -1 /proc/$$/fd; exit 0"});
  ASSERT_TRUE(exit_event(id));
  EXPECT_EQ(output(id), "0\r\n1\r\n2\r\n");
}

TEST_F(Sessions, BytesPassUnchangedAndReadsAreNotMerged) {
  test_support::TempDir dir;
  // The two-byte character lies across the 4,096-byte mark: \xc3 is byte 4,096 and \xa9 byte
  // 4,097. Decoding each piece as text would damage it.
  const std::string content = std::string(4095, 'a') + "\xc3\xa9";
  test_support::write_file(dir / "out", content);
  const auto id = spawn_id("/bin/cat", {(dir / "out").string()});
  ASSERT_TRUE(exit_event(id));
  EXPECT_EQ(output(id), content);
  std::vector<std::size_t> sizes;
  for (const auto& [name, payload] : harness.events()) {
    if (name == "pty-data-" + std::to_string(id)) sizes.push_back(payload["data"].size());
  }
  for (auto n : sizes) EXPECT_LE(n, read_chunk);
  EXPECT_GE(sizes.size(), 2U);  // 4,097 bytes cannot come in one read
}

// read holds back the second stty until a newline arrives, so both resizes come first. A size of 0
// by 0 and an empty write are accepted without error, and stty prints rows before columns: 40 132.
TEST_F(Sessions, ResizeReachesTheChild) {
  const auto id = spawn_id("/bin/sh", {"-c", "stty size; read x; stty size"});
  ASSERT_TRUE(wait_for_output(id, "24 80\r\n"));
  EXPECT_EQ(call("pty_resize", {{"pid", id}, {"cols", 0}, {"rows", 0}}).json, "null");
  EXPECT_EQ(call("pty_resize", {{"pid", id}, {"cols", 132}, {"rows", 40}}).json, "null");
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", ""}}).json, "null");
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", "\n"}}).json, "null");
  ASSERT_TRUE(exit_event(id));
  EXPECT_NE(output(id).find("40 132\r\n"), std::string::npos) << output(id);
}

TEST_F(Sessions, BusyCountsOnlyForegroundJobs) {
  struct Case {
    std::string shell;
    std::string command;
    std::size_t busy;
  };
  for (const Case& c : {Case{"/bin/bash", "", 0}, Case{"/bin/bash", "sleep 100\n", 1},
                        Case{"/bin/bash", "sleep 100 &\n", 0}, Case{"/usr/bin/zsh", "", 0},
                        Case{"/usr/bin/zsh", "sleep 100\n", 1}, Case{"/usr/bin/zsh", "sleep 100 &\n", 0}}) {
    SCOPED_TRACE(c.shell + " " + c.command);
    const auto id = spawn_id(c.shell, {c.shell == "/bin/bash" ? "--norc" : "-f", "-i"});
    ASSERT_TRUE(wait_for_output(id, "READY> "));
    // Marks the end of the first prompt. A background job counts as tested once a second prompt
    // appears after this point; without that wait, the count could be 0 merely because the shell
    // had not read the command.
    const std::size_t seen = output(id).size();
    if (!c.command.empty()) {
      ASSERT_EQ(call("pty_write", {{"pid", id}, {"data", c.command}}).json, "null");
      if (c.busy == 0) {
        ASSERT_TRUE(wait_for_output(id, "READY> ", seen));
      }
    }
    // The count follows the shell's handling of its jobs with a delay, so it is polled for up to
    // about ten seconds until it matches.
    std::size_t busy = busy_terminal_count(state);
    for (int i = 0; i < 1000 && busy != c.busy; ++i) {
      std::this_thread::sleep_for(10ms);
      busy = busy_terminal_count(state);
    }
    EXPECT_EQ(busy, c.busy);
    if (c.busy == 1) {
      // The shell hands the terminal to the job before the job has started sleep; a hangup
      // in between reaches the shell's forked copy and can be lost, so the job would outlive
      // the end. Wait for sleep itself.
      for (int i = 0; i < 1000 && foreground_program(id) != "sleep"; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(foreground_program(id), "sleep");
    }
    // Each round ends its own session, so exactly one is open here.
    EXPECT_EQ(end_all_sessions(state), 1U);
    ASSERT_TRUE(exit_event(id));
  }
}

TEST_F(Sessions, LargePasteIntoAProgramThatDoesNotReadLeavesTheCallerFree) {
  // The program never reads: the paste waits in the session's queue, and the commands
  // behind it are answered at once.
  const auto id = spawn_id("/bin/sh", {"-c", "stty -echo -icanon; echo ready; exec sleep 30"});
  ASSERT_TRUE(wait_for_output(id, "ready"));
  // 16 MiB is far beyond what a terminal's input buffer takes, so most of the paste has to remain
  // queued, which queued_bytes confirms below. The kill must then succeed with the queue still
  // full.
  const std::string paste(16 * 1024 * 1024, 'p');
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", paste}}).json, "null");
  EXPECT_EQ(call("pty_resize", {{"pid", id}, {"cols", 100}, {"rows", 30}}).json, "null");
  EXPECT_EQ(call("pty_write", {{"pid", id}, {"data", "more"}}).json, "null");
  auto session = session_for(state, id);
  ASSERT_TRUE(session);
  EXPECT_GT((*session)->writer.queued_bytes(), 0U);
  EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
  ASSERT_TRUE(exit_event(id));
}

TEST_F(Sessions, QueuedInputArrivesWholeAndInOrder) {
  test_support::TempDir dir;
  const auto file = dir / "got";
  // Turning off canonical mode lifts the terminal's limit on line length, which these
  // megabyte-long lines would exceed; turning off echo keeps the input out of the output.
  const auto id = spawn_id("/bin/sh", {"-c", "stty -echo -icanon; echo ready; exec cat > '" + file.string() + "'"});
  ASSERT_TRUE(wait_for_output(id, "ready"));
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    // Every part has its own letter and number, so lost, repeated or swapped pieces change the
    // result. The sixteen parts make 16,777,254 bytes: 16 MiB plus 38 for the numbers and
    // newlines.
    std::string part(1024 * 1024, static_cast<char>('a' + i));
    part += std::to_string(i) + "\n";
    expected += part;
    ASSERT_EQ(call("pty_write", {{"pid", id}, {"data", part}}).json, "null");
  }
  for (int i = 0; i < 1500; ++i) {
    std::error_code ec;
    // On an error, such as a file not created yet, file_size returns the largest value, which does
    // not match, and the loop goes on.
    if (std::filesystem::file_size(file, ec) == expected.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(test_support::read_file(file) == expected);
  EXPECT_EQ(call("pty_kill", {{"pid", id}}).json, "null");
}

TEST_F(Sessions, EndAllEndsEverySessionAndNumberingGoesOn) {
  EXPECT_EQ(end_all_sessions(state), 0U);
  const auto a = spawn_id("/bin/sh", {"-c", "sleep 30"}, {{"terminalId", "a"}});
  const auto b = spawn_id("/bin/sh", {"-c", "sleep 30"});
  EXPECT_EQ(end_all_sessions(state), 2U);
  ASSERT_TRUE(exit_event(a));
  ASSERT_TRUE(exit_event(b));
  EXPECT_EQ(spawn_id("/bin/sh", {"-c", "exit 0"}), 3U);
  auto ids = edit.unregistered_ids();
  // At least one call is required, so a repeated unregister for the same terminal is tolerated.
  // Session b was spawned without a terminal id.
  EXPECT_GE(std::count(ids.begin(), ids.end(), "a"), 1);
}

}  // namespace
}  // namespace quelmar::pty

namespace quelmar::pty {
namespace {

/// A page that takes its time: while `backlog` is high the reader must wait.
class SlowPage final : public dispatcher::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  // Events that do not begin with pty-exit- are taken as output and add the length of their data
  // array.
  void emit_json(std::string_view event, std::string payload) override {
    std::lock_guard g(m_lock);
    if (event.rfind("pty-exit-", 0) == 0) {
      exited = true;
    } else {
      bytes += nlohmann::json::parse(payload)["data"].size();
    }
  }
  [[nodiscard]] std::size_t event_backlog_bytes() const override { return backlog.load(); }
  std::size_t received() {
    std::lock_guard g(m_lock);
    return bytes;
  }
  bool ended() {
    std::lock_guard g(m_lock);
    return exited;
  }
  // Atomic because the test changes it while the session's reader may be asking for it.
  std::atomic<std::size_t> backlog{0};

 private:
  std::mutex m_lock;
  std::size_t bytes = 0;
  bool exited = false;
};

TEST(SessionOutput, ReaderWaitsWhileThePageIsBehind) {
  SlowPage page;
  PtyState state{no_edit_terminals()};
  state.resource_dir = [] { return std::optional<std::filesystem::path>{}; };
  // Set before the spawn so the reader is held back from the first byte. A backlog exactly at the
  // limit already counts as too high.
  page.backlog = event_backlog_limit;
  SpawnRequest request;
  request.file = "/bin/sh";
  // Raw mode passes output through unprocessed, so the page must receive exactly the 1,000,000
  // bytes head writes. While held back, the program cannot finish its writes, hence no exit event.
  request.args = {"-c", "stty raw -echo; head -c 1000000 /dev/zero"};
  ASSERT_TRUE(pty_spawn(state, page, request));
  std::this_thread::sleep_for(std::chrono::milliseconds{300});
  EXPECT_EQ(page.received(), 0U);
  EXPECT_FALSE(page.ended());
  page.backlog = 0;
  for (int i = 0; i < 1000 && !page.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
  EXPECT_TRUE(page.ended());
  EXPECT_EQ(page.received(), 1000000U);
}

}  // namespace
}  // namespace quelmar::pty
