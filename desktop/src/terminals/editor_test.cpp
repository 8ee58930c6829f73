/*
 * Tests the kubectl edit hand-off from both of its ends. Plain function tests fix the record's
 * JSON text, the terminal id rule and the path rules; the Handoff fixture runs the waiting side,
 * which writes a record and polls it until it is released; the EditWatcher fixtures run the
 * application side, which announces pending records and answers them through a command. The two
 * sides meet in one record file per terminal, in a directory named from TMPDIR and the effective
 * user id, so each fixture works under a temporary directory. Expected events are polled for with
 * a bound, while checks that nothing happened first sleep past the watcher's quiet period.
 */
#include "terminals/editor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/entry.hpp"
#include "app/private_fs.hpp"
#include "json/json.hpp"
#include "kubernetes/wsl.hpp"
#include "testing/command_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::editor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KubectlEditData, WritesCompactJsonInFixedOrder) {
  // With no distribution the `wslDistro` key is left out of the text rather than written as null;
  // the reader accepts both forms, as the cases of the next test show.
  KubectlEditData pending{"/tmp/kubectl-edit-1.yaml", 4242, false, "t1", std::nullopt};
  EXPECT_EQ(write_kubectl_edit_data(pending),
            R"({"path":"/tmp/kubectl-edit-1.yaml","pid":4242,"readyToExit":false,"terminalId":"t1"})");
  KubectlEditData released{"/x", 7, true, "t2", "Ubuntu"};
  EXPECT_EQ(write_kubectl_edit_data(released),
            R"({"path":"/x","pid":7,"readyToExit":true,"terminalId":"t2","wslDistro":"Ubuntu"})");
  EXPECT_EQ(read_kubectl_edit_data(write_kubectl_edit_data(released)).value(), released);
}

TEST(KubectlEditData, ReadRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Unknown fields and a null distribution are accepted, a missing or repeated field is not. The
  // pid must fit 32 bits: 4294967295 reads and 4294967296 is refused. Columns count from one: the
  // object in the last case is 58 characters long, so the stray `x` stands at column 59.
  const Case cases[] = {
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t"})", nullptr},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t","wslDistro":null})", nullptr},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t","other":{}})", nullptr},
      {R"({"path":"/a","pid":4294967295,"readyToExit":false,"terminalId":"t"} )", nullptr},
      {R"({"path":"/a","pid":1,"terminalId":"t"})", "missing field `readyToExit`"},
      {R"({"path":"/a","path":"/b","pid":1,"readyToExit":false,"terminalId":"t"})", "duplicate field `path`"},
      {R"({"path":"/a","pid":-1,"readyToExit":false,"terminalId":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"({"path":"/a","pid":4294967296,"readyToExit":false,"terminalId":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t"}x)", "trailing characters at line 1 column 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_kubectl_edit_data(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(KubectlEditData, TerminalIdRule) {
  // 128 characters is the longest id accepted and 129 is refused below. The id becomes a file name
  // such as `t1.json`, so the refusal of dots and slashes also keeps it from naming another
  // directory.
  EXPECT_TRUE(valid_edit_terminal_id(std::string(128, 'a')));
  EXPECT_TRUE(valid_edit_terminal_id("term_1-A"));
  // The last entry is one accented letter as two UTF-8 bytes, which shows that letters outside
  // ASCII are refused.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                 std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_edit_terminal_id(bad)) << bad;
  }
}

TEST(KubectlEditData, EditsDirectoryFollowsTmpdir) {
  // The user id is part of the directory name, so users who share one temporary directory do not
  // share an edits directory.
  const std::string euid = std::to_string(::geteuid());
  {
    const test_support::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid));
    EXPECT_EQ(get_kubectl_edit_tmp_path("t1"),
              std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid) / "t1.json");
  }
  // Without a TMPDIR value the directory falls back to `/tmp`.
  const test_support::ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/tmp/quelmar-kubectl-edits-" + euid));
}

