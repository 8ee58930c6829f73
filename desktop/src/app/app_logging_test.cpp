/*
 * Runs the real logging set-up in a temporary folder, writes records and reads the files back to
 * see where each one went. Sinks, caps and the level belong to the whole process, so the fixture
 * sets them up before each test and removes the sinks and caps after it. The tests flush before
 * they read.
 */
#include "app/app_logging.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "testing/test_support.hpp"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_temp / "logs";
    setup_logging(m_dir);
    // setup_logging leaves the level at Debug; Info is the normal state outside debug mode, which
    // most cases here assume.
    log::set_max_level(log::Level::info);
  }
  void TearDown() override {
    // The sinks must go while the temporary folder still exists, since m_temp is destroyed only
    // after this.
    log::remove_all_sinks();
    log::clear_source_caps();
  }
  test_support::TempDir m_temp;
  fs::path m_dir;
};

TEST(IsAppLog, PlainPrefixTest) {
  EXPECT_TRUE(is_app_log("quelmar_ide_lib"));
  EXPECT_TRUE(is_app_log("quelmar_ide_lib::settings"));
  EXPECT_TRUE(is_app_log("quelmar_ide_libx"));
  EXPECT_FALSE(is_app_log("quelmar_ide"));
  EXPECT_FALSE(is_app_log("kube"));
  EXPECT_FALSE(is_app_log(""));
}

TEST_F(Logging, RecordsReachTheRightFile) {
  struct Case {
    std::string_view target;
    log::Level level;
    const char* message;
    bool in_main;
    bool in_libraries;
  };
  namespace t = log::targets;
  // Each row passes through the global level, the source's cap and the file filter. A kube_client
  // warning reaches libraries.log, while a windowing warning stops at its cap of Error.
  const Case cases[] = {
      {"quelmar_ide_lib::settings", log::Level::info, "app-info", true, false},
      {"quelmar_ide_lib::settings", log::Level::debug, "app-debug-off", false, false},
      {"quelmar_ide_libx", log::Level::warn, "app-prefix-warn", true, false},
      {t::kube_client, log::Level::warn, "kube-warn", false, true},
      {t::kube_client, log::Level::info, "kube-info", false, false},
      {t::windowing, log::Level::warn, "window-warn", false, false},
      {t::windowing, log::Level::error, "window-error", false, true},
      {"ssh::keys::agent", log::Level::info, "ssh-keys-info", false, false},
      {t::ssh, log::Level::error, "ssh-error", false, true},
      {"quelmar_ide", log::Level::error, "not-ours", false, true},
  };
  for (const auto& c : cases) log::write(c.target, c.level, c.message);
  // Without this, records that are still buffered could be missing from the files read below.
  log::flush();
  const auto main_log = read_all(m_dir / "main.log");
  const auto libraries_log = read_all(m_dir / "libraries.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The bracket before and the newline after make this match a complete message, not a part of a
    // longer one.
    EXPECT_EQ(main_log.find(std::string("] ") + c.message + "\n") != std::string::npos, c.in_main);
    EXPECT_EQ(libraries_log.find(std::string("] ") + c.message + "\n") != std::string::npos, c.in_libraries);
  }
  // [date][time][target][LEVEL] message
  EXPECT_NE(main_log.find("][quelmar_ide_lib::settings][INFO] app-info"), std::string::npos);
}

TEST_F(Logging, DebugModeLetsDebugRecordsThrough) {
  log::set_max_level(log::Level::debug);
  log::debug("quelmar_ide_lib::kubernetes", "probe {}", 1);
  // Held back twice: by the source's cap of Info and by the Warn threshold of libraries.log.
  log::debug(log::targets::kube_client, "kube-debug");
  log::flush();
  EXPECT_NE(read_all(m_dir / "main.log").find("probe 1"), std::string::npos);
  EXPECT_EQ(read_all(m_dir / "libraries.log").find("kube-debug"), std::string::npos);
}

TEST_F(Logging, MainRotatesKeepingThreeAllOwnerOnly) {
  const std::string line(1000, 'x');
  // 2600 lines of more than 1000 bytes exceed 2,600,000 bytes, while four files of 500,000 hold
  // 2,000,000, so the oldest records must have been dropped.
  for (int i = 0; i < 2600; ++i) log::write("quelmar_ide_lib", log::Level::info, line);
  log::flush();
  int files = 0;
  for (const auto& e : fs::directory_iterator(m_dir)) {
    const auto name = e.path().filename().string();
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    if (name.rfind("main", 0) == 0) {
      ++files;
      EXPECT_LE(fs::file_size(e.path()), log_file_max_bytes) << name;
    }
    // They name the user's contexts and clusters: no one else reads them, rotated or not.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(files, 4);  // main.log and three rotated ones
  // A folder also needs the execute bit, or its owner could not enter it.
  EXPECT_EQ(fs::status(m_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace quelmar
