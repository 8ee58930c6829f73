/*
 * Runs the kubectl commands behind the terminals through the command harness, and calls the lookup
 * and version helpers directly where a table of cases is easier to state that way. The fixture's
 * places value decides where resources, data and the search path lie; tests change it or the files
 * below it, then look at the next answer. Shell scripts named kubectl play the executable, so the
 * tests choose its output, exit status and delay. The later tests cover downloading, which is
 * unavailable here, and removing, which must touch only files that belong to the tool.
 */
#include "terminals/tools.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/command_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own directory tree, registry and harness, so files and settings do not carry
// over from one test to the next.
class Tools : public ::testing::Test {
 protected:
  // The commands receive a function that returns the current places, not a fixed copy. That is why
  // a test can assign places.search_path or places.resource_dir after construction and have the
  // next call use it.
  Tools() {
    (void)registry.add_all(commands([this] { return places; }));
  }
  // Returns the parsed answer, or an object whose only key is "failed" and whose value is the raw
  // error text. A test that indexes "error" therefore looks at an outcome the command reported,
  // while "failed" means that the command itself was refused.
  json call(const std::string& command, const json& args = json::object()) {
    auto answer = harness.invoke(command, args.dump());
    return answer.ok ? json::parse(answer.json) : json{{"failed", answer.json}};
  }

  // Must stay above places, whose initialiser builds its paths from this directory.
  test_support::TempDir dir;
  // These are only paths: neither folder is created here, which lets a test assert that a command
  // left the data folder absent.
  Places places{dir / "res", dir / "data", std::nullopt};
  dispatcher::Registry registry;
  // Declared after the registry because it is built from it; members are also destroyed in reverse
  // order, so the harness goes first.
  test_support::Harness harness{registry};
};

// Availability depends on the file's kind and mode, not on whether it runs: the empty files with
// an execute bit count as available although they yield no version.
TEST_F(Tools, BundledKubectlMustBeAnExecutableRegularFile) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    bool available;
  };
  const std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, false},
      {"mode 644",
       [](const fs::path& d) {
         test_support::write_file(d / "kubectl", "");
         fs::permissions(d / "kubectl", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
       },
       false},
      {"mode 001",
       [](const fs::path& d) {
         test_support::write_file(d / "kubectl", "");
         // Only the execute bit for others is set, so the owner could not run the file, yet it
         // counts. The rule is that one execute bit is enough, whoever holds it.
         fs::permissions(d / "kubectl", fs::perms::others_exec);
       },
       true},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "kubectl"); }, false},
      {"a link to an executable",
       [](const fs::path& d) {
         test_support::write_file(d / "real", "");
         fs::permissions(d / "real", fs::perms::owner_all);
         // The link is judged by its target, which is a regular file with execute permission.
         fs::create_symlink(d / "real", d / "kubectl");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from an empty tools folder; otherwise the kubectl of the case before would
    // still be there and "missing" would hold only when it runs first.
    fs::remove_all(dir / "res");
    fs::create_directories(dir / "res" / "tools");
    c.make(dir / "res" / "tools");
    // none of these answers `kubectl version`, so no version is known
    const auto got = call("tools_get_bundled_kubectl");
    EXPECT_EQ(got["version"], nullptr);
    EXPECT_EQ(got["available"], c.available);
    // A reason is given exactly when kubectl is unavailable, so the two fields can never
    // contradict each other.
    EXPECT_EQ(got["absentReason"].is_string(), !c.available) << got.dump();
    EXPECT_EQ(call("tools_status"), (json{{"bundledKubectl", got}, {"wslKubectl", nullptr}, {"pathKubectl", nullptr}}));
    // The helper answers with the folder that holds kubectl, not with the path of the executable.
    EXPECT_EQ(find_bundled_kubectl_dir(places.resource_dir).has_value(), c.available);
    if (c.available) {
      EXPECT_EQ(*find_bundled_kubectl_dir(places.resource_dir), dir / "res" / "tools");
    }
  }
  // With no WSL on this system the list is empty whether or not stopped distributions may be
  // started.
  EXPECT_EQ(call("tools_wsl_kubectl_check", {{"startStopped", true}}), json::array());
  EXPECT_EQ(call("tools_wsl_kubectl_check", {{"startStopped", false}}), json::array());
}