TEST(KubectlEditData, EffectiveEditPath) {
  struct Case {
    std::string path;
    std::optional<std::string> distro;
    std::string expected;  // the effective path, or the refusal's text
    bool refused;
  };
  const std::string unsafe(unsafe_path_message);
  // `..` is refused only as a whole component, with either separator, so `/tmp/x..y/z` passes. Two
  // leading separators mean a network share and are refused, except for a drive path behind `\\?\`
  // and the two WSL host names, where case does not matter. An empty distribution counts as none.
  // With a distribution the path must start with a single slash and hold no backslash, and it is
  // rewritten as a share: `/tmp/x.yaml` in Ubuntu becomes `\\wsl.localhost\Ubuntu\tmp\x.yaml`.
  const Case cases[] = {
      {"/tmp/kubectl-edit-1.yaml", std::nullopt, "/tmp/kubectl-edit-1.yaml", false},
      {"/tmp/./x.yaml", std::nullopt, "/tmp/./x.yaml", false},
      {"/tmp//x.yaml", std::nullopt, "/tmp//x.yaml", false},
      {"", std::nullopt, "", false},
      {"/tmp/../etc/passwd", std::nullopt, unsafe, true},
      {"a\\..\\b", std::nullopt, unsafe, true},
      {"..", std::nullopt, unsafe, true},
      {"/tmp/x..y/z", std::nullopt, "/tmp/x..y/z", false},
      {"\\\\server\\share\\x.yaml", std::nullopt, unsafe, true},
      {"//server/share/x.yaml", std::nullopt, unsafe, true},
      {"\\\\", std::nullopt, unsafe, true},
      {"\\\\?\\", std::nullopt, unsafe, true},
      {"\\\\?\\C:\\x.yaml", std::nullopt, "\\\\?\\C:\\x.yaml", false},
      {"\\\\?\\UNC\\server\\x.yaml", std::nullopt, unsafe, true},
      {"\\\\WSL.LOCALHOST\\Ubuntu\\tmp\\x.yaml", std::nullopt, "\\\\WSL.LOCALHOST\\Ubuntu\\tmp\\x.yaml", false},
      {"\\\\wsl$\\Ubuntu\\x.yaml", std::nullopt, "\\\\wsl$\\Ubuntu\\x.yaml", false},
      {"/tmp/x.yaml", std::string(), "/tmp/x.yaml", false},
      {"/tmp/x.yaml", std::string("Ubuntu"), "\\\\wsl.localhost\\Ubuntu\\tmp\\x.yaml", false},
      {"tmp/x.yaml", std::string("Ubuntu"), unsafe, true},
      {"//tmp/x.yaml", std::string("Ubuntu"), unsafe, true},
      {"/tmp\\x.yaml", std::string("Ubuntu"), unsafe, true},
      {"/tmp/../x.yaml", std::string("Ubuntu"), unsafe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.distro.value_or("(none)"));
    auto r = effective_edit_path({c.path, 1, false, "t", c.distro});
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expected);
      // On the wire the error is the message alone, as a JSON string without an enclosing object.
      EXPECT_EQ(r.error().wire_json(), json::dump_compact(json::Json(c.expected)));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    }
  }
  // A bad distribution name comes back as the distribution check words it.
  auto bad = effective_edit_path({"/tmp/x.yaml", 1, false, "t", std::string("bad..name")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), wsl::validate_wsl_distribution("bad..name").error().message());
}

// Runs the real executable in its hand-off mode with its own temporary directory.
class Handoff : public ::testing::Test {
 protected:
  // Only computes the name of the edits directory and does not create it. The hand-off has to do
  // that itself, so tests can check the mode it gets and that a refused start leaves no directory
  // behind.
  void SetUp() override {
    m_edits = m_tmp / ("quelmar-kubectl-edits-" + std::to_string(::geteuid()));
    m_file = m_tmp / "kubectl-edit-1.yaml";
    std::ofstream(m_file) << "kind: Pod\n";
  }
  void TearDown() override {
    // The guard matters: `kill` with -1 would signal every process this user may signal. A child
    // left over from a failed assertion is killed and reaped here, before the members, and with
    // them the temporary directory, are destroyed.
    if (m_child > 0) {
      ::kill(m_child, SIGKILL);
      ::waitpid(m_child, nullptr, 0);
    }
  }

