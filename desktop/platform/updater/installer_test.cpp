// The real installer where it cannot or may not run: the answers must say why.
#include <gtest/gtest.h>

#include <sstream>

#include "base/digest.hpp"
#include "testing/test_support.hpp"
#include "updater/updater.hpp"

namespace quelmar::updater {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Each refusal must come back as an error whose text starts with the reason, before anything is
// written or run. An unknown kind and msi are refused before pkexec is looked up, which is why
// their answer differs from that of deb and rpm although PATH holds no tools in either case.
TEST(SystemInstaller, SaysWhyItCannotInstallHere) {
  // An empty folder as the whole PATH makes the search for pkexec fail even on a machine that has
  // it installed.
  TempDir empty_path;
  ScopedEnv path("PATH", empty_path.path().string());
  ScopedEnv no_app_image("APPIMAGE", std::nullopt);
  auto installer = system_installer();
  struct Case {
    std::optional<PackageKind> kind;
    std::string_view starts_with;
  };
  const Case cases[] = {
      {PackageKind::deb, "Installing the update needs pkexec (PolicyKit), which is not available on this system."},
      {PackageKind::rpm, "Installing the update needs pkexec (PolicyKit), which is not available on this system."},
      {std::nullopt, "This installation cannot install updates itself: its package kind is unknown."},
      {PackageKind::msi, "This installation cannot install updates itself: its package kind is unknown."},
      {PackageKind::app_image, "The running AppImage could not be found"},
  };
  for (const auto& c : cases) {
    // A case without a kind is traced with the number of nsis, a kind the table does not use, so
    // the trace still tells the cases apart.
    SCOPED_TRACE(static_cast<int>(c.kind.value_or(PackageKind::nsis)));
    auto r = installer->install("bytes", c.kind);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the very start, so 0 means "starts
    // with". The rest of the message, the advice on what to do instead, is left open.
    EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << r.error();
  }
}

// The new bytes are staged in a hidden folder beside the image and renamed over it. The mode 0755
// therefore comes from the staged file and not from the old image, and the staging folder is
// already gone when install returns.
TEST(SystemInstaller, ReplacesTheRunningAppImageInPlace) {
  TempDir dir;
  const auto image = dir / "QuelmarIDE.AppImage";
  test_support::write_file(image, "old");
  ScopedEnv app_image("APPIMAGE", image.string());
  ASSERT_TRUE(system_installer()->install("new image", PackageKind::app_image));
  EXPECT_EQ(test_support::read_file(image), "new image");
  EXPECT_EQ(test_support::file_mode(image), 0755u);
  // Listing the whole directory, and not just looking for a known name, also catches a staging
  // folder whose random suffix the test cannot predict.
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<std::filesystem::path>{image}) << "its owner-only staging folder is gone";
}

