// The real installer where it cannot or may not run: the answers must say why.
#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "updater/updater.hpp"

namespace quelmar::updater {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(SystemInstaller, SaysWhyItCannotInstallHere) {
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
    SCOPED_TRACE(static_cast<int>(c.kind.value_or(PackageKind::nsis)));
    auto r = installer->install("bytes", c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << r.error();
  }
}

TEST(SystemInstaller, ReplacesTheRunningAppImageInPlace) {
  TempDir dir;
  const auto image = dir / "QuelmarIDE.AppImage";
  test_support::write_file(image, "old");
  ScopedEnv app_image("APPIMAGE", image.string());
  ASSERT_TRUE(system_installer()->install("new image", PackageKind::app_image));
  EXPECT_EQ(test_support::read_file(image), "new image");
  EXPECT_EQ(test_support::file_mode(image), 0755u);
  EXPECT_FALSE(std::filesystem::exists(image.string() + ".update"));
}

TEST(PackageKindMarker, ReadFromTheResourceDirectory) {
  TempDir dir;
  EXPECT_EQ(detect_package_kind(dir.path().string()), std::nullopt);
  test_support::write_file(dir / "package-kind", "rpm\n");
  EXPECT_EQ(detect_package_kind(dir.path().string()), PackageKind::rpm);
}

}  // namespace
}  // namespace quelmar::updater