  // Spawns the executable and stores its pid in `m_child`. A second call overwrites that pid, so
  // the earlier child must have been collected by `wait_exit` first. As this is a helper, a failed
  // assertion here leaves only the helper and the test goes on.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), QUELMAR_IDE_BINARY);
    // The pointers refer to the strings inside `args`, so they are collected after the insertion,
    // which may move the strings, and `args` must not change again before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets just these two variables instead of the test's environment, so its edits
    // directory lands under `m_tmp` whatever TMPDIR the test process has.
    std::vector<std::string> env_strings{"TMPDIR=" + m_tmp.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&m_child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  // The exit code, or -1 when the child is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_child, &status, WNOHANG) == m_child) {
        // Once reaped, the pid may be given to another process, so it is forgotten here; otherwise
        // TearDown could kill a stranger. On a timeout it stays set, and the test can wait for the
        // same child again.
        m_child = -1;
        // Death by signal maps above 128, for example 137 for SIGKILL (9), so a crash cannot pass
        // for the exit codes 0 and 1 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Polls 400 times with 5 ms pauses, so it waits at least two seconds before giving up. A file
  // that is missing and one that does not parse both count as not there yet.
  std::optional<editor::KubectlEditData> wait_record(const std::string& id) {
    const auto path = m_edits / (id + ".json");
    for (int i = 0; i < 400; ++i) {
      if (auto text = private_fs::read_private_string(path)) {
        if (auto record = editor::read_kubectl_edit_data(*text)) return *record;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  static mode_t mode_of(const fs::path& p) {
    // Zero initialised, so if `stat` fails the result is mode 0, which matches none of the
    // expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one
    // of those fails the comparison too.
    return st.st_mode & 07777;
  }

  // Must stay above `m_tmp`: members are initialised in declaration order, and `m_tmp` takes its
  // value from this one.
  test_support::TempDir m_temp;
  const fs::path m_tmp = m_temp.path();
  fs::path m_edits, m_file;
  pid_t m_child = -1;
};

TEST_F(Handoff, WritesTheRecordAndExitsWhenReleased) {
  start({"--quelmar-terminal-editor-id=t1", "--quelmar-kubectl-edit", m_file.string()});
  auto record = wait_record("t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, m_file.string());
  // The record carries the pid of the waiting process itself, which is the spawned child, as no
  // shell or wrapper stands in between.
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(m_child));
  EXPECT_FALSE(record->ready_to_exit);
  EXPECT_EQ(mode_of(m_edits), 0700U);
  EXPECT_EQ(mode_of(m_edits / "t1.json"), 0600U);
  auto text = private_fs::read_private_string(m_edits / "t1.json");
  EXPECT_EQ(*text, "{\"path\":\"" + m_file.string() + "\",\"pid\":" + std::to_string(m_child) +
                       ",\"readyToExit\":false,\"terminalId\":\"t1\"}");

  // Text that does not parse keeps it waiting.
  ASSERT_TRUE(private_fs::write_private_atomic(m_edits / "t1.json", "{not json"));
  EXPECT_EQ(wait_exit(400ms), -1);

  // Changes the flag on the record that was read, so path, pid and terminal id stay the same. A
  // changed pid would also end the wait, as the next test shows, and would hide whether the flag
  // works.
  record->ready_to_exit = true;
  ASSERT_TRUE(private_fs::write_private_atomic(m_edits / "t1.json", editor::write_kubectl_edit_data(*record)));
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(3s), 0);
  // One poll interval plus scheduling slack.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
}

TEST_F(Handoff, EndsWhenTheRecordIsReplacedOrDeleted) {
  // The flag comes before the id here and after it in the test above; both orders are accepted,
  // with the file last.
  start({"--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t2", m_file.string()});
  auto record = wait_record("t2");
  ASSERT_TRUE(record);
  // A record with another pid belongs to a different hand-off in the same terminal, so the waiting
  // process ends, with code 0 as for a release.
  record->pid += 1;
  ASSERT_TRUE(private_fs::write_private_atomic(m_edits / "t2.json", editor::write_kubectl_edit_data(*record)));
  EXPECT_EQ(wait_exit(3s), 0);

  start({"--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t3", m_file.string()});
  ASSERT_TRUE(wait_record("t3"));
  fs::remove(m_edits / "t3.json");
  // Five failed reads, a poll interval apart.
  EXPECT_EQ(wait_exit(3s), 0);
}

TEST_F(Handoff, PathIsEmptyWithoutAUsableFile) {
  // In the first round the last argument is the flag itself, so no file was given; in the second a
  // file is named that does not exist. Both still write a record, with an empty path.
  for (const std::string& last : {std::string("--quelmar-kubectl-edit"), (m_tmp / "missing.yaml").string()}) {
    SCOPED_TRACE(last);
    start({"--quelmar-terminal-editor-id=t4", "--quelmar-kubectl-edit", last});
    auto record = wait_record("t4");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, "");
    // Removing the record ends the child through failed reads. It also keeps the next round's
    // `wait_record` from picking up this round's record, since both use the id `t4`.
    fs::remove(m_edits / "t4.json");
    EXPECT_EQ(wait_exit(3s), 0);
  }
}

TEST_F(Handoff, InvalidTerminalIdExitsWithoutWriting) {
  // The empty string stands for leaving the option out altogether; the second entry passes the
  // option with an empty value.
  for (const std::string& id_arg :
       {std::string(), std::string("--quelmar-terminal-editor-id="),
        "--quelmar-terminal-editor-id=" + std::string(129, 'a'), std::string("--quelmar-terminal-editor-id=a.b"),
        std::string("--quelmar-terminal-editor-id=a b")}) {
    SCOPED_TRACE(id_arg);
    std::vector<std::string> args{"--quelmar-kubectl-edit"};
    if (!id_arg.empty()) args.push_back(id_arg);
    args.push_back(m_file.string());
    start(args);
    EXPECT_EQ(wait_exit(3s), 1);
    // The edits directory is absent after each round, so the id is refused before anything is
    // created on disk.
    EXPECT_FALSE(fs::exists(m_edits));
  }
}

TEST_F(Handoff, GivesUpAfterTheTimeLimit) {
  // The hand-off runs inside the test process here, so TMPDIR has to be set in its own
  // environment; the one built by `start` reaches spawned children only.
  const test_support::ScopedEnv tmpdir("TMPDIR", m_tmp.string());
  // The last argument holds the poll interval and the overall limit. Nobody releases the record,
  // so after 80 ms the call returns 1, and the record stays on disk.
  const auto code = run_kubectl_edit_handoff(
      {"quelmar-ide", "--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t5", m_file.string()}, {10ms, 80ms});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(fs::exists(m_edits / "t5.json"));
}

TEST_F(Handoff, FailedReadCountStartsAgainAfterASuccessfulRead) {
  const test_support::ScopedEnv tmpdir("TMPDIR", m_tmp.string());
  const auto record_path = m_edits / "t6.json";
  // Hide the record for two or three polls, show it again, then hide it for good. The hidden
  // spell leaves two polls of room for a late thread; the last time is taken before the removal.
  std::chrono::steady_clock::time_point removed_for_good;
  // Runs beside the hand-off, which blocks this thread until it ends. It waits for the record to
  // appear, so the times below count from a hand-off that has already started.
  std::thread toggler([&] {
    while (!fs::exists(record_path)) std::this_thread::sleep_for(1ms);
    const auto text = private_fs::read_private_string(record_path).value();
    fs::remove(record_path);
    // At a 40 ms interval, 100 ms covers two or three polls, fewer than the five misses that end
    // the wait.
    std::this_thread::sleep_for(100ms);
    (void)private_fs::write_private_atomic(record_path, text);
    // The record stays visible for about five intervals, enough for a successful read to clear the
    // count of misses.
    std::this_thread::sleep_for(200ms);
    removed_for_good = std::chrono::steady_clock::now();
    fs::remove(record_path);
  });
  const auto code = run_kubectl_edit_handoff(
      {"quelmar-ide", "--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t6", m_file.string()}, {40ms, 10s});
  // Taken before the join so that the thread's own ending is not measured. Four intervals of 40 ms
  // make 160 ms, and the bound of 130 ms below leaves some slack.
  const auto ended = std::chrono::steady_clock::now();
  // The join must come before `removed_for_good` is read: it orders the other thread's write
  // before that read, and without it the two would race.
  toggler.join();
  EXPECT_EQ(code, 0);
  // Five fresh misses after the last removal take at least four poll intervals; without the
  // reset one or two more misses would end it.
  EXPECT_GE(ended - removed_for_good, 130ms);
}

}  // namespace
}  // namespace quelmar::editor