// A version is accepted only from valid JSON, with a plain version text and exit status 0. In the
// other cases kubectl stays available with a null version.
TEST_F(Tools, BundledKubectlVersionIsReadFromTheExecutableOnce) {
  struct Case {
    std::string label;
    std::string output;
    int exit_code;
    json version;
  };
  const std::vector<Case> cases{
      {"a release", R"({"clientVersion":{"gitVersion":"v1.32.4","platform":"linux/amd64"}})", 0, "v1.32.4"},
      {"a pre-release", R"({"clientVersion":{"gitVersion":"v1.33.0-rc.1+abc"}})", 0, "v1.33.0-rc.1+abc"},
      {"escape sequences", R"({"clientVersion":{"gitVersion":"v1\u001b]52;c;QUJD\u0007"}})", 0, nullptr},
      {"markup", R"({"clientVersion":{"gitVersion":"<img src=x onerror=alert(1)>"}})", 0, nullptr},
      {"not JSON", "Client Version: v1.32.4", 0, nullptr},
      {"a failure", R"({"clientVersion":{"gitVersion":"v1.32.4"}})", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case gives each script a path of its own, so an answer remembered
    // for one case cannot serve the next.
    test_support::TempDir res;
    fs::create_directories(res / "tools");
    const fs::path runs = res / "runs";
    test_support::write_file(res / "tools" / "kubectl", "#!/bin/sh\necho run >> '" + runs.string() +
                                                            "'\ncat <<'EOF'\n" + c.output + "\nEOF\nexit " +
                                                            std::to_string(c.exit_code) + "\n");
    fs::permissions(res / "tools" / "kubectl", fs::perms::owner_all);
    places.resource_dir = res.path();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(call("tools_get_bundled_kubectl"),
                (json{{"version", c.version}, {"available", true}, {"absentReason", nullptr}}));
    EXPECT_EQ(call("tools_status")["bundledKubectl"]["version"], c.version);
    // Three direct calls and one status call came before this, yet the file holds a single line.
    // This also holds for the cases without a version, so a failed reading is not tried again
    // either.
    EXPECT_EQ(test_support::read_file(runs), "run\n") << "read once a run";
  }
}

