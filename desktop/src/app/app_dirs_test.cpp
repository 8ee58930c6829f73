/*
 * Checks the folder functions by setting the environment for each case and comparing whole paths,
 * and checks the resource folder by its last components.
 */
#include "app/app_dirs.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace quelmar::app_dirs {
namespace {

TEST(AppDirs, FollowTheXdgVariables) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* config_home;
    const char* data;
    const char* config;
  };
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.local/share/io.quelmar.ide", "/home/u/.config/io.quelmar.ide"},
      {"/home/u", "/xdg/data", "/xdg/config", "/xdg/data/io.quelmar.ide", "/xdg/config/io.quelmar.ide"},
      // Relative values are not valid XDG directories and fall back to the defaults.
      {"/home/u", "rel/data", "", "/home/u/.local/share/io.quelmar.ide", "/home/u/.config/io.quelmar.ide"},
  };
  // A null entry becomes an empty optional, which keeps a variable that is not set apart from one
  // set to "".
  auto value = [](const char* v) { return v != nullptr ? std::optional<std::string>(v) : std::nullopt; };
  // Declared outside the loop: each emplace destroys the guard of the previous case before it
  // makes the next one.
  std::optional<test_support::ScopedEnv> home, data_home, config_home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    home.emplace("HOME", value(c.home));
    data_home.emplace("XDG_DATA_HOME", value(c.data_home));
    config_home.emplace("XDG_CONFIG_HOME", value(c.config_home));
    EXPECT_EQ(local_data_dir().value(), c.data);
    EXPECT_EQ(config_dir().value(), c.config);
    EXPECT_EQ(log_dir().value(), std::filesystem::path(c.data) / "logs");
  }
}

TEST(AppDirs, ResourcesSitBesideTheExecutable) {
  const auto dir = resource_dir().value();
  // The leading part depends on where the test executable lies, so only the last two components
  // can be fixed here.
  EXPECT_EQ(dir.filename(), "quelmar-ide");
  EXPECT_EQ(dir.parent_path().filename(), "lib");
}

}  // namespace
}  // namespace quelmar::app_dirs