namespace quelmar::editor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The page: every event as sent (name, JSON text).
class RecordingApp final : public dispatcher::AppHandle {
 public:
  // Serialises and goes through `emit_json`, so both ways of sending end up as the same kind of
  // text entry.
  void emit(std::string_view event, const nlohmann::json& payload) override { emit_json(event, payload.dump()); }
  void emit_json(std::string_view event, std::string payload) override {
    // Events may arrive from the watcher's side while the test thread reads the list, so each
    // access takes the lock.
    std::lock_guard g(m_lock);
    m_events.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& [name, payload] : m_events) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  // Polls 500 times with 10 ms pauses, at least five seconds in all. It is satisfied by `count` or
  // more events, so tests that need an exact number compare the list afterwards. It must not hold
  // `m_lock` itself, because `payloads` takes it and the mutex is not recursive.
  bool wait_for(std::string_view event, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (payloads(event).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::string, std::string>> m_events;
};

/// A watcher over a real edits directory under a temporary TMPDIR.
class EditWatcher : public ::testing::Test {
 protected:
  // `file_id` names the file and `terminal` is the id written inside it; they are the same unless
  // a test wants a mismatch. A failed assertion returns from this helper only and does not stop
  // the test.
  void write_record(const std::string& file_id, const std::string& path, bool ready = false,
                    std::optional<std::string> terminal = std::nullopt) {
    const KubectlEditData data{path, 42, ready, terminal.value_or(file_id), std::nullopt};
    ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edit_tmp_path(file_id), write_kubectl_edit_data(data)));
  }
  // Puts the edited file beside the edits directory, not inside it, so writing it does not touch
  // the watched directory.
  std::string edit_file(const std::string& name, const std::string& text) {
    const auto p = m_temp / name;
    test_support::write_file(p, text);
    return p.string();
  }
  // Builds the expected event as text. The comparison is by string, so the key order set here is
  // part of what is checked.
  static std::string payload(const std::string& content, const std::string& path, const std::string& id) {
    json::OrderedJson p;
    p["editDataFileContent"] = content;
    p["editDataFilePath"] = path;
    p["pausedTerminalId"] = id;
    return json::dump_compact(p);
  }
  // Longer than a batch's quiet period, with room for scheduling.
  static void settle() { std::this_thread::sleep_for(reader_quiet_period * 4); }
  std::vector<std::string> announced() { return app.payloads(edit_data_event); }

