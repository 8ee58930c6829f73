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
#include "testing/test_support.hpp"

namespace quelmar::editor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KubectlEditData, WritesCompactJsonInFixedOrder) {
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
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(KubectlEditData, TerminalIdRule) {
  EXPECT_TRUE(valid_edit_terminal_id(std::string(128, 'a')));
  EXPECT_TRUE(valid_edit_terminal_id("term_1-A"));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_edit_terminal_id(bad)) << bad;
  }
}

TEST(KubectlEditData, EditsDirectoryFollowsTmpdir) {
  const std::string euid = std::to_string(::geteuid());
  {
    const test_support::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid));
    EXPECT_EQ(get_kubectl_edit_tmp_path("t1"), std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid) / "t1.json");
  }
  const test_support::ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/tmp/quelmar-kubectl-edits-" + euid));
}


// Runs the real executable in its hand-off mode with its own temporary directory.
class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    m_edits = m_tmp / ("quelmar-kubectl-edits-" + std::to_string(::geteuid()));
    m_file = m_tmp / "kubectl-edit-1.yaml";
    std::ofstream(m_file) << "kind: Pod\n";
  }
  void TearDown() override {
    if (m_child > 0) {
      ::kill(m_child, SIGKILL);
      ::waitpid(m_child, nullptr, 0);
    }
  }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), QUELMAR_IDE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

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
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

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

  record->ready_to_exit = true;
  ASSERT_TRUE(private_fs::write_private_atomic(m_edits / "t1.json", editor::write_kubectl_edit_data(*record)));
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(3s), 0);
  // One poll interval plus scheduling slack.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
}

TEST_F(Handoff, EndsWhenTheRecordIsReplacedOrDeleted) {
  start({"--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t2", m_file.string()});
  auto record = wait_record("t2");
  ASSERT_TRUE(record);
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
  for (const std::string& last : {std::string("--quelmar-kubectl-edit"), (m_tmp / "missing.yaml").string()}) {
    SCOPED_TRACE(last);
    start({"--quelmar-terminal-editor-id=t4", "--quelmar-kubectl-edit", last});
    auto record = wait_record("t4");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, "");
    fs::remove(m_edits / "t4.json");
    EXPECT_EQ(wait_exit(3s), 0);
  }
}

TEST_F(Handoff, InvalidTerminalIdExitsWithoutWriting) {
  for (const std::string& id_arg :
       {std::string(), std::string("--quelmar-terminal-editor-id="), "--quelmar-terminal-editor-id=" + std::string(129, 'a'),
        std::string("--quelmar-terminal-editor-id=a.b"), std::string("--quelmar-terminal-editor-id=a b")}) {
    SCOPED_TRACE(id_arg);
    std::vector<std::string> args{"--quelmar-kubectl-edit"};
    if (!id_arg.empty()) args.push_back(id_arg);
    args.push_back(m_file.string());
    start(args);
    EXPECT_EQ(wait_exit(3s), 1);
    EXPECT_FALSE(fs::exists(m_edits));
  }
}

TEST_F(Handoff, GivesUpAfterTheTimeLimit) {
  const test_support::ScopedEnv tmpdir("TMPDIR", m_tmp.string());
  const auto code = run_kubectl_edit_handoff(
      {"quelmar-ide", "--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t5", m_file.string()}, {10ms, 80ms});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(fs::exists(m_edits / "t5.json"));
}

TEST_F(Handoff, FailedReadCountStartsAgainAfterASuccessfulRead) {
  const test_support::ScopedEnv tmpdir("TMPDIR", m_tmp.string());
  const auto record_path = m_edits / "t6.json";
  // Hide the record for three or four polls, show it again, then hide it for good.
  std::chrono::steady_clock::time_point removed_for_good;
  std::thread toggler([&] {
    while (!fs::exists(record_path)) std::this_thread::sleep_for(1ms);
    const auto text = private_fs::read_private_string(record_path).value();
    fs::remove(record_path);
    std::this_thread::sleep_for(150ms);
    (void)private_fs::write_private_atomic(record_path, text);
    std::this_thread::sleep_for(200ms);
    fs::remove(record_path);
    removed_for_good = std::chrono::steady_clock::now();
  });
  const auto code = run_kubectl_edit_handoff(
      {"quelmar-ide", "--quelmar-kubectl-edit", "--quelmar-terminal-editor-id=t6", m_file.string()}, {40ms, 10s});
  const auto ended = std::chrono::steady_clock::now();
  toggler.join();
  EXPECT_EQ(code, 0);
  // Five fresh misses after the last removal take at least four poll intervals; without the
  // reset one or two more misses would end it.
  EXPECT_GE(ended - removed_for_good, 130ms);
}

}  // namespace
}  // namespace quelmar::editor
