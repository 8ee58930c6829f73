// Drives the real kvelm binary on a pseudo-terminal of our own: keys go in through the
// master side, and everything kvelm writes (screen and OSC messages) is read back from it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "command/command.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One message kvelm sent, split at its separator. The payload is kept after base64 decoding, so
// tests can compare it as plain JSON text.
struct Message {
  std::string token;
  std::string json;
};

// Collects the complete messages in the order they were written. The scan stops at a message whose
// closing BEL has not been read yet, so a caller polling growing output counts it once the rest
// arrives. A body of "tok;payload" gives the token "tok"; a body that starts with the semicolon
// gives an empty token.
std::vector<Message> messages_in(const std::string& output) {
  std::vector<Message> out;
  static const std::string intro = "\x1b]5379;";
  for (std::size_t at = output.find(intro); at != std::string::npos; at = output.find(intro, at + 1)) {
    const std::size_t end = output.find('\a', at);
    if (end == std::string::npos) break;
    const std::string body = output.substr(at + intro.size(), end - at - intro.size());
    const std::size_t semi = body.find(';');
    const auto json = kvelm::state::base64_decode_strict(body.substr(semi + 1));
    // A payload that strict decoding refuses becomes a marker text instead of being dropped, so
    // message counts stay right and the comparison with the expected JSON shows what went wrong.
    out.push_back({body.substr(0, semi), json.value_or("<bad base64>")});
  }
  return out;
}

std::vector<std::string> jsons(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.json);
  return out;
}

// Removes CSI sequences and BEL-terminated OSC messages and keeps the rest. This is no screen
// model: text from earlier screens stays in the result after kvelm has drawn over it, so a match
// proves that a text was drawn at some time, not that it is still showing.
std::string visible_text(const std::string& output) {
  static const std::regex sequences("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\a]*\a");
  return std::regex_replace(output, sequences, "");
}

// The hint for the entry that is selected when the menu opens, and so the first message of a run.
const std::string hint_namespace = R"({"v":1,"action":"hint","text":"switch the active namespace"})";
// The hint without text goes out when kvelm leaves: as the last message after a plain quit, or
// just before the action when one was picked.
const std::string hint_empty = R"({"v":1,"action":"hint","text":""})";
const std::string up = "\x1b[A";
const std::string down = "\x1b[B";