  test_support::TempDir m_temp;
  // Needs `m_temp` declared above it, and comes before `state` so that TMPDIR already points there
  // when a watcher is set up.
  test_support::ScopedEnv m_tmpdir{"TMPDIR", m_temp.path().string()};
  test_support::LogCapture logs{std::string(log_target)};
  RecordingApp app;
  // Declared last and therefore destroyed first, while the `app` it was started with, the log
  // capture and the directory still exist.
  KubectlEditState state;
};

TEST_F(EditWatcher, SameRecordTwiceIsOneEventAndANewPathIsAnother) {
  start_kubectl_edit_watcher(state, app, "t1");
  const auto a = edit_file("a.yaml", "kind: A\n");
  write_record("t1", a);
  ASSERT_TRUE(app.wait_for(edit_data_event, 1));
  // The first event has already arrived, so this write cannot be merged with the first one; a
  // single event at the end means the path was remembered.
  write_record("t1", a);
  settle();
  EXPECT_EQ(announced(), std::vector<std::string>{payload("kind: A\n", a, "t1")});

  // A newer hand-off in the same terminal, the first never released.
  const auto b = edit_file("b.yaml", "kind: B\n");
  write_record("t1", b);
  ASSERT_TRUE(app.wait_for(edit_data_event, 2));
  EXPECT_EQ(announced().back(), payload("kind: B\n", b, "t1"));
  EXPECT_TRUE(app.payloads(watcher_failed_event).empty());
}

