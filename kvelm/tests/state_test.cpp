/*
 * Checks how kvelm gets its outside data: the panel document named by KVELM_STATE_FILE, the
 * encoded list of shells, and the lines printed by kubectl. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. The tests that need files or a
 * kubectl share one fixture, which puts scripts in a temporary folder and points environment
 * variables at them. Those variables belong to the whole process, so the fixture has to put them
 * back after each test.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "command/command.hpp"

namespace kvelm::state {
namespace {

namespace fs = std::filesystem;

// One wrong part makes the whole document unreadable; no partial result is kept. Unknown keys are
// ignored, but a repeated known key is refused. A panel needs a string id and label, active may be
// missing but not null, and a cell's label may be missing or null.
TEST(PanelStateDocument, IsReadStrictlyOrNotAtAll) {
  struct Case {
    std::string text;
    bool readable;
    std::size_t panels = 0;
    std::size_t cells = 0;
  };
  const Case cases[] = {
      {R"({"panels":[{"id":"a","label":"bash"}]})", true, 1, 0},
      {R"({"panels":[{"id":"a","label":"x","active":true,"extra":[1]}],"cells":[],"other":null})", true, 1, 0},
      {R"( {} )", true, 0, 0},
      {R"({"cells":[{"label":null},{"label":" x "},{}],"extra":1})", true, 0, 3},
      {R"({"panels":[{"id":"a","label":"a"},{"id":"a","label":"a"}]})", true, 2, 0},  // repeats taken as they are
      {R"({"panels":[{"id":"a"}]})", false},
      {R"({"panels":null})", false},
      {R"({"panels":[{"id":1,"label":"x"}]})", false},
      {R"({"panels":[{"id":"a","label":"x","active":null}]})", false},
      {R"({"panels":[{"id":"a","label":"x","active":"true"}]})", false},
      {R"({"cells":[{"label":3}]})", false},
      {R"({"cells":[null]})", false},
      {R"({"cells":{}})", false},
      {R"({"panels":[],"panels":[]})", false},
      {R"({"panels":[{"id":"a","id":"b","label":"x"}]})", false},
      {R"({"panels":[]} x)", false},
      {R"({"panels":[]}{})", false},
      {R"([])", false},
      {R"({"panels":[)", false},
      {"", false},
      {"{\"panels\":[{\"id\":\"a\",\"label\":\"\xff\"}]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto state = parse_panel_state(c.text);
    ASSERT_EQ(state.has_value(), c.readable);
    // Rows that are not readable have no counts to compare.
    if (!state) continue;
    EXPECT_EQ(state->panels.size(), c.panels);
    EXPECT_EQ(state->cells.size(), c.cells);
  }
}

TEST(PanelStateDocument, KeepsValuesAsWritten) {
  const auto state =
      parse_panel_state(R"({"panels":[{"id":"a","label":"bash"},{"id":"b","label":"pods","active":true}],)"
                        R"("cells":[{"label":null},{"label":" x "},{}]})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->panels[0].id, "a");
  EXPECT_EQ(state->panels[0].label, "bash");
  EXPECT_FALSE(state->panels[0].active);
  EXPECT_TRUE(state->panels[1].active);
  // A null label and a missing one give the same result, while blanks in a label are kept as
  // written.
  EXPECT_EQ(state->cells[0].label, std::nullopt);
  EXPECT_EQ(state->cells[1].label, " x ");
  EXPECT_EQ(state->cells[2].label, std::nullopt);
}

// The fixture behind both alias names below, which give the test suites their own names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvelm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // PATH is copied into a string because later setenv calls may invalidate the pointer from
    // getenv.
    if (const char* path = std::getenv("PATH")) m_path = path;
  }
  void TearDown() override {
    ::setenv("PATH", m_path.c_str(), 1);
    ::unsetenv("KVELM_STATE_FILE");
    fs::remove_all(m_dir);
  }
  void write(const fs::path& path, const std::string& text, bool executable = false) {
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be executed.
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
  }
  // A kubectl on PATH that runs the given shell script body.
  void fake_kubectl(const std::string& body) {
    // A second call replaces the script. PATH is built from the saved value each time, so repeated
    // calls do not lengthen it.
    write(m_dir / "kubectl", "#!/bin/sh\n" + body + "\n", true);
    ::setenv("PATH", (m_dir.string() + ":" + m_path).c_str(), 1);
  }
  fs::path m_dir;
  std::string m_path;
};

using ReadState = TempDir;

TEST_F(ReadState, MissingUnreadableOrMalformedFilesGiveTheEmptyState) {
  write(m_dir / "good.json", R"({"panels":[{"id":"a","label":"bash"}],"cells":[{}]})");
  write(m_dir / "bad.json", "not json");
  struct Case {
    const char* file;  // nullptr: variable unset
    std::size_t panels;
  };
  // The empty name sets the variable to an empty string, which is a different case from leaving it
  // unset.
  const Case cases[] = {{"good.json", 1}, {"bad.json", 0}, {"missing.json", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(unset)");
    if (c.file == nullptr) {
      ::unsetenv("KVELM_STATE_FILE");
    } else {
      ::setenv("KVELM_STATE_FILE", *c.file ? (m_dir / c.file).c_str() : "", 1);
    }
    EXPECT_EQ(read_state().panels.size(), c.panels);
  }
  // Read afresh on every call.
  ::setenv("KVELM_STATE_FILE", (m_dir / "good.json").c_str(), 1);
  EXPECT_EQ(read_cells().size(), 1u);
  // The count must go from 1 to 2 although the path is unchanged, so a result kept from the first
  // call would fail here.
  write(m_dir / "good.json", R"({"cells":[{},{}]})");
  EXPECT_EQ(read_cells().size(), 2u);
}

TEST(Shells, DecodeStrictBase64OfAJsonArrayOfStrings) {
  const std::string good = command::base64_encode(R"(["bash"," zsh ",""])");
  // Guards the row that cuts the padding off: the JSON is 19 bytes long, one more than a multiple
  // of three, so it ends in padding. Without any, that row would test nothing.
  ASSERT_EQ(good.back(), '=');
  struct Case {
    std::string value;
    std::vector<std::string> names;
  };
  // Names are trimmed, also of Unicode spaces, and empty ones dropped, so " zsh " becomes "zsh"
  // and the third entry vanishes. Repeats stay. One element that is not a string empties the whole
  // list.
  const Case cases[] = {
      {good, {"bash", "zsh"}},
      {good.substr(0, good.find('=')), {}},  // padding removed
      {command::base64_encode(R"(["fish","fish","\u00a0nu\u3000"])"), {"fish", "fish", "nu"}},
      {command::base64_encode(R"(["bash",1])"), {}},
      {command::base64_encode(R"({"a":"b"})"), {}},
      {command::base64_encode(R"(["a"] x)"), {}},
      {command::base64_encode("not json"), {}},
      {"Zh==", {}},  // leftover bits not zero
      {"Zg=a", {}},
      {"Z===", {}},
      {"Zm9v\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decode_shells(c.value), c.names);
  }
}

using Kubectl = TempDir;

TEST_F(Kubectl, OutputLinesErrorsAndTheArgumentsItIsGiven) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  };
  // Lines are trimmed and blank ones dropped. On failure the error is the first stderr line with
  // text in it, or a fixed text if there is none, also when a signal ended the script. A byte that
  // is not valid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {R"(printf ' a \r\n\n\tb\n')", {"a", "b"}, std::nullopt},
      {"true", {}, std::nullopt},
      {"echo 'first problem' >&2; echo 'second' >&2; exit 1", {}, "first problem"},
      {"printf '\\n  \\n  late\\r\\nmore\\n' >&2; exit 3", {}, "late"},
      {"exit 1", {}, "kubectl failed"},
      {"kill -9 $$", {}, "kubectl failed"},
      {"printf 'x\\377y\\n'", {"x\xEF\xBF\xBDy"}, std::nullopt},
      // stdin is never the terminal kvelm runs in.
      {"if [ -t 0 ]; then echo tty; else echo no-tty; fi", {"no-tty"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fake_kubectl(c.script);
    const auto result = kubectl_lines({"x"});
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.error, c.error);
  }

  // Arguments go through as an argv vector, shell characters and all.
  fake_kubectl(R"(for a in "$@"; do echo "[$a]"; done)");
  // The brackets show where each argument begins and ends: "a b" stays one argument and $(id) is
  // not run.
  EXPECT_EQ(kubectl_lines({"a b", "$(id)", ";"}).lines, (std::vector<std::string>{"[a b]", "[$(id)]", "[;]"}));
  EXPECT_EQ(read_namespaces().lines,
            (std::vector<std::string>{"[get]", "[namespaces]", "[-o]", "[name]", "[--request-timeout=3s]"}));
}

TEST_F(Kubectl, NamespacesContextsAndTheCurrentContext) {
  fake_kubectl(R"(case "$1 $2" in
  "get namespaces") printf 'namespace/default\nnamespace/kube-system\nplain\n' ;;
  "config get-contexts") printf 'dev\nprod\n' ;;
  "config current-context") printf 'prod\n' ;;
esac)");
  // The "namespace/" prefix is removed where it is present; a line without it passes unchanged.
  EXPECT_EQ(read_namespaces().lines, (std::vector<std::string>{"default", "kube-system", "plain"}));
  EXPECT_EQ(read_contexts().lines, (std::vector<std::string>{"dev", "prod"}));
  EXPECT_EQ(read_current_context(), "prod");

  fake_kubectl("echo 'error: no context' >&2; exit 1");
  EXPECT_EQ(read_namespaces().error, "error: no context");
  // The current context has no error text to report: a failing kubectl and one that prints nothing
  // both give no value.
  EXPECT_EQ(read_current_context(), std::nullopt);
  fake_kubectl("true");
  EXPECT_EQ(read_current_context(), std::nullopt);
}

TEST_F(Kubectl, NotOnPathGivesTheStartError) {
  ::setenv("PATH", m_dir.c_str(), 1);
  // PATH now holds just the empty temporary folder, so the program cannot be started at all. That
  // has its own message, apart from the one for a kubectl that ran and failed.
  const auto result = read_namespaces();
  EXPECT_EQ(result.error, "could not run kubectl: No such file or directory");
}

}  // namespace
}  // namespace kvelm::state