// Runs a program on a new pseudo-terminal for each start. A test first adjusts m_env or the files
// in m_dir, then calls start, alternates keys with waits, and ends with finish. Output reaches
// m_output only through read_until, so bytes kvelm has written are not there until a waiting
// helper has run. The fixture owns the child through m_pid and the terminal through m_master; -1
// in either means there is nothing to clean up.
class Kvelm : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/kvelm-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    fs::create_directory(m_dir / "bin");
    // A fake kubectl with two contexts and three namespaces.
    write(m_dir / "bin" / "kubectl", R"(#!/bin/sh
[ -t 0 ] && echo "stdin is a terminal" >> ")" +
                                         (m_dir / "kubectl.log").string() + R"("
echo "$*" >> ")" + (m_dir / "kubectl.log").string() +
                                         R"("
case "$*" in
  "get namespaces -o name --request-timeout=3s") printf 'namespace/default\nnamespace/kube-public\nnamespace/kube-system\n' ;;
  "config get-contexts -o name") printf 'dev\nprod\n' ;;
  "config current-context") echo prod ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
)");
    ::chmod((m_dir / "bin" / "kubectl").c_str(), 0755);
    // p2 is the active panel, so the panel picker marks "pods" as current. The second cell has a
    // null label, which the cell picker shows as "2  (empty)".
    write(m_dir / "panels.json", R"({"panels":[{"id":"p1","label":"bash"},{"id":"p2","label":"pods","active":true}],)"
                                 R"("cells":[{"label":"bash"},{"label":null}]})");
    // This becomes the whole environment of the child, because start_program clears the inherited
    // one first. Settings of the person running the tests, such as KUBECONFIG, therefore do not
    // reach kvelm.
    m_env = {
        {"PATH", (m_dir / "bin").string() + ":/usr/bin:/bin"},
        {"HOME", m_dir.string()},
        {"TERM", "xterm-256color"},
        {"KVELM_TOKEN", "0123456789abcdef0123456789abcdef"},
        {"KVELM_STATE_FILE", (m_dir / "panels.json").string()},
    };
  }

  void TearDown() override {
    // Once finish has reaped the child, m_pid is -1, and kill with -1 would signal every process
    // this user may signal. A child left over from a failed assertion is stopped and reaped here.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0) ::close(m_master);
    fs::remove_all(m_dir);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  void start(bool ignore_hangup = false) { start_program({KVELM_BINARY}, ignore_hangup); }

  // The first element must be a path, since execv does not search PATH. A failed ASSERT in here
  // leaves only this function; the calling test carries on until one of its own checks fails.
  void start_program(const std::vector<std::string>& argv, bool ignore_hangup = false) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    // forkpty makes the slave side the child's controlling terminal and its stdin, stdout and
    // stderr. The fixed size matters because kvelm shortens texts on narrow screens.
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &ws);
    ASSERT_GE(m_pid, 0);
    // The child must not leave this branch: if execv fails, returning would let a second copy of
    // the test program run on, so it ends with _exit(127).
    if (m_pid == 0) {
      ::clearenv();
      for (const auto& [key, value] : m_env) ::setenv(key.c_str(), value.c_str(), 1);
      // An ignored signal stays ignored across execv, so kvelm begins with SIGHUP already ignored.
      if (ignore_hangup) ::signal(SIGHUP, SIG_IGN);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  // Reads until `done` holds for what has been read; false on time-out or end of output.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole wait. Each poll gets only the time that is left, so a steady
    // trickle of output cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before reading, so output collected by an earlier call can satisfy
    // it at once.
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{m_master, POLLIN, 0};
      // After a time-out or an interrupted poll the loop starts over, where the condition and the
      // deadline are checked again.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(m_master, buf, sizeof buf);
      // On Linux, reading the master fails with EIO once nobody holds the slave side open, so an
      // error counts as the end of output just like 0.
      if (n <= 0) return done();
      m_output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Counts from the start of m_output, not from this call: after the opening hint and one arrow
  // key, the number to wait for is 2.
  bool wait_for_messages(std::size_t count) {
    return read_until([&] { return messages_in(m_output).size() >= count; });
  }

  bool wait_for_text(const std::string& text) {
    return read_until([&] { return visible_text(m_output).find(text) != std::string::npos; });
  }

  void send(const std::string& bytes) {
    // The bytes go out in a single write, so the three bytes of an arrow key arrive together and
    // its ESC is not taken for the Esc key.
    ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Let kvelm take each key on its own, so a lone ESC is not merged with the next key.
    std::this_thread::sleep_for(80ms);
  }

  // Sends one key and waits until kvelm has answered it with a screen.
  void key(const std::string& bytes) {
    const std::size_t before = m_output.size();
    send(bytes);
    // A single new byte is enough, and a time-out is not a failure, so this does not prove that
    // the screen is complete. Tests that depend on a particular text wait for it separately.
    read_until([&] { return m_output.size() > before; }, 2s);
  }

  // Reads the rest of the output and returns the wait status.
  int finish() {
    // A condition that never holds drains the terminal until its end. Without this kvelm could
    // block on a full terminal buffer and not exit, and the closing messages would be missing from
    // m_output.
    read_until([] { return false; }, 5s);
    int status = -1;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return status;
      }
      std::this_thread::sleep_for(100ms);
    }
    // The child is still running after about five seconds of polling. A status of -1 satisfies
    // neither WIFEXITED nor WIFSIGNALED on Linux, so the caller's check fails, and m_pid stays set
    // for TearDown.
    return -1;
  }

  // The line settings belong to the terminal pair, so they can be read through the master even
  // after kvelm has gone.
  void expect_restored() {
    termios now{};
    ASSERT_EQ(::tcgetattr(m_master, &now), 0);
    EXPECT_NE(now.c_lflag & ICANON, 0u) << "canonical mode is back";
    EXPECT_NE(now.c_lflag & ECHO, 0u) << "echo is back";
    // The search for the show-cursor sequence begins at the last switch back from the alternate
    // screen, so one sent while the menu was still up does not count.
    const std::size_t leave = m_output.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos);
    EXPECT_NE(m_output.find("\x1b[?25h", leave), std::string::npos);
  }

  fs::path m_dir;
  std::map<std::string, std::string> m_env;
  pid_t m_pid = -1;
  int m_master = -1;
  // Everything read since the start, controls included. Checks on order compare positions in it,
  // so the helpers only append.
  std::string m_output;
};