// Each file breaks one condition for being announced: a registered terminal, a pending flag, a
// matching id inside, or a file name of the record's form. None of them is logged either, so being
// skipped is not treated as an error.
TEST_F(EditWatcher, RecordsThatAreNotPendingHandOffsOfTheirTerminalGiveNothing) {
  start_kubectl_edit_watcher(state, app, "t1");
  start_kubectl_edit_watcher(state, app, "t2");
  const auto a = edit_file("a.yaml", "kind: A\n");
  write_record("t9", a);               // a terminal never registered
  write_record("t1", a, true);         // already released
  write_record("t2", a, false, "t1");  // names another terminal
  ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edit_helper_path("t1"), "#!/bin/bash\n"));
  ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edits_dir() / "T3.JSON",
                                               write_kubectl_edit_data({a, 1, false, "T3", std::nullopt})));
  // Registered between two writes of `T3.JSON`, so the second cannot be skipped for lack of
  // registration. What rules it out is the upper-case extension, which is matched with its case.
  start_kubectl_edit_watcher(state, app, "T3");
  ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edits_dir() / "T3.JSON",
                                               write_kubectl_edit_data({a, 2, false, "T3", std::nullopt})));
  settle();
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(logs.lines().empty());

  // The watcher still runs: a pending record of a registered terminal is announced.
  write_record("t2", a);
  ASSERT_TRUE(app.wait_for(edit_data_event, 1));
  EXPECT_EQ(announced(), std::vector<std::string>{payload("kind: A\n", a, "t2")});
}

TEST_F(EditWatcher, UnreadableOrUnsafeFilesWarnOncePerHandOff) {
  start_kubectl_edit_watcher(state, app, "t1");
  struct Case {
    std::string path;
    std::string warning;
  };
  for (const Case& c : {Case{"", "Could not read kubectl edit file"},
                        Case{(m_temp / "missing.yaml").string(), "Could not read kubectl edit file"},
                        Case{"/tmp/../etc/passwd", "Ignoring a kubectl edit handoff with an unsafe path"}}) {
    SCOPED_TRACE(c.path);
    // The log keeps growing over the rounds and the first two cases share one warning text, so the
    // count is compared with its value at the start: in the second round it goes from 1 to 2.
    const int before = logs.count(log::Level::warn, c.warning);
    write_record("t1", c.path);
    // Separates the two writes into different batches. Without the pause, one warning could come
    // from batching alone and not from the path being remembered.
    settle();
    write_record("t1", c.path);
    settle();
    EXPECT_EQ(logs.count(log::Level::warn, c.warning), before + 1);
  }
  EXPECT_TRUE(announced().empty());
}

TEST_F(EditWatcher, ReleaseIsSilentAndForgetsThePathForTheNextHandOff) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands(state)));
  test_support::Harness harness{registry};
  start_kubectl_edit_watcher(state, app, "t1");
  const auto a = edit_file("a.yaml", "kind: A\n");
  write_record("t1", a);
  ASSERT_TRUE(app.wait_for(edit_data_event, 1));

  const nlohmann::json release = {{"terminalId", "t1"},
                                  {"editDataFilePath", a},
                                  {"editDataFileContent", "kind: A\n"},
                                  {"shouldSaveChanges", false}};
  // A successful release answers JSON null.
  EXPECT_EQ(harness.invoke("save_or_cancel_edit_in_terminal", release.dump()).json, "null");
  // Only the flag differs from what `write_record` stored; path, pid 42 and terminal id are kept,
  // so the waiting process still recognises its record.
  EXPECT_EQ(*private_fs::read_private_string(get_kubectl_edit_tmp_path("t1")),
            "{\"path\":\"" + a + "\",\"pid\":42,\"readyToExit\":true,\"terminalId\":\"t1\"}");
  // The release itself rewrites the record in the watched directory; the pause gives the watcher
  // time to see that change and pass over it.
  settle();
  EXPECT_EQ(announced().size(), 1U);

  // kubectl edits again with the same temporary file name.
  write_record("t1", a);
  // Without the release in between, the same path would count as a repeat and give no second
  // event.
  ASSERT_TRUE(app.wait_for(edit_data_event, 2));
}