TEST_F(Tools, BundledKubectlVersionOfTheRealKubectl) {
  const fs::path kubectl = "/usr/bin/kubectl";
  // Stops here if the real kubectl is not installed, since the comparison below has nothing to
  // work with.
  ASSERT_TRUE(fs::exists(kubectl)) << "kubectl is a test peer";
  fs::create_directories(dir / "res" / "tools");
  fs::create_symlink(kubectl, dir / "res" / "tools" / "kubectl");
  std::string out;
  // The expected version comes from the same executable, so the test does not depend on which
  // release the machine has.
  if (FILE* p = ::popen("/usr/bin/kubectl version --client -o json", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  const auto expected = json::parse(out)["clientVersion"]["gitVersion"];
  EXPECT_EQ(call("tools_get_bundled_kubectl"),
            (json{{"version", expected}, {"available", true}, {"absentReason", nullptr}}));
}

// An executable script in `dir` named kubectl.
void write_kubectl(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  test_support::write_file(dir / "kubectl", "#!/bin/sh\n" + body);
  fs::permissions(dir / "kubectl", fs::perms::owner_all);
}

// Covers the search order: elements from left to right, with the helper's folder ahead of them
// all.
TEST_F(Tools, PathKubectlIsTheFirstExecutableATerminalFinds) {
  write_kubectl(dir / "a", "echo a\n");
  write_kubectl(dir / "b", "echo b\n");
  test_support::write_file(dir / "plain" / "kubectl", "");  // not executable
  fs::create_directories(dir / "folder" / "kubectl");
  struct Case {
    std::string label;
    std::string path;
    std::optional<fs::path> found;
  };
  // The third path, "::a:" and then b, splits into two empty elements, the relative "a" and the
  // absolute b. The first three are skipped and b's kubectl is found, so the working directory has
  // no influence.
  const std::vector<Case> cases{
      {"first wins", (dir / "a").string() + ":" + (dir / "b").string(), dir / "a" / "kubectl"},
      {"non-executables and folders are passed over",
       (dir / "plain").string() + ":" + (dir / "folder").string() + ":" + (dir / "b").string(), dir / "b" / "kubectl"},
      {"relative and empty elements are skipped", "::a:" + (dir / "b").string(), dir / "b" / "kubectl"},
      {"none", (dir / "plain").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    places.search_path = c.path;
    EXPECT_EQ(find_path_kubectl(places), c.found);
  }
  // the menu helper's folder comes first in a terminal's PATH
  write_kubectl(dir / "res" / "kvelm", "echo helper\n");
  test_support::write_file(dir / "res" / "kvelm" / "kvelm", "");
  fs::permissions(dir / "res" / "kvelm" / "kvelm", fs::perms::owner_all);
  places.search_path = (dir / "a").string();
  EXPECT_EQ(find_path_kubectl(places), dir / "res" / "kvelm" / "kubectl");

  // Removing the resources takes away the helper's folder, so the search falls back to a, and also
  // leaves no bundled kubectl, so its reason can be checked in the same status.
  fs::remove_all(dir / "res");
  auto status = call("tools_status");
  EXPECT_EQ(status["pathKubectl"],
            (json{{"path", (dir / "a" / "kubectl").string()}, {"version", "a"}, {"versionProblem", nullptr}}));
  EXPECT_EQ(status["bundledKubectl"]["absentReason"],
            "This build ships no kubectl: " + (dir / "res" / "tools" / "kubectl").string() + " does not exist.");
}

// The output is treated as arbitrary text: a result holds either a cleaned, shortened text or a
// problem, never both.
TEST_F(Tools, PathKubectlVersionTextIsMadeSafeAndShort) {
  struct Case {
    std::string label;
    std::string body;
    json version;
    json problem;
  };
  const std::vector<Case> cases{
      {"a release", "printf 'Client Version: v1.31.2\\nKustomize Version: v5.4.2\\n'\n",
       "Client Version: v1.31.2\nKustomize Version: v5.4.2", nullptr},
      {"controls and markup", "printf 'v1\\033]52;c;QUJD\\007\\r<b onclick=x>\\302\\233\\377\\tend'\n",
       "v1\\x1B]52;c;QUJD\\x07\\x0D<b onclick=x>\\u{009B}\xEF\xBF\xBD end", nullptr},
      {"many lines", "seq 1 50\n", "1\n2\n3\n4\u2026", nullptr},
      {"endless output", "yes garbage\n", "garbage\ngarbage\ngarbage\ngarbage\u2026", nullptr},
      {"a failure", "echo 'error: unknown flag' >&2\nexit 3\n", nullptr, "It ended with status 3."},
      {"silence", "exit 0\n", nullptr, "It printed nothing."},
      {"a hang", "exec sleep 60\n", nullptr, "It did not answer within 3 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir bin;
    write_kubectl(bin.path(), c.body);
    const auto started = std::chrono::steady_clock::now();
    const auto got = path_kubectl_version(bin / "kubectl");
    // Leaves two seconds beyond the 3 second limit for starting and ending the process, and proves
    // that neither "yes" nor "sleep 60" is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
    EXPECT_EQ(got.text ? json(*got.text) : json(nullptr), c.version);
    EXPECT_EQ(got.problem ? json(*got.problem) : json(nullptr), c.problem);
  }
  // a long single line is cut too
  EXPECT_LE(shown_output(std::string(5000, 'x')).size(), 400U + 3U);
}

// A known tool yields an outcome with an error and a fresh status, while an unknown tool is
// refused before an outcome exists.
TEST_F(Tools, DownloadIsUnavailableAndTouchesNothing) {
  test_support::LogCapture logs{std::string(log_target)};
  auto outcome =
      call("tools_download", {{"tool", "wslKubectl"}, {"onProgress", test_support::Harness::channel_value(7)}});
  EXPECT_EQ(outcome["error"], "kubectl for WSL is not available on this system.");
  EXPECT_EQ(outcome["status"]["bundledKubectl"]["version"], nullptr);
  EXPECT_EQ(outcome["status"]["bundledKubectl"]["available"], false);
  EXPECT_TRUE(harness.channel_messages(7).empty());
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_EQ(logs.count(log::Level::warn, "Downloading kubectl for WSL failed: Unsupported"), 1);
  for (const char* command : {"tools_download", "tools_remove"}) {
    auto refused = call(command, {{"tool", "helm"}, {"onProgress", test_support::Harness::channel_value(8)}});
    // Only the part that names the wrong and the accepted value is searched for, so the text
    // around it may differ between the two commands.
    EXPECT_NE(refused["failed"].get<std::string>().find("unknown variant `helm`, expected `wslKubectl`"),
              std::string::npos)
        << refused;
  }
}

TEST_F(Tools, RemoveDeletesTheToolsFilesAndOnlyThose) {
  const fs::path linux_dir = dir / "data" / "tools" / "linux";
  // Removing what is not there counts as success, so the command can be repeated.
  EXPECT_EQ(call("tools_remove", {{"tool", "wslKubectl"}})["error"], nullptr);  // nothing there

  fs::create_directories(linux_dir);
  // Besides the executable and its record, these are partial files whose middle part is one UUID
  // in four spellings: hyphenated, braced upper case, with a URN prefix, and as 32 bare digits.
  // All must be recognised.
  for (const char* name : {"kubectl", "kubectl.installed.json", "kubectl.0f8fad5b-d9cb-469f-a165-70867728950e.part",
                           "kubectl.{0F8FAD5B-D9CB-469F-A165-70867728950E}.part",
                           "kubectl.URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e.part",
                           "kubectl.0f8fad5bd9cb469fa16570867728950e.part"}) {
    test_support::write_file(linux_dir / name, "x");
  }
  auto outcome = call("tools_remove", {{"tool", "wslKubectl"}});
  EXPECT_EQ(outcome["error"], nullptr);
  EXPECT_EQ(outcome["status"]["wslKubectl"], nullptr);
  // The folder itself goes too once nothing is left in it.
  EXPECT_FALSE(fs::exists(linux_dir));

  // Each of these three entries fails one condition: the first has a fitting name but is a
  // directory, the second has no UUID, and the third belongs to another tool. They survive, and so
  // does the folder, without turning the removal into an error.
  fs::create_directories(linux_dir / "kubectl.1b4e28ba-2fa1-11d2-883f-0016d3cca427.part");
  test_support::write_file(linux_dir / "kubectl.not-a-uuid.part", "x");
  test_support::write_file(linux_dir / "helm.0f8fad5b-d9cb-469f-a165-70867728950e.part", "x");
  EXPECT_EQ(call("tools_remove", {{"tool", "wslKubectl"}})["error"], nullptr);
  EXPECT_TRUE(fs::exists(linux_dir / "kubectl.not-a-uuid.part"));
  EXPECT_TRUE(fs::exists(linux_dir / "helm.0f8fad5b-d9cb-469f-a165-70867728950e.part"));
  EXPECT_TRUE(fs::is_directory(linux_dir / "kubectl.1b4e28ba-2fa1-11d2-883f-0016d3cca427.part"));
}

TEST_F(Tools, RemoveFailuresAreReportedWithAFreshStatus) {
  test_support::LogCapture logs{std::string(log_target)};
  const fs::path linux_dir = dir / "data" / "tools" / "linux";
  fs::create_directories(linux_dir);
  test_support::write_file(linux_dir / "kubectl", "x");
  // Returns the system's error text for this failure, which the log line must carry; the user's
  // message stays general.
  const std::string os_error = test_support::make_unwritable(linux_dir);
  auto outcome = call("tools_remove", {{"tool", "wslKubectl"}});
  EXPECT_EQ(outcome["error"],
            "Could not replace or remove kubectl for WSL. Close WSL terminals that are running it and try again.");
  EXPECT_EQ(outcome["status"]["bundledKubectl"]["available"], false);
  EXPECT_EQ(logs.count(log::Level::warn, "Removing kubectl for WSL failed: " + os_error), 1) << os_error;
  // Root is not stopped by mode bits, so the immutable attribute has to be cleared here, or the
  // temporary directory could not be deleted.
  if (::geteuid() == 0) (void)std::system(("chattr -i '" + linux_dir.string() + "'").c_str());

  // Without a local data folder there is no place to remove from, and that has its own message.
  places.local_data_dir.reset();
  EXPECT_EQ(call("tools_remove", {{"tool", "wslKubectl"}})["error"],
            "Quelmar could not find its local data folder, so nothing was downloaded.");
}

}  // namespace
}  // namespace quelmar::tools