TEST_F(Kvelm, NamespacePickedByFilteringIsSentAfterTheTerminalIsRestored) {
  start();
  ASSERT_TRUE(wait_for_text("New resource explorer"));
  const auto first = messages_in(m_output);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].json, hint_namespace);
  // The hint goes out before the first screen is drawn.
  EXPECT_LT(m_output.find("\x1b]5379;"), m_output.find("Namespace"));

  key("\r");
  ASSERT_TRUE(wait_for_text("kube-system"));
  key("K");
  key("U");
  key("B");
  key("E");
  // The filter ignores case: KUBE leaves kube-public and kube-system. The first Down moves to
  // kube-system and the second has nowhere to go.
  ASSERT_TRUE(wait_for_text(" / KUBE"));
  key(down);
  key(down);  // stops at the last shown entry
  key("\r");
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_restored();

  const auto messages = messages_in(m_output);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2].json, hint_empty);
  // The expected bytes are also spelled out as a literal below, so an error shared by the encoder
  // and the decoder used in these tests would still be noticed.
  const std::string last = kvelm::command::osc_message(kvelm::command::Ns{"kube-system"}, m_env["KVELM_TOKEN"]);
  EXPECT_EQ(last,
            "\x1b]5379;0123456789abcdef0123456789abcdef;"
            "eyJ2IjoxLCJhY3Rpb24iOiJucyIsIm5hbWUiOiJrdWJlLXN5c3RlbSJ9\a");
  // The action is the very last thing written, after the terminal was given back.
  ASSERT_GE(m_output.size(), last.size());
  EXPECT_EQ(m_output.substr(m_output.size() - last.size()), last);
  EXPECT_LT(m_output.rfind("\x1b[?1049l"), m_output.size() - last.size());
  for (const auto& m : messages) EXPECT_EQ(m.token, m_env["KVELM_TOKEN"]);
}

// Names from the cluster and the panel labels are drawn as text: an OSC 52 in a namespace
// name, through C1 (U+009D ... U+009C) or ESC, must not reach the terminal as a sequence.
TEST_F(Kvelm, HostileNamesAreDrawnWithoutTheirControls) {
  // An octal escape in printf takes at most three digits, so \23552 is the byte \235 followed by
  // the text 52, and \0332J is ESC followed by 2J.
  write(m_dir / "bin" / "kubectl", R"(#!/bin/sh
case "$*" in
  "get namespaces -o name --request-timeout=3s")
    printf 'namespace/ns\302\23552;c;ZWNobyBjbGlwLWhpamFjaw==\302\234\n'
    printf 'namespace/ns\033]52;c;ZWNobyBjbGlwLWhpamFjaw==\007\n'
    printf 'namespace/ns\033[201~touch PWNED\r\n' ;;
  *) printf 'bad\302\233\0332J context\n' >&2; exit 1 ;;
esac
)");
  write(m_dir / "panels.json",
        "{\"panels\":[{\"id\":\"p1\",\"label\":\"x\\u009d52;c;ZWNobyBjbGlwLWhpamFjaw==\\u009c\"}]}");
  start();
  ASSERT_TRUE(wait_for_messages(1));
  key("\r");  // Namespace
  ASSERT_TRUE(wait_for_text("ns[201~touch PWNED")) << visible_text(m_output);
  key("\x1b");
  key(down);
  key("\r");  // Context: kubectl's error text
  ASSERT_TRUE(wait_for_text("bad2J context")) << visible_text(m_output);
  key("\x1b");
  // The menu comes back with Context still selected, so five moves down from there reach Switch
  // panel.
  for (int i = 0; i < 5; ++i) key(down);
  key("\r");  // Switch panel
  ASSERT_TRUE(wait_for_text("x52;c;ZWNobyBjbGlwLWhpamFjaw==")) << visible_text(m_output);
  key("\x1b");
  key("\x1b");
  ASSERT_TRUE(WIFEXITED(finish()));
  // Both the C1 and the ESC spelling shrink to this same text once their controls are gone.
  EXPECT_NE(visible_text(m_output).find("ns52;c;ZWNobyBjbGlwLWhpamFjaw=="), std::string::npos);
  // The raw output is searched, because visible_text would strip the very sequences looked for.
  // kvelm's own messages do not match the OSC entry, as they begin with 53 and not 52. The literal
  // is split after \x1b because a hex escape would otherwise take in the following 2.
  for (const std::string control : {"\xc2\x9d", "\xc2\x9c", "\xc2\x9b", "\x1b]52", "\x1b[201~",
                                    "\x1b"
                                    "2J",
                                    "\r"}) {
    EXPECT_EQ(m_output.find(control), std::string::npos) << ::testing::PrintToString(control);
  }
}

