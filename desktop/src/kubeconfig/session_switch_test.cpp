/*
 * Runs both switch steps against a session on a temporary home directory and checks what is left
 * in memory and on disk. Each test loads a kubeconfig through the init command, begins a
 * transaction with an explicit id and passes that same id to the step under test. Named pipes
 * stand in for files where timing matters: one has no writer, to show that a switch does not wait
 * on it, and one holds a client build open while its transaction ends. State is read directly
 * between coroutine runs.
 */
#include "kubeconfig/session_switch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kubeconfig/context_transaction.hpp"
#include "testing/session_fixture.hpp"

namespace quelmar::kubernetes {
namespace {

using namespace kubernetes;

namespace fs = std::filesystem;
using context_transaction::ContextTransactionState;
using test_support::write_file;

// Upper bound for an answer that should need no waiting; a switch stuck on the pipe fails the test
// instead of hanging it.
constexpr auto promptly = std::chrono::milliseconds{5000};

// Builds a kubeconfig in which contexts "a" and "b" share the cluster "k" but have users of their
// own, with "a" current. Since only `server` differs between calls, a test can tell from the
// server URL which version of a file an entry came from. Given a `b_token_file`, user "ub" takes
// its token from that file, which makes the client build for "b" read it.
std::string two_contexts(const std::string& server, const std::string& b_token_file = "") {
  std::string b_user = b_token_file.empty() ? "{token: tb}" : "{tokenFile: " + b_token_file + "}";
  return "apiVersion: v1\nkind: Config\ncurrent-context: a\nclusters:\n- name: k\n  cluster: {server: \"" + server +
         "\"}\nusers:\n- name: ua\n  user: {token: ta}\n- name: ub\n  user: " + b_user +
         "\ncontexts:\n- name: a\n  context: {cluster: k, user: ua, namespace: ns-a}\n- name: b\n  context: {cluster: "
         "k, "
         "user: ub}\n";
}

class SessionSwitchTest : public test_support::SessionFixture {
 protected:
  // The file has to exist before the init command loads it. A failed assertion in here leaves only
  // this helper, not the calling test.
  void init_with(const std::string& text) {
    write_file(home_config(), text);
    start();
    ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
  }
  // Makes `id` the current transaction; a later call with another id supersedes it.
  void begin(std::uint64_t id) {
    ASSERT_TRUE(test_support::run_on(*m_harness, [&] { return m_transactions.begin(id); }));
  }
  // A copy of the entry fields the tests compare, so that no reference into the map outlives a
  // coroutine that may replace the entry.
  struct EntryView {
    std::optional<std::string> current_context;
    bool has_client = false;
    std::string server;
  };
  // A path that is not loaded gives the default view: no context, no client and an empty server.
  // For a loaded one the server is that of the first cluster, which is the only one in these
  // files.
  EntryView entry(const std::string& path) {
    auto it = test_support::idle_value(m_kube.entries).find(path);
    if (it == test_support::idle_value(m_kube.entries).end()) return {};
    const auto& cluster = it->second.config.clusters.front().cluster;
    return {it->second.config.current_context, it->second.client != nullptr, cluster->server.value_or("")};
  }

  ContextTransactionState m_transactions;
};

// A FIFO is refused by its type when it is opened, so a switch to it answers at once, with
// no writer ever coming, and the session stays on its file.
TEST_F(SessionSwitchTest, ASwitchToAFifoIsRefusedAtOnce) {
  init_with(two_contexts("https://127.0.0.1:1"));
  const std::string fifo = (m_dir / "other.kubeconfig").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  begin(1);
  // Started without waiting, so the deadline below applies to the switch itself.
  auto switching = test_support::start_on(*m_harness, [&] {
    return switch_active_config_core(m_kube, m_watcher, fifo, std::nullopt, "a", m_transactions, 1);
  });
  auto answer = test_support::wait_for_coroutine(std::move(switching), promptly);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "not a regular file but a FIFO");
  // The refusal came before the commit: the active path is unchanged and no entry was made for the
  // pipe.
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), home_config());
  EXPECT_EQ(test_support::idle_value(m_kube.entries).count(fifo), 0u);
}

TEST_F(SessionSwitchTest, SwitchesWithinAndAcrossFiles) {
  init_with(two_contexts("https://127.0.0.1:1"));
  const std::string other = (m_dir / "other.kubeconfig").string();
  write_file(other, two_contexts("https://127.0.0.1:2"));
  // Planted under the other file's key, to be gone once that file is loaded at the end of the
  // test.
  test_support::idle_value(m_kube.original_proxy_urls)[{other, "k"}] = "socks5://user-proxy:1080";
  begin(1);

  // an unchanged file serves the switch from memory
  test_support::idle_value(m_kube.entries).at(home_config()).config.clusters.at(0).cluster->server =
      "https://127.0.0.1:9";
  // Memory now says port 9 while the file still says port 1, so finding port 9 afterwards proves
  // that the file was not read again.
  auto within = test_support::run_on(*m_harness, [&] {
    return switch_active_config_core(m_kube, m_watcher, home_config(), std::nullopt, "b", m_transactions, 1);
  });
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(entry(home_config()).server, "https://127.0.0.1:9");
  auto held = test_support::run_on(*m_harness, [&] {
    return set_current_context_core(m_kube, m_watcher, "b", std::nullopt, m_transactions, 1, false);
  });
  ASSERT_TRUE(held) << held.error().message();
  // The source was not to be written, so the answer is that it does not hold the selection.
  EXPECT_FALSE(*held);
  EXPECT_EQ(entry(home_config()).current_context, "b");
  EXPECT_TRUE(entry(home_config()).has_client);

  // once the file moved on, switching inside it reads it again: the old cluster, user or
  // exec plugin must not keep serving
  write_file(home_config(), two_contexts("https://127.0.0.1:3"));
  // The rewritten file no longer matches the stamp of the loaded entry. Memory would still answer
  // port 9 here; port 3 can only come from a new read.
  auto changed = test_support::run_on(*m_harness, [&] {
    return switch_active_config_core(m_kube, m_watcher, home_config(), std::nullopt, "a", m_transactions, 1);
  });
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(entry(home_config()).server, "https://127.0.0.1:3");
  // Switching must leave the user's file byte for byte as the test wrote it.
  EXPECT_EQ(test_support::read_file(home_config()), two_contexts("https://127.0.0.1:3")) << "source written";

  // The target is not the active file, so it is loaded from disk and becomes active.
  auto across = test_support::run_on(*m_harness, [&] {
    return switch_active_config_core(m_kube, m_watcher, other, std::nullopt, "a", m_transactions, 1);
  });
  ASSERT_TRUE(across) << across.error().message();
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), other);
  EXPECT_EQ(entry(other).server, "https://127.0.0.1:2");
  EXPECT_TRUE(test_support::idle_value(m_kube.original_proxy_urls).empty())
      << "the reloaded file's replaced proxy-urls stay";
}