/// Fakes of pkexec and the package managers on PATH, recording into `record`: pkexec
/// notes its arguments and the modes of the package and its folder, may replace the package
/// (another process swapping it while the password prompt is open), and runs the rest as the
/// privileged step; dpkg and rpm keep a copy of what they were given to install.
class RecordingInstaller {
 public:
  // In the fake pkexec the positions count from 1 after the program's own name: /bin/sh, -c, the
  // script, its name, the kind, then the package file as "$6". Arguments are written with a NUL
  // after each, because the script itself contains newlines. The swap happens before exec, so the
  // privileged step starts with the replaced file already in place.
  explicit RecordingInstaller(int manager_exit = 0) {
    write_tool("pkexec", R"sh(#!/bin/sh
record=")sh" + record().string() +
                             R"sh("
printf '%s\0' "$@" > "$record/pkexec.args"
stat -c %a "$6" > "$record/file.mode"
stat -c %a "$(dirname "$6")" > "$record/dir.mode"
if [ -f "$record/swap" ]; then cat "$record/swap" > "$6"; fi
exec "$@"
)sh");
    // Both managers take the package as their last argument, after options that differ, so the
    // loop simply runs to the end and leaves that argument in `last`. The copy is taken at once
    // because the privileged step removes its folder on exit. `manager_exit` then becomes the exit
    // code of the whole chain.
    const std::string manager = R"sh(#!/bin/sh
record=")sh" + record().string() +
                                R"sh("
for last in "$@"; do :; done
printf '%s\n' "$last" > "$record/installed.path"
cp "$last" "$record/installed"
exit )sh" + std::to_string(manager_exit) +
                                "\n";
    write_tool("dpkg", manager);
    write_tool("rpm", manager);
  }
  [[nodiscard]] std::filesystem::path record() const { return m_dir / "record"; }
  // The fakes come first and so hide real tools of the same name. The system directories stay
  // behind them because the scripts still need stat, cp, mktemp and sha256sum.
  [[nodiscard]] std::string path_variable() const { return (m_dir / "bin").string() + ":/usr/bin:/bin"; }
  // A file that was never written reads as "", which lets a test assert that a tool did not run.
  // One trailing newline is dropped, so "600\n" from stat compares equal to "600".
  [[nodiscard]] std::string recorded(std::string_view name) const {
    std::error_code ec;
    if (!std::filesystem::exists(record() / name, ec)) return "";
    auto text = test_support::read_file(record() / name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  /// Argument `n` of pkexec (0 is the program it runs).
  [[nodiscard]] std::string argument(std::size_t n) const {
    // Splitting at NUL keeps the multi-line script as one argument. An index past the end gives
    // "".
    std::istringstream lines(recorded("pkexec.args"));
    std::string line;
    for (std::size_t i = 0; std::getline(lines, line, '\0'); ++i) {
      if (i == n) return line;
    }
    return "";
  }

 private:
  void write_tool(const std::string& name, const std::string& script) {
    std::filesystem::create_directories(m_dir / "bin");
    std::filesystem::create_directories(record());
    test_support::write_file(m_dir / "bin" / name, script);
    std::filesystem::permissions(m_dir / "bin" / name, std::filesystem::perms::owner_all);
  }
  // Must stay declared before `m_dir`, whose initializer reads its path.
  TempDir m_temp;
  std::filesystem::path m_dir = m_temp.path();
};

// Follows one package through the whole chain: the user's private file, the digest handed to the
// privileged step, that step's own copy, and the removal of both folders. The two kinds take
// different commands in the script, so each runs with fresh tools.
TEST(SystemInstaller, InstallsARootSideCopyThatMatchesTheVerifiedBytes) {
  for (const auto kind : {PackageKind::deb, PackageKind::rpm}) {
    SCOPED_TRACE(kind == PackageKind::deb ? "deb" : "rpm");
    RecordingInstaller tools;
    TempDir temp;
    ScopedEnv path("PATH", tools.path_variable());
    // Both the user's folder and the one that mktemp makes follow TMPDIR, so everything temporary
    // lands in this directory.
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const std::string package = "the verified package";
    ASSERT_TRUE(system_installer()->install(package, kind));

    EXPECT_EQ(tools.argument(0), "/bin/sh") << "pkexec runs the privileged step, not the manager on the user's file";
    // Position 5 counted from 0 is the same argument that the fake pkexec calls "$6".
    const std::string user_file = tools.argument(5);
    EXPECT_EQ(user_file.rfind(temp.path().string() + "/", 0), 0u) << user_file;
    EXPECT_EQ(tools.recorded("file.mode"), "600");
    EXPECT_EQ(tools.recorded("dir.mode"), "700");
    // The expected digest is worked out from the bytes in memory, so a digest taken from some
    // other content would not match.
    EXPECT_EQ(tools.argument(6), digest::sha256_hex(package));
    EXPECT_EQ(tools.recorded("installed"), package);
    const std::filesystem::path installed(tools.recorded("installed.path"));
    EXPECT_NE(installed.parent_path(), std::filesystem::path(user_file).parent_path())
        << "the manager installs the privileged step's own copy";
    EXPECT_FALSE(std::filesystem::exists(installed.parent_path())) << "the copy's folder is removed";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(user_file).parent_path())) << "and the user's";
  }
}

// The swap file makes the fake pkexec overwrite the package after install has written it. The
// privileged step copies the planted bytes, finds another SHA-256 and leaves with 97, which
// install turns into its own message.
TEST(SystemInstaller, APackageSwappedAfterVerificationIsNotInstalled) {
  RecordingInstaller tools;
  TempDir temp;
  ScopedEnv path("PATH", tools.path_variable());
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  test_support::write_file(tools.record() / "swap", "a package someone else planted\n");
  auto installed = system_installer()->install("the verified package\n", PackageKind::deb);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), texts::package_changed);
  EXPECT_EQ(tools.recorded("installed.path"), "") << "the package manager never ran";
  // Covers two cleanups: the shell trap removes the privileged copy even on the early exit, and
  // install's own folder goes when the call returns.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "nothing is left behind";
}

// The manager's code 2 ends the script through `set -e`, passes through the fake pkexec and must
// appear unchanged in the message. It must not be confused with 97, which is kept for a changed
// package.
TEST(SystemInstaller, APackageManagerFailureIsReported) {
  RecordingInstaller tools(2);
  TempDir temp;
  ScopedEnv path("PATH", tools.path_variable());
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  auto installed = system_installer()->install("bytes", PackageKind::deb);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The package installer failed (exit code 2). The application was not changed.");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// No marker file means the kind is unknown, which is not an error. The trailing newline in the
// marker must not prevent the match.
TEST(PackageKindMarker, ReadFromTheResourceDirectory) {
  TempDir dir;
  EXPECT_EQ(detect_package_kind(dir.path().string()), std::nullopt);
  test_support::write_file(dir / "package-kind", "rpm\n");
  EXPECT_EQ(detect_package_kind(dir.path().string()), PackageKind::rpm);
}

}  // namespace
}  // namespace quelmar::updater