TEST_F(Kvelm, ContextPickerMarksTheCurrentContext) {
  start();
  ASSERT_TRUE(wait_for_text("New resource explorer"));
  key(down);
  key("\r");
  ASSERT_TRUE(wait_for_text("prod  (current)"));
  // prod is the last of the two contexts, so Down ends on it whichever entry was selected at
  // first.
  key(down);
  key("\r");
  ASSERT_TRUE(WIFEXITED(finish()));
  EXPECT_EQ(jsons(messages_in(m_output)).back(), R"({"v":1,"action":"ctx","name":"prod"})");
  std::ifstream log(m_dir / "kubectl.log");
  std::string calls((std::istreambuf_iterator<char>(log)), {});
  // The exact log shows that each query ran once, that namespaces were not fetched for this
  // picker, and that kubectl's stdin was not a terminal, which would have added a line.
  EXPECT_EQ(calls, "config get-contexts -o name\nconfig current-context\n");
}

TEST_F(Kvelm, QuitLeavesWithoutACommandAndEveryKeySendsAHint) {
  start();
  ASSERT_TRUE(wait_for_messages(1));
  for (int i = 0; i < 12; ++i) key(down);  // eleven moves reach Settings, the twelfth stays
  key("q");                                // leaves, like Esc
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_restored();
  const auto all = jsons(messages_in(m_output));
  // One hint at the start, one for each of the twelve keys, and the empty one on leaving. Index 0
  // is the opening hint, so index 11 follows the eleventh move and index 12 the one that stayed in
  // place.
  ASSERT_EQ(all.size(), 1u + 12u + 1u);
  EXPECT_EQ(all[11], R"({"v":1,"action":"hint","text":"open the settings dialog"})");
  EXPECT_EQ(all[12], R"({"v":1,"action":"hint","text":"open the settings dialog"})");
  EXPECT_EQ(all.back(), hint_empty);
}

TEST_F(Kvelm, EscInAPickerReturnsToTheMenuAndEscThereLeaves) {
  start();
  ASSERT_TRUE(wait_for_messages(1));
  for (int i = 0; i < 10; ++i) key(down);  // Split layout
  key("\r");
  ASSERT_TRUE(wait_for_text("3x3"));
  // In the main menu this key would leave; in a picker it is filter text.
  key("q");  // filters: nothing matches
  ASSERT_TRUE(wait_for_text("no matches"));
  key("\x1b");
  // One opening hint, ten moves and one more on returning to the menu make twelve. Opening the
  // picker and typing in it send none.
  ASSERT_TRUE(read_until([&] { return jsons(messages_in(m_output)).size() == 12; }));
  key("\x1b");
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_restored();
  const auto all = jsons(messages_in(m_output));
  EXPECT_EQ(all[11], R"({"v":1,"action":"hint","text":"change the workbench grid"})");
  EXPECT_EQ(all.back(), hint_empty);
}

TEST_F(Kvelm, MovePanelShowsCellNumbersWhilePickingTheCell) {
  start();
  ASSERT_TRUE(wait_for_messages(1));
  for (int i = 0; i < 8; ++i) key(down);  // Move panel
  key("\r");
  ASSERT_TRUE(wait_for_text("pods  (current)"));
  key(down);
  key("\r");
  ASSERT_TRUE(wait_for_text("2  (empty)"));
  key(down);
  key("\r");
  ASSERT_TRUE(WIFEXITED(finish()));
  expect_restored();
  auto all = jsons(messages_in(m_output));
  ASSERT_GE(all.size(), 4u);
  // Cell numbers are turned on for the picker and off again before the action. The cell in the
  // message counts from 1, so the second cell is sent as 2.
  const std::vector<std::string> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{R"({"v":1,"action":"hints","show":true})",
                                            R"({"v":1,"action":"hints","show":false})", hint_empty,
                                            R"({"v":1,"action":"move","id":"p2","cell":2})"}));
}

