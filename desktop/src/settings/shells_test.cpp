/*
 * Checks shell detection through real child processes: first with the shells installed on the
 * machine, then with small scripts that stand in for `which` and for the shells it names. The
 * fixture writes those scripts into a temporary folder and changes PATH, so the code under test
 * runs them by its ordinary lookup. Tests rewrite `which` in place to move from one answer to the
 * next. The commands are asked through a registry and a harness, which gives their answers as JSON
 * text.
 */
#include "settings/shells.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "testing/command_harness.hpp"
#include "testing/test_support.hpp"

namespace quelmar::settings {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A number counts as dotted when digits stand on both sides of the dot: in "1. 2.x 3.4" neither
// "1." nor "2." qualifies, so 3.4 is taken. Without such a number, as in "version 7", the line
// itself comes back.
TEST(ShellVersion, FirstDottedNumberOfTheFirstLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"GNU bash, version 5.2.21(1)-release (x86_64-pc-linux-gnu)", "5.2.21"},
      {"zsh 5.9 (x86_64-pc-linux-gnu)", "5.9"},
      {"fish, version 3.7.0", "3.7.0"},
      {"PowerShell 7.4.1", "7.4.1"},
      {"version 7", "version 7"},
      {"v1.2.3.4-beta 9.9", "1.2.3.4"},
      {"1. 2.x 3.4", "3.4"},
      {"", ""},
  };
  for (const auto& [line, version] : cases) EXPECT_EQ(version_from_line(line), version) << line;
}

// A folder of scripts put first on PATH for one test, so `which` and the shells it names can
// be replaced.
class FakePath : public ::testing::Test {
 protected:
  // Reads PATH before a test changes it, so put_fakes_first appends the original value even after
  // an earlier change.
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) m_saved_path = p;
  }
  fs::path script(const std::string& name, const std::string& body) {
    const auto path = m_dir / name;
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before anything runs it. Writing an existing name replaces its content.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  void use_only_fakes() { m_path.emplace("PATH", m_dir.string()); }
  void put_fakes_first() { m_path.emplace("PATH", m_dir.string() + ":" + m_saved_path); }

  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
  std::string m_saved_path;
  // Declared last and so destroyed first, while the folder that PATH names still exists.
  std::optional<test_support::ScopedEnv> m_path;
};

TEST_F(FakePath, RealBashAndZshAreFound) {
  const auto shells = settings_get_available_shells();
  std::map<std::string, ShellProfile> by_name;
  std::set<std::string> ids;
  for (const auto& p : shells) {
    by_name[p.name] = p;
    ids.insert(p.id);
    EXPECT_EQ(p.id.size(), 36U);
    EXPECT_TRUE(fs::exists(p.path)) << p.path;
    EXPECT_EQ(p.executable, fs::path(p.path).filename().string());
  }
  ASSERT_TRUE(by_name.count("Bash")) << "bash must be installed";
  ASSERT_TRUE(by_name.count("Zsh")) << "zsh must be installed (scripts/deps.sh)";
  EXPECT_EQ(by_name["Bash"].shell_type, SupportedShellType::bash);
  EXPECT_EQ(by_name["Bash"].executable, "bash");
  EXPECT_EQ(by_name["Zsh"].executable, "zsh");
  for (const char* name : {"Bash", "Zsh"}) {
    const auto& v = by_name[name].version;
    EXPECT_FALSE(v.empty()) << name;
    // An empty version would pass this check as well, hence the separate test for emptiness before
    // it.
    EXPECT_EQ(v.find_first_not_of("0123456789."), std::string::npos) << name << ": " << v;
  }
  // The set drops repeats, so equal sizes mean that no two shells share an id.
  EXPECT_EQ(ids.size(), shells.size());
  // A second run finds the same shells under new ids.
  const auto again = settings_get_available_shells();
  ASSERT_EQ(again.size(), shells.size());
  for (std::size_t i = 0; i < shells.size(); ++i) {
    EXPECT_EQ(again[i].path, shells[i].path);
    EXPECT_NE(again[i].id, shells[i].id);
  }
}

