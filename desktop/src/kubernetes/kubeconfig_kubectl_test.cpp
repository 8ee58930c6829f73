// kubectl as the outside writer: terminals run kubectl against the snapshot kubeconfig, and
// what it changes there reaches the user's own file with the file's layout kept.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "testing/recording_app.hpp"

namespace quelmar::kubeconfig_snapshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::RecordingApp;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using Names = std::vector<std::string>;

// Runs kubectl with KUBECONFIG set to `kubeconfig`; its exit code.
int kubectl(const fs::path& kubeconfig, std::vector<std::string> args) {
  // The environment and descriptor changes happen in the child only, so the test process keeps its
  // own KUBECONFIG and output. Standard error is left open, which puts kubectl's complaints in the
  // test log.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // The pointers refer into `name` and `args`, which must not be changed or destroyed before the
    // exec. The closing null pointer is how execvp finds the end of the list.
    std::vector<char*> argv;
    static std::string name = "kubectl";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("kubectl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1. A kubectl that cannot be started gives 127 from the
  // child's _exit, so both differ from the 0 that callers expect on success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What kubectl reads from `kubeconfig` (`config view --raw -o json`); null when it refuses
// the file.
nlohmann::json kubectl_view(const fs::path& kubeconfig) {
  int out[2];
  // A null pointer converts to a JSON null, the same result as for a file that kubectl refuses.
  if (::pipe(out) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(out[0]);
    ::execlp("kubectl", "kubectl", "config", "view", "--raw", "-o", "json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child: output larger than the pipe's buffer would
  // otherwise block kubectl while the parent waits for it. The end is seen only because the parent
  // has already closed its own copy of the write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  // With exceptions off, malformed output gives a discarded value instead of a throw, and the
  // callers' is_object check then fails.
  return nlohmann::json::parse(text, nullptr, false);
}

// A selection write that cannot patch the file's lines writes the whole document again;
// kubectl must then read the file as before, but for the selection.
TEST(KubectlReadsASelectionWrite, AsItReadTheFileBefore) {
  // Ends inside the users list, so that a case can append another user before it opens its
  // contexts list, as the last one does.
  const std::string head =
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- name: c1\n"
      "  cluster: {server: https://127.0.0.1:6443}\n"
      "users:\n"
      "- name: u1\n"
      "  user: {token: t}\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // In the first case dev takes cluster c1 and user u1 from the anchor but keeps its own
  // namespace. In the second it takes the cluster from one anchor and the user from the other, and
  // its own namespace wins over both merged ones even though the merge key comes after it. A
  // rewrite that lost or reordered this precedence would change what kubectl reads for dev.
  const Case cases[] = {
      {"merge of an anchored context", head + "contexts:\n"
                                              "- name: base\n"
                                              "  context: &base\n"
                                              "    cluster: c1\n"
                                              "    user: u1\n"
                                              "- name: dev\n"
                                              "  context: {<<: *base, namespace: dev}\n"},
      {"merge of a sequence of mappings", head + "contexts:\n"
                                                 "- name: base\n"
                                                 "  context: &b\n"
                                                 "    cluster: c1\n"
                                                 "    namespace: from-b\n"
                                                 "- name: other\n"
                                                 "  context: &u {user: u1, namespace: from-u}\n"
                                                 "- name: dev\n"
                                                 "  context:\n"
                                                 "    namespace: dev\n"
                                                 "    <<: [*b, *u]\n"},
      {"escapes a reader must not see raw", head + "- name: odd\n"
                                                   "  user: {token: \"a\\N\\_\\uFFFE\\uFFFF\\x85b\"}\n"
                                                   "contexts:\n"
                                                   "- name: base\n"
                                                   "  context: {cluster: c1, user: odd}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "config";
    write_file(file, c.text);
    // The expectation is kubectl's own reading before the write, with just the selection edited
    // in. The comparison is therefore about meaning, and the rewritten file may differ in layout.
    nlohmann::json expected = kubectl_view(file);
    ASSERT_TRUE(expected.is_object()) << "kubectl reads the file as written";
    expected["current-context"] = "base";
    // Only base gets the new namespace. The anchored mapping that changes is also merged into dev,
    // so dev must still read as "dev" and not as "kube-system".
    for (auto& ctx : expected["contexts"]) {
      if (ctx["name"] == "base") ctx["context"]["namespace"] = "kube-system";
    }

    auto result = kubeconfig_snapshot::write_selection_to_source(file.string(), "base", "kube-system");
    ASSERT_TRUE(result) << result.error().message();
    // A present text means that the file was written, not found already selected.
    ASSERT_TRUE(result->text.has_value());
    EXPECT_NE(read_file(file), c.text);
    EXPECT_EQ(kubectl_view(file), expected) << read_file(file);
  }
}

// A file that the reader cannot read is an error for a selection write, and stays as it was.
TEST(KubectlReadsASelectionWrite, NotBeforeTheFileReads) {
  // The stray comma comes first in one text and after a comment line in the other, so the error
  // must surface in both places.
  for (const char* text : {",", "# my config\n,apiVersion: v1\nkind: Config\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    const auto file = dir / "config";
    write_file(file, text);
    // kubectl refuses the same text, so the selection write is no stricter than kubectl here.
    EXPECT_EQ(kubectl_view(file), nullptr);
    auto result = kubeconfig_snapshot::write_selection_to_source(file.string(), "base", "kube-system");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("did not find expected node content"), std::string::npos)
        << result.error().message();
    // The failure must come before anything is written, or the user's file would be lost to a
    // selection change.
    EXPECT_EQ(read_file(file), text);
  }
}

// The user's file: comments, its own key order, four-space lists and CRLF line endings.
std::string users_file(const std::string& current, const std::string& prod_namespace_line,
                       const std::string& added_context) {
  // `current` goes in without a line ending and may carry a trailing comment. The other two
  // arguments are either empty or whole lines with their own indentation and final newline, since
  // they are inserted as they are.
  std::string text =
      "# Team kubeconfig - edited by hand\n"
      "current-context: " +
      current +
      "\n"
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "    - name: local   # the test cluster\n"
      "      cluster:\n"
      "          server: https://127.0.0.1:6443\n"
      "          insecure-skip-tls-verify: true\n"
      "contexts:\n"
      "    # development first\n"
      "    - name: dev\n"
      "      context:\n"
      "          user: admin\n"
      "          cluster: local\n"
      "\n"
      "    - name: prod\n"
      "      context:\n"
      "          user: admin\n"
      "          cluster: local\n" +
      prod_namespace_line + added_context +
      "\n"
      "# credentials\n"
      "users:\n"
      "    - name: admin\n"
      "      user:\n"
      "          token: \"0123\"\n";
  std::string crlf;
  // Puts a carriage return before each newline, so "a\n" becomes "a\r\n". Arguments must use plain
  // newlines, and lines that the program adds to the file are thereby expected to have CRLF
  // endings too.
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST(KubectlEditsTheSnapshot, ChangesReachTheSourceWithItsLayout) {
  ASSERT_EQ(kubectl("/dev/null", {"version", "--client"}), 0) << "kubectl is needed for this test";
  TempDir dir;
  // Set before the snapshot path is asked for, so that the snapshot lands in the temporary
  // directory and not in the real data directory.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const auto source = dir / "config";
  // the comment on the current-context line goes when the line is replaced
  write_file(source, users_file("dev   # what we use", "", ""));
  const std::string source_before = read_file(source);

  RecordingApp app;
  auto snapshot = kubeconfig_snapshot::snapshot_kubeconfig_path();
  ASSERT_TRUE(snapshot);
  auto started = kubeconfig_watcher::start_kubeconfig_watcher_on(app, source.string(), *snapshot);
  ASSERT_TRUE(started) << started.error().message();
  auto& watcher = **started;
  // Gives the watcher time to settle before the first write.
  std::this_thread::sleep_for(100ms);

  // the session loads the kubeconfig: the snapshot is the system's own copy, no event
  ASSERT_TRUE(kubeconfig_snapshot::copy_to_snapshot(&watcher, source.string()));
  // The snapshot is a byte copy, comments and CRLF endings included.
  EXPECT_EQ(read_file(*snapshot), source_before);
  EXPECT_EQ(app.wait_for(1, 600ms, 0ms), Names{});

  ASSERT_EQ(kubectl(*snapshot, {"config", "use-context", "prod"}), 0);
  EXPECT_EQ(app.wait_for(2, 5s, 600ms), (Names{"kubeconfig-context-changed", "kubeconfig-changed"}));
  // Only the current-context line may differ from the original. Its trailing comment is gone,
  // while the other comments, the blank lines and the key order are compared byte for byte.
  EXPECT_EQ(read_file(source), users_file("prod", "", ""));
  EXPECT_EQ(watcher.take_terminal_context(), "prod");

  // Empties the recorded names so that the next wait counts and compares this step's notices
  // alone.
  app.clear();
  // --current relies on the previous step having selected prod, which is why the namespace line is
  // expected under prod.
  ASSERT_EQ(kubectl(*snapshot, {"config", "set-context", "--current", "--namespace=x"}), 0);
  EXPECT_EQ(app.wait_for(2, 5s, 600ms), (Names{"kubeconfig-namespace-changed", "kubeconfig-changed"}));
  // The new line takes the ten-space indentation of the user and cluster lines beside it.
  EXPECT_EQ(read_file(source), users_file("prod", "          namespace: x\n", ""));

  app.clear();
  ASSERT_EQ(kubectl(*snapshot, {"config", "set-context", "new", "--cluster=local", "--user=admin"}), 0);
  // Adding a context that is not selected changes neither the current context nor its namespace,
  // so just the general notice is expected.
  EXPECT_EQ(app.wait_for(1, 5s, 600ms), Names{"kubeconfig-changed"});
  // The new entry follows the list's four-space dash and goes in before the blank line and the
  // credentials comment, which stay with the users section. Inside the entry, the keys have their
  // own order and a two-space step, unlike the entries written by hand.
  EXPECT_EQ(read_file(source), users_file("prod", "          namespace: x\n",
                                          "    - context:\n"
                                          "        cluster: local\n"
                                          "        user: admin\n"
                                          "      name: new\n"));

  // kubectl still reads both files, and they agree
  EXPECT_EQ(kubectl(source, {"config", "get-contexts", "new"}), 0);
  // --minify keeps only what the current context refers to, so it succeeds only if prod still
  // resolves in the snapshot.
  EXPECT_EQ(kubectl(*snapshot, {"config", "view", "--minify"}), 0);
}

}  // namespace
}  // namespace quelmar::kubeconfig_snapshot