TEST_F(EditWatcher, UnregisteringForgetsTheTerminalAndDeletesItsFiles) {
  start_kubectl_edit_watcher(state, app, "t1");
  const auto a = edit_file("a.yaml", "kind: A\n");
  ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edit_helper_path("t1"), "#!/bin/bash\n"));
  write_record("t1", a);
  ASSERT_TRUE(app.wait_for(edit_data_event, 1));
  unregister_kubectl_edit_terminal(state, "t1");
  EXPECT_FALSE(fs::exists(get_kubectl_edit_tmp_path("t1")));
  EXPECT_FALSE(fs::exists(get_kubectl_edit_helper_path("t1")));
  unregister_kubectl_edit_terminal(state, "t1");  // nothing left to delete
  // This id breaks the id rule with its dots and slash; joined to the directory it would name a
  // file outside. The test needs the call to return normally.
  unregister_kubectl_edit_terminal(state, "../t1");
  write_record("t1", a);
  settle();
  EXPECT_EQ(announced().size(), 1U);
  // Registered again, the same path is news.
  start_kubectl_edit_watcher(state, app, "t1");
  write_record("t1", a);
  ASSERT_TRUE(app.wait_for(edit_data_event, 2));
}

TEST_F(EditWatcher, DirectoryOfAnotherUserIsRefusedAtEverySetUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directory(get_kubectl_edits_dir());
  ASSERT_EQ(::chown(get_kubectl_edits_dir().c_str(), 65534, 65534), 0);
  // Both calls try to set up the directory and both fail, which gives the two events and two log
  // lines expected below: a failure is reported on each attempt, not just the first.
  ensure_kubectl_edit_watcher(state, app);
  start_kubectl_edit_watcher(state, app, "t1");
  const std::string expected = "\"Could not create edit temp directory: Edit directory is owned by another user\"";
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(app.payloads(watcher_failed_event), (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(logs.count(log::Level::error, "Failed to create kubectl edit subdir"), 2);
  // Terminals still register; the release refuses the directory.
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands(state)));
  test_support::Harness harness{registry};
  const nlohmann::json release = {
      {"terminalId", "t1"}, {"editDataFilePath", "/x"}, {"editDataFileContent", ""}, {"shouldSaveChanges", false}};
  EXPECT_EQ(harness.invoke("save_or_cancel_edit_in_terminal", release.dump()).json,
            "\"Untrusted edit directory: Edit directory is owned by another user\"");
}

/// The release command's refusals and its two outcomes, on a registered terminal.
class EditReleaseCommand : public EditWatcher {
 protected:
  // The base fixture is built first, so TMPDIR is already redirected when the terminal is
  // registered here. Fatal assertions cannot be used in a constructor, so the result of adding the
  // commands is dropped.
  EditReleaseCommand() {
    (void)registry.add_all(commands(state));
    start_kubectl_edit_watcher(state, app, "t1");
    file = edit_file("kubectl-edit-1.yaml", original);
  }
  dispatcher::Answer release(const std::string& id, const std::string& path, const std::string& content, bool save) {
    const nlohmann::json a = {
        {"terminalId", id}, {"editDataFilePath", path}, {"editDataFileContent", content}, {"shouldSaveChanges", save}};
    return harness.invoke("save_or_cancel_edit_in_terminal", a.dump());
  }
  // A record that cannot be read counts as not pending. The text must parse, so this is not for
  // tests that leave a broken record behind.
  bool pending() {
    auto text = private_fs::read_private_string(get_kubectl_edit_tmp_path("t1"));
    return text && !read_kubectl_edit_data(*text).value().ready_to_exit;
  }

