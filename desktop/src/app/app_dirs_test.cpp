#include "app/app_dirs.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quelmar::app_dirs {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : m_name(name) {
    if (const char* v = std::getenv(name)) m_saved = v;
  }
  ~EnvGuard() {
    if (m_saved) ::setenv(m_name, m_saved->c_str(), 1); else ::unsetenv(m_name);
  }
  void set(const char* value) {
    if (value) ::setenv(m_name, value, 1); else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_saved;
};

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
  EnvGuard home("HOME"), data_home("XDG_DATA_HOME"), config_home("XDG_CONFIG_HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    home.set(c.home);
    data_home.set(c.data_home);
    config_home.set(c.config_home);
    EXPECT_EQ(local_data_dir().value(), c.data);
    EXPECT_EQ(config_dir().value(), c.config);
    EXPECT_EQ(log_dir().value(), std::filesystem::path(c.data) / "logs");
  }
}

TEST(AppDirs, ResourcesSitBesideTheExecutable) {
  const auto dir = resource_dir().value();
  EXPECT_EQ(dir.filename(), "quelmar-ide");
  EXPECT_EQ(dir.parent_path().filename(), "lib");
}

}  // namespace
}  // namespace quelmar::app_dirs