TEST_F(Kvelm, OutsideTheAppNewTerminalIsSentAtOnceWithAnEmptyToken) {
  // The variables have to go before start, which copies m_env into the child.
  m_env.erase("KVELM_TOKEN");
  m_env.erase("KVELM_STATE_FILE");
  start();
  ASSERT_TRUE(wait_for_messages(1));
  key(down);
  key(down);
  key("\r");
  ASSERT_TRUE(WIFEXITED(finish()));
  const auto messages = messages_in(m_output);
  EXPECT_EQ(messages.back().json, R"({"v":1,"action":"term"})");
  const std::string last = "\x1b]5379;;eyJ2IjoxLCJhY3Rpb24iOiJ0ZXJtIn0=\a";
  ASSERT_GE(m_output.size(), last.size());
  EXPECT_EQ(m_output.substr(m_output.size() - last.size()), last);
  for (const auto& m : messages) EXPECT_EQ(m.token, "");
}

TEST_F(Kvelm, ResizeRedrawsAndSendsTheHintAgain) {
  start();
  ASSERT_TRUE(wait_for_messages(1));
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 20;
  // Setting the size through the master makes the kernel send SIGWINCH to the terminal's
  // foreground process group.
  ASSERT_EQ(::ioctl(m_master, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(wait_for_messages(2));
  ASSERT_TRUE(wait_for_text("switch th..."));
  key("\x1b");
  ASSERT_TRUE(WIFEXITED(finish()));
}

TEST_F(Kvelm, AClosedTerminalEndsTheMenu) {
  struct Case {
    const char* where;
    std::string keys;
    std::string shown;
  };
  const Case cases[] = {{"main menu", "", "New resource explorer"}, {"picker", "\r", "kube-system"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Without this the second round's waits would be met by text from the first.
    m_output.clear();
    // The default action of SIGHUP would kill kvelm when the master closes. With it ignored, kvelm
    // has to notice the lost terminal itself and exit with 0.
    start(/*ignore_hangup=*/true);
    ASSERT_TRUE(wait_for_messages(1));
    if (!c.keys.empty()) key(c.keys);
    ASSERT_TRUE(wait_for_text(c.shown));
    ::close(m_master);
    // Keeps TearDown from closing the same descriptor again, which by then might belong to
    // something else.
    m_master = -1;
    int status = -1;
    for (int i = 0; i < 50 && m_pid > 0; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(m_pid, -1) << "kvelm kept running after its terminal went away";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(Kvelm, ASignalStillRestoresTheTerminal) {
  start();
  ASSERT_TRUE(wait_for_messages(1));
  key("\r");
  ASSERT_TRUE(wait_for_text("kube-system"));
  termios raw{};
  ASSERT_EQ(::tcgetattr(m_master, &raw), 0);
  ASSERT_EQ(raw.c_lflag & ICANON, 0u) << "the menu runs in raw mode";
  ::kill(m_pid, SIGTERM);
  const int status = finish();
  // kvelm must still be reported as killed by the signal, and not as a normal exit, although it
  // cleaned up first.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  expect_restored();
}

// As in the desktop application's terminals: the build's helper folder first on PATH, and
// kvelm typed into an interactive shell.
TEST_F(Kvelm, TypedIntoAShellItDrivesTheAppAndGivesTheShellBack) {
  const std::string helper_dir = fs::path(KVELM_BINARY).parent_path().string();
  ASSERT_EQ(fs::path(helper_dir).filename(), "kvelm");
  m_env["PATH"] = helper_dir + ":" + m_env["PATH"];
  m_env["PS1"] = "prompt$ ";
  // Without startup files nothing replaces the PS1 and PATH set above.
  start_program({"/bin/bash", "--norc", "--noprofile", "-i"});
  ASSERT_TRUE(wait_for_text("prompt$ "));
  send("kvelm\r");
  ASSERT_TRUE(wait_for_messages(1));
  for (int i = 0; i < 3; ++i) key(down);  // New resource explorer
  key("\r");
  // The shell keeps the terminal open after kvelm exits, so there is no end of output to wait for;
  // the last message marks the point instead. The prompt may follow it, so the bytes below are
  // searched for anywhere.
  ASSERT_TRUE(read_until([&] {
    return !messages_in(m_output).empty() && messages_in(m_output).back().json == R"({"v":1,"action":"explorer"})";
  }));
  const std::string last = "\x1b]5379;0123456789abcdef0123456789abcdef;eyJ2IjoxLCJhY3Rpb24iOiJleHBsb3JlciJ9\a";
  EXPECT_NE(m_output.find(last), std::string::npos);
  // What the next command sees: kvelm's exit status and the line discipline it left behind.
  send("echo \"exit=$? lflags=$(stty -a | tr ' ;' '\\n\\n' | grep -x -E -e '-?icanon' -e '-?echo' | tr '\\n' ,)\"\r");
  // The echoed command line contains "exit=$?" and cannot match this text; only the command's
  // result can. A terminal left in raw mode would give -icanon or -echo.
  EXPECT_TRUE(wait_for_text("exit=0 lflags=icanon,echo,")) << visible_text(m_output);
  send("exit\r");
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
}

#ifdef FAKE_APISERVER_BINARY
// The real kubectl against the standalone fake cluster, with the kubeconfig it writes.
TEST_F(Kvelm, NamespacesAndContextsComeFromKubectlAgainstTheFakeCluster) {
  const fs::path kubeconfig = m_dir / "kubeconfig";
  const pid_t fake = ::fork();
  ASSERT_GE(fake, 0);
  if (fake == 0) {
    const int out = ::open((m_dir / "fake.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::execl(FAKE_APISERVER_BINARY, "fake-apiserver", "--port", "0", "--kubeconfig", kubeconfig.c_str(), nullptr);
    ::_exit(127);
  }
  // A failed ASSERT returns from the test at once, so a destructor stops the server on every path.
  // TearDown knows only m_pid.
  struct StopFake {
    pid_t pid;
    ~StopFake() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{fake};
  // The first output of the server is taken as the sign that it is ready, for at most 100 waits of
  // 50 ms.
  for (int i = 0; i < 100 && (!fs::exists(m_dir / "fake.out") || fs::file_size(m_dir / "fake.out") == 0); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(kubeconfig));
  std::ifstream config(kubeconfig);
  const std::string text((std::istreambuf_iterator<char>(config)), {});
  std::smatch match;
  // The optional quotes let the pattern match the key and value in YAML as well as in JSON.
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"re("?current-context"?\s*:\s*"?([^"\s,]+))re")));
  const std::string current = match[1];
  ASSERT_FALSE(current.empty());

  m_env["PATH"] = "/usr/bin:/bin";  // the real kubectl
  m_env["KUBECONFIG"] = kubeconfig.string();
  start();
  ASSERT_TRUE(wait_for_messages(1));
  key("\r");
  ASSERT_TRUE(wait_for_text("team-a")) << visible_text(m_output);
  EXPECT_NE(visible_text(m_output).find("kube-system"), std::string::npos);
  key("\x1b");
  key(down);
  key("\r");
  ASSERT_TRUE(wait_for_text(current + "  (current)")) << visible_text(m_output);
  key("\r");
  ASSERT_TRUE(WIFEXITED(finish()));
  EXPECT_EQ(jsons(messages_in(m_output)).back(), R"({"v":1,"action":"ctx","name":")" + current + R"("})");
}
#endif

// Runs without a pseudo-terminal and through the shell. Arguments are refused before the terminal
// is looked at: with --help the error is the usage alone, although stdin is no terminal there
// either.
TEST(KvelmEntry, RefusesArgumentsAndMissingTerminals) {
  char pattern[] = "/tmp/kvelm-entry-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string usage =
      "kvelm takes no arguments - run it with none to open the menu.\n"
      "It works only inside an Quelmar terminal, where the menu drives the GUI.\n";
  struct Case {
    std::string redirects;
    std::string args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"</dev/null", "--help", usage},
      {"</dev/null", "-", usage},
      {"</dev/null", "", "kvelm: no terminal to show the menu in (stdin or stdout is not a tty).\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string line = std::string(KVELM_BINARY) + " " + c.args + " " + c.redirects + " >" +
                             (dir / "out").string() + " 2>" + (dir / "err").string();
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream err(dir / "err");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err)), {}), c.stderr_text);
    // Nothing may go to stdout on refusal, not even a hint message.
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
  }
  fs::remove_all(dir);
}

}  // namespace