  const std::string original = "apiVersion: v1\nkind: ConfigMap\n";
  std::string file;
  dispatcher::Registry registry;
  test_support::Harness harness{registry};
};

TEST_F(EditReleaseCommand, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string id;
    std::string path;  // empty: the record's own
    std::string error;
  };
  // Each `arrange` spoils one thing in an otherwise valid record. The unsafe path case passes the
  // same path as the record holds, so that the answer is about the path being unsafe and not about
  // a mismatch.
  const std::vector<Case> cases = {
      {"an id breaking the rule", [] {}, "t1.json", "", "No registered kubectl edit terminal"},
      {"an id never registered", [] {}, "t2", "", "No registered kubectl edit terminal"},
      {"no record", [&] { fs::remove(get_kubectl_edit_tmp_path("t1")); }, "t1", "",
       "Failed to read tmp file: No such file or directory (os error 2)"},
      {"a record others may read", [&] { fs::permissions(get_kubectl_edit_tmp_path("t1"), fs::perms(0640)); }, "t1", "",
       "Failed to read tmp file: Untrusted edit handoff file"},
      {"a record that does not parse",
       [&] { ASSERT_TRUE(private_fs::write_private_atomic(get_kubectl_edit_tmp_path("t1"), "{}")); }, "t1", "",
       "Failed to parse tmp file: missing field `path`"},
      {"a record of another terminal", [&] { write_record("t1", file, false, "t2"); }, "t1", "",
       "Edit handoff terminal does not match"},
      {"an unsafe recorded path", [&] { write_record("t1", "/tmp/../x"); }, "t1", "/tmp/../x",
       std::string(unsafe_path_message)},
      {"a path one byte off", [] {}, "t1", "/", "Edit file path does not match the pending kubectl edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes a valid pending record before each case, undoing the deletion, mode or content left
    // by the one before.
    write_record("t1", file);
    c.arrange();
    // A lone `/` is a marker for the recorded path with a slash added, which shows that the paths
    // are compared as exact text.
    const std::string path = c.path == "/" ? file + "/" : (c.path.empty() ? file : c.path);
    // Asks for saving with different content, so a refusal that came after the write would show up
    // in the edited file.
    auto answer = release(c.id, path, "changed", true);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json::dump_compact(json::Json(c.error)));
    EXPECT_EQ(test_support::read_file(file), original);
  }
  // The loop leaves the pending flag unchecked, since several cases damage the record. This
  // repeats one refusal on a valid record and checks that it was not released.
  write_record("t1", file);
  EXPECT_FALSE(release("t1", file + "/", "changed", true).ok);
  EXPECT_TRUE(pending());
}

TEST_F(EditReleaseCommand, CancelKeepsTheFileAndSaveRewritesItInPlace) {
  write_record("t1", file);
  EXPECT_EQ(release("t1", file, "ignored", false).json, "null");
  EXPECT_EQ(test_support::read_file(file), original);
  EXPECT_FALSE(pending());

  // Sets a mode other than the owner-only one the application uses for its own files, so a save
  // that recreated the file or reset its mode would be noticed at the end.
  fs::permissions(file, fs::perms(0640));
  struct stat before {};
  ::stat(file.c_str(), &before);
  // The second content is empty: it must truncate the file completely and count as content, not as
  // a missing value.
  for (const std::string& content : {std::string("kind: ConfigMap\ndata: {a: \"1\"}\n"), std::string()}) {
    SCOPED_TRACE(content);
    write_record("t1", file);
    EXPECT_EQ(release("t1", file, content, true).json, "null");
    EXPECT_EQ(test_support::read_file(file), content);
    EXPECT_FALSE(pending());
    // A second release of a released hand-off goes through again.
    EXPECT_EQ(release("t1", file, content, true).json, "null");
  }
  struct stat after {};
  ::stat(file.c_str(), &after);
  // The same inode shows that the save wrote into the existing file instead of renaming a new one
  // over it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  // One cancel plus two releases for each of the two contents gives five.
  EXPECT_EQ(logs.count(log::Level::debug, "Kubectl edit completed"), 5);
}

}  // namespace
}  // namespace quelmar::editor