TEST_F(FakePath, HangingShellIsGivenUpAfterTheLimit) {
  // `which` answers from a table; "fish" names a shell whose --version never ends and that
  // keeps a child of its own, "zsh" a file that is gone, "bash" the same path as "pwsh" in
  // other letters, "pwsh" a shell that prints its version on the first line.
  const auto shells_dir = m_dir / "shells";
  fs::create_directory(shells_dir);
  // The script reads a line before it prints, so it would hang on an input that stays open. The
  // 9.9 on its second line must not be taken for the version.
  std::ofstream(shells_dir / "PS") << "#!/bin/sh\nread line\necho \"PowerShell 7.4.1\"\necho second line 9.9\n";
  std::ofstream(shells_dir / "ps") << "#!/bin/sh\necho zsh 5.9\n";
  std::ofstream(shells_dir / "hang") << "#!/bin/sh\nsleep 601\n";
  for (const char* f : {"PS", "ps", "hang"}) fs::permissions(shells_dir / f, fs::perms::owner_all);
  script("which",
         "case \"$1\" in\n"
         "  pwsh) echo '  " +
             (shells_dir / "PS").string() +
             "  ';;\n"
             "  bash) echo " +
             (shells_dir / "ps").string() +
             ";;\n"
             "  zsh) echo " +
             (m_dir / "gone").string() +
             ";;\n"
             "  fish) echo " +
             (shells_dir / "hang").string() +
             ";;\n"
             "  *) exit 1;;\n"
             "esac");
  put_fakes_first();

  const auto started = Clock::now();
  const auto shells = settings_get_available_shells();
  const auto took = Clock::now() - started;
  // PowerShell and Fish remain. Bash is dropped because its path differs from PowerShell's in
  // letter case alone, Zsh because the file `which` names does not exist.
  ASSERT_EQ(shells.size(), 2U);
  EXPECT_EQ(shells[0].name, "PowerShell");
  EXPECT_EQ(shells[0].shell_type, SupportedShellType::powershell);
  EXPECT_EQ(shells[0].path, (shells_dir / "PS").string());
  EXPECT_EQ(shells[0].version, "7.4.1");  // stdin is /dev/null: `read` does not wait
  EXPECT_EQ(shells[1].name, "Fish");
  EXPECT_EQ(shells[1].version, "");
  // The hanging version query uses up its whole 5 seconds, and the full detection must still end
  // within 8, so the limit may be spent once but not twice.
  EXPECT_GE(took, shell_query_limit);
  EXPECT_LT(took, shell_query_limit + std::chrono::seconds{3});
  // The shell's own child went down with it.
  EXPECT_NE(std::system("pgrep -f 'sleep 60[1]' >/dev/null"), 0);
}

TEST_F(FakePath, LookupsThatFailCountAsNotFound) {
  script("which", "sleep 602");
  put_fakes_first();
  const std::array<std::string_view, 1> bash = {"bash"};
  const auto started = Clock::now();
  EXPECT_FALSE(find_shell_path(bash, std::chrono::milliseconds{300}));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds{2});

  // An existing path is printed, but the exit status of 1 makes the lookup fail.
  script("which", "echo /bin/sh; exit 1");
  EXPECT_FALSE(find_shell_path(bash));
  script("which", "echo");
  EXPECT_FALSE(find_shell_path(bash));
  // The script's status is that of the `[` test, so "first" fails and the search must go on to
  // "second".
  script("which", "[ \"$1\" = second ] && echo /bin/sh");
  const std::array<std::string_view, 2> two = {"first", "second"};
  EXPECT_EQ(find_shell_path(two), "/bin/sh");

  const auto failing = script("failing-shell", "echo 1.2.3; exit 2");
  const std::array<std::string, 1> args = {"--version"};
  EXPECT_EQ(get_shell_version(failing.string(), args), "");
  const auto quiet = script("quiet-shell", "echo 4.5 >&2");
  EXPECT_EQ(get_shell_version(quiet.string(), args), "");
  // The first line is " custom shell" with a carriage return. It holds no dotted number, so it
  // comes back trimmed, and the 1.0 on the next line is ignored.
  const auto crlf = script("crlf-shell", "printf ' custom shell\\r\\nnext 1.0\\n'");
  EXPECT_EQ(get_shell_version(crlf.string(), args), "custom shell");
  EXPECT_EQ(get_shell_version((m_dir / "missing").string(), args), "");
}

TEST_F(FakePath, Commands) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(settings::shell_commands()));
  test_support::Harness h(registry);

  EXPECT_EQ(h.invoke("settings_get_wsl_distributions").json, "[]");
  EXPECT_EQ(h.invoke("settings_get_shell_path", R"({"shellType":"wsl"})").json, "null");
  // Shell types are matched by letter case: "Bash" is refused although "bash" is a valid value.
  auto refused = h.invoke("settings_get_shell_path", R"({"shellType":"Bash"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"("invalid args `shellType` for command `settings_get_shell_path`: unknown variant `Bash`, expected one )"
            R"(of `bash`, `zsh`, `fish`, `powershell`, `wsl`")");

  script("which", "[ \"$1\" = pwsh ] && echo /bin/sh");
  put_fakes_first();
  EXPECT_EQ(h.invoke("settings_get_shell_path", R"({"shellType":"powershell"})").json, R"("/bin/sh")");
  EXPECT_EQ(h.invoke("settings_get_shell_path", R"({"shellType":"fish"})").json, "null");
  auto all = json::parse(h.invoke("settings_get_available_shells").json).value();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0]["name"], "PowerShell");
  EXPECT_EQ(all[0]["shellType"], "powershell");
  EXPECT_FALSE(all[0].contains("distribution"));
  auto first = json::parse(h.invoke("settings_get_default_shell").json).value();
  EXPECT_EQ(first["path"], "/bin/sh");

  // No `which` at all: nothing is found.
  use_only_fakes();
  // PATH now holds the fake folder alone, so removing this script leaves no `which` to start.
  fs::remove(m_dir / "which");
  EXPECT_EQ(h.invoke("settings_get_available_shells").json, "[]");
  auto none = h.invoke("settings_get_default_shell");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.json, R"("No shells found on system")");
}

}  // namespace
}  // namespace quelmar::settings