// The context "x" needs an exec plugin that nothing in this test has approved. The file itself is
// readable and well formed, so the refusal comes from the credential check on the loaded copy, and
// neither the active path nor the entries may show a trace of it.
TEST_F(SessionSwitchTest, AnUntrustedExecPluginIsRefusedBeforeAnyCommit) {
  init_with(two_contexts("https://127.0.0.1:1"));
  const std::string other = (m_dir / "exec.kubeconfig").string();
  write_file(other,
             "apiVersion: v1\nkind: Config\nclusters:\n- name: k\n  cluster: {server: \"https://127.0.0.1:2\"}\n"
             "users:\n- name: e\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1, command: "
             "get-token}\ncontexts:\n- name: x\n  context: {cluster: k, user: e}\n");
  begin(1);
  auto refused = test_support::run_on(*m_harness, [&] {
    return switch_active_config_core(m_kube, m_watcher, other, std::nullopt, "x", m_transactions, 1);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), home_config());
  EXPECT_EQ(test_support::idle_value(m_kube.entries).count(other), 0u);
}

// The client build reads the user's token file, a FIFO, so the test holds the build while
// the transaction moves on.
TEST_F(SessionSwitchTest, ATransactionThatEndsDuringTheClientBuild) {
  // One way for the transaction to end and the context the entry must show afterwards.
  struct Case {
    const char* how;
    std::optional<std::string> context_after;
  };
  const Case cases[] = {
      {"cancelled", "a"},   // the page gave up: the session goes back to what it shows
      {"superseded", "b"},  // a newer switch owns the selection; it is left to it
  };
  // Grows across both cases so that no id is used twice: the cancelled case takes 1 and 2, the
  // superseded one takes 3 for the switch, 4 for its successor and 5 for the reset.
  std::uint64_t id = 0;
  const std::string token_file = (m_dir / "token").string();
  ASSERT_EQ(::mkfifo(token_file.c_str(), 0600), 0);
  init_with(two_contexts("https://127.0.0.1:1", token_file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    begin(++id);
    // Kept apart from `id`, which moves on while the switch with this number is still running.
    const std::uint64_t mine = id;
    auto switching = test_support::start_on(*m_harness, [&] {
      return set_current_context_core(m_kube, m_watcher, "b", std::nullopt, m_transactions, mine, false);
    });
    // Opening a pipe for writing blocks until someone has it open for reading, so the return of
    // this call proves that the build has begun and the context is already set in memory.
    const int writer = ::open(token_file.c_str(), O_WRONLY | O_CLOEXEC);  // the build is reading it
    ASSERT_GE(writer, 0);
    if (std::string(c.how) == "cancelled") {
      // Ends the transaction without a successor, so the switch itself has to put "a" back.
      ASSERT_TRUE(test_support::run_on(*m_harness, [&] { return m_transactions.cancel(mine); }));
    } else {
      begin(++id);
    }
    // Lets the blocked read finish; closing the writer then gives it the end of the file.
    ASSERT_EQ(::write(writer, "tb\n", 3), 3);
    ::close(writer);
    auto answer = test_support::wait_for_coroutine(std::move(switching));
    ASSERT_FALSE(answer);
    // Both endings give the same error, so the caller cannot tell them apart by the message; the
    // difference shows in the entry below.
    EXPECT_EQ(answer.error().message(), "__CONTEXT_TRANSACTION_SUPERSEDED__");
    EXPECT_EQ(entry(home_config()).current_context, c.context_after);
    // Whichever way it ended, the client built for "b" must not be attached to the entry.
    EXPECT_FALSE(entry(home_config()).has_client);
    // back to "a" for the next case
    begin(++id);
    const std::uint64_t reset = id;
    // A switch within the unchanged file may be served from memory, which does not select a
    // context. The context is therefore set by hand below, so that the next case also starts from
    // "a".
    auto back = test_support::run_on(*m_harness, [&] {
      return switch_active_config_core(m_kube, m_watcher, home_config(), std::nullopt, "a", m_transactions, reset);
    });
    ASSERT_TRUE(back);
    test_support::idle_value(m_kube.entries).find(home_config())->second.set_current_context("a");
  }
}

}  // namespace
}  // namespace quelmar::kubernetes
