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

class Tools : public ::testing::Test {
 protected:
  Tools() {
    (void)registry.add_all(commands([this] { return places; }));
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto answer = harness.invoke(command, args.dump());
    return answer.ok ? json::parse(answer.json) : json{{"failed", answer.json}};
  }

  test_support::TempDir dir;
  Places places{dir / "res", dir / "data"};
  dispatcher::Registry registry;
  dispatcher::Harness harness{registry};
};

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
         fs::permissions(d / "kubectl", fs::perms::others_exec);
       },
       true},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "kubectl"); }, false},
      {"a link to an executable",
       [](const fs::path& d) {
         test_support::write_file(d / "real", "");
         fs::permissions(d / "real", fs::perms::owner_all);
         fs::create_symlink(d / "real", d / "kubectl");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "res");
    fs::create_directories(dir / "res" / "tools");
    c.make(dir / "res" / "tools");
    // none of these answers `kubectl version`, so no version is known
    const json expected = {{"version", nullptr}, {"available", c.available}};
    EXPECT_EQ(call("tools_get_bundled_kubectl"), expected);
    EXPECT_EQ(call("tools_status"), (json{{"bundledKubectl", expected}, {"wslKubectl", nullptr}}));
    EXPECT_EQ(find_bundled_kubectl_dir(places.resource_dir).has_value(), c.available);
    if (c.available) {
      EXPECT_EQ(*find_bundled_kubectl_dir(places.resource_dir), dir / "res" / "tools");
    }
  }
  EXPECT_EQ(call("tools_wsl_kubectl_check", {{"startStopped", true}}), json::array());
  EXPECT_EQ(call("tools_wsl_kubectl_check", {{"startStopped", false}}), json::array());
}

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
    test_support::TempDir res;
    fs::create_directories(res / "tools");
    const fs::path runs = res / "runs";
    test_support::write_file(res / "tools" / "kubectl", "#!/bin/sh\necho run >> '" + runs.string() +
                                                            "'\ncat <<'EOF'\n" + c.output + "\nEOF\nexit " +
                                                            std::to_string(c.exit_code) + "\n");
    fs::permissions(res / "tools" / "kubectl", fs::perms::owner_all);
    places.resource_dir = res.path();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(call("tools_get_bundled_kubectl"), (json{{"version", c.version}, {"available", true}}));
    EXPECT_EQ(call("tools_status")["bundledKubectl"]["version"], c.version);
    EXPECT_EQ(test_support::read_file(runs), "run\n") << "read once a run";
  }
}

TEST_F(Tools, BundledKubectlVersionOfTheRealKubectl) {
  const fs::path kubectl = "/usr/bin/kubectl";
  ASSERT_TRUE(fs::exists(kubectl)) << "kubectl is a test peer";
  fs::create_directories(dir / "res" / "tools");
  fs::create_symlink(kubectl, dir / "res" / "tools" / "kubectl");
  std::string out;
  if (FILE* p = ::popen("/usr/bin/kubectl version --client -o json", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  const auto expected = json::parse(out)["clientVersion"]["gitVersion"];
  EXPECT_EQ(call("tools_get_bundled_kubectl"), (json{{"version", expected}, {"available", true}}));
}

TEST_F(Tools, DownloadIsUnavailableAndTouchesNothing) {
  test_support::LogCapture logs{std::string(log_target)};
  auto outcome =
      call("tools_download", {{"tool", "wslKubectl"}, {"onProgress", dispatcher::Harness::channel_value(7)}});
  EXPECT_EQ(outcome["error"], "kubectl for WSL is not available on this system.");
  EXPECT_EQ(outcome["status"]["bundledKubectl"], (json{{"version", nullptr}, {"available", false}}));
  EXPECT_TRUE(harness.channel_messages(7).empty());
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_EQ(logs.count(log::Level::warn, "Downloading kubectl for WSL failed: Unsupported"), 1);
  for (const char* command : {"tools_download", "tools_remove"}) {
    auto refused = call(command, {{"tool", "helm"}, {"onProgress", dispatcher::Harness::channel_value(8)}});
    EXPECT_NE(refused["failed"].get<std::string>().find("unknown variant `helm`, expected `wslKubectl`"),
              std::string::npos)
        << refused;
  }
}

TEST_F(Tools, RemoveDeletesTheToolsFilesAndOnlyThose) {
  const fs::path linux_dir = dir / "data" / "tools" / "linux";
  EXPECT_EQ(call("tools_remove", {{"tool", "wslKubectl"}})["error"], nullptr);  // nothing there

  fs::create_directories(linux_dir);
  for (const char* name : {"kubectl", "kubectl.installed.json", "kubectl.0f8fad5b-d9cb-469f-a165-70867728950e.part",
                           "kubectl.{0F8FAD5B-D9CB-469F-A165-70867728950E}.part",
                           "kubectl.URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e.part",
                           "kubectl.0f8fad5bd9cb469fa16570867728950e.part"}) {
    test_support::write_file(linux_dir / name, "x");
  }
  auto outcome = call("tools_remove", {{"tool", "wslKubectl"}});
  EXPECT_EQ(outcome["error"], nullptr);
  EXPECT_EQ(outcome["status"]["wslKubectl"], nullptr);
  EXPECT_FALSE(fs::exists(linux_dir));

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
  const std::string os_error = test_support::make_unwritable(linux_dir);
  auto outcome = call("tools_remove", {{"tool", "wslKubectl"}});
  EXPECT_EQ(outcome["error"],
            "Could not replace or remove kubectl for WSL. Close WSL terminals that are running it and try again.");
  EXPECT_EQ(outcome["status"]["bundledKubectl"]["available"], false);
  EXPECT_EQ(logs.count(log::Level::warn, "Removing kubectl for WSL failed: " + os_error), 1) << os_error;
  if (::geteuid() == 0) (void)std::system(("chattr -i '" + linux_dir.string() + "'").c_str());

  places.local_data_dir.reset();
  EXPECT_EQ(call("tools_remove", {{"tool", "wslKubectl"}})["error"],
            "Quelmar could not find its local data folder, so nothing was downloaded.");
}

}  // namespace
}  // namespace quelmar::tools
