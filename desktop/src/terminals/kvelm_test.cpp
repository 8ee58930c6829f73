/*
 * Drives the kvelm commands through the dispatcher harness on a real temporary directory, and
 * checks both their JSON answers and what is left on disk. The fixture hands the commands a
 * callback that builds Places from two of its fields, so a test can swap the data or resource
 * folder and the next call works with the new one. The cases cover replacing the state file by way
 * of a temporary and a rename, the permissions that result, failures at each step, and the lookup
 * of the helper's folder.
 */
#include "terminals/kvelm.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/command_harness.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kvelm {
namespace {

namespace fs = std::filesystem;

// Member order matters: data and resources are built from dir, and harness from registry, so each
// must be declared after what it uses.
class PanelState : public ::testing::Test {
 protected:
  // The callback captures the fixture rather than the two paths, so a later assignment to data or
  // resources reaches the commands.
  PanelState() {
    (void)registry.add_all(commands([this] { return Places{data, resources}; }));
  }
  dispatcher::Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return harness.invoke(command, args.dump());
  }

  test_support::TempDir dir;
  // A Result, so that a test can put an error here in place of a folder. The folder itself is not
  // created by the fixture.
  Result<fs::path> data = dir / "data" / "io.quelmar.ide";
  std::optional<fs::path> resources = dir / "res";
  dispatcher::Registry registry;
  test_support::Harness harness{registry};
};

TEST_F(PanelState, PathFirstThenWritesReplaceTheFileWhole) {
  // Answers are JSON text, so the expected path is dumped too and gets the same quotes and
  // escapes.
  EXPECT_EQ(call("get_kvelm_state_file_path").json, nlohmann::json((*data / "kvelm-panels.json").string()).dump());
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_FALSE(fs::exists(*data / "kvelm-panels.json"));

  // A stale temporary must not block the write, and none may be left once both writes are done.
  test_support::write_file(*data / "kvelm-panels.tmp", "left over from a failed write, longer than the next");
  EXPECT_EQ(call("kvelm_write_panel_state", {{"json", R"({"panels":[1]})"}}).json, "null");
  // The text is stored as given: content that is not JSON is accepted too.
  EXPECT_EQ(call("kvelm_write_panel_state", {{"json", "not json at all"}}).json, "null");
  EXPECT_EQ(test_support::read_file(*data / "kvelm-panels.json"), "not json at all");
  EXPECT_FALSE(fs::exists(*data / "kvelm-panels.tmp"));
}

// The file names the user's contexts and panels: owner-only, in an owner-only folder, also
// when an older version left both wider.
TEST_F(PanelState, FileAndFolderAreOwnerOnly) {
  // status() follows links, and the mask keeps only the nine read, write and execute bits, so
  // special bits do not disturb the comparison.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_EQ(call("kvelm_write_panel_state", {{"json", "{}"}}).json, "null");
  EXPECT_EQ(mode(*data), fs::perms::owner_all);
  EXPECT_EQ(mode(*data / "kvelm-panels.json"), rw);

  // Both the folder and a stale temporary start out too wide. If the temporary's 0644 survived the
  // rename, the state file would end up with it.
  fs::permissions(*data, fs::perms(0755));
  test_support::write_file(*data / "kvelm-panels.tmp", "left over");
  fs::permissions(*data / "kvelm-panels.tmp", fs::perms(0644));
  ASSERT_EQ(call("kvelm_write_panel_state", {{"json", "{\"panels\":[]}"}}).json, "null");
  EXPECT_EQ(mode(*data), fs::perms::owner_all);
  EXPECT_EQ(mode(*data / "kvelm-panels.json"), rw);

  // A link to the folder kept elsewhere is followed, not refused.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(elsewhere, dir / "linked" / "io.quelmar.ide");
  data = dir / "linked" / "io.quelmar.ide";
  ASSERT_EQ(call("kvelm_write_panel_state", {{"json", "{}"}}).json, "null");
  EXPECT_EQ(mode(elsewhere / "kvelm-panels.json"), rw);
}

TEST_F(PanelState, FailuresKeepThePreviousFile) {
  ASSERT_EQ(call("kvelm_write_panel_state", {{"json", "first"}}).json, "null");
  // A directory where the temporary goes: the write fails, the file stays.
  fs::create_directory(*data / "kvelm-panels.tmp");
  // Opening a directory for writing gives EISDIR, error 21 on Linux.
  auto failed = call("kvelm_write_panel_state", {{"json", "second"}});
  EXPECT_EQ(failed.json, R"x("Failed to write kvelm state: Is a directory (os error 21)")x");
  EXPECT_EQ(test_support::read_file(*data / "kvelm-panels.json"), "first");
  fs::remove(*data / "kvelm-panels.tmp");
  // The target a directory that is not empty: the rename fails and the temporary goes.
  fs::remove(*data / "kvelm-panels.json");
  // The old file had to go first so that a directory can take its name; a regular file cannot be
  // renamed over a directory.
  fs::create_directories(*data / "kvelm-panels.json" / "inside");
  failed = call("kvelm_write_panel_state", {{"json", "third"}});
  EXPECT_EQ(failed.json, R"x("Failed to swap kvelm state into place: Is a directory (os error 21)")x");
  EXPECT_FALSE(fs::exists(*data / "kvelm-panels.tmp"));

  // With no data folder to work in, both commands answer the same prefixed error.
  data = fail(QuelmarError::other("no home"));
  EXPECT_EQ(call("get_kvelm_state_file_path").json, R"("Failed to get app local data dir: no home")");
  EXPECT_EQ(call("kvelm_write_panel_state", {{"json", "x"}}).json, R"("Failed to get app local data dir: no home")");
  // A regular file as the parent makes creating the folder fail with ENOTDIR, error 20.
  test_support::write_file(dir / "file", "");
  data = dir / "file" / "sub";
  EXPECT_EQ(call("get_kvelm_state_file_path").json,
            R"x("Failed to create app data dir: Not a directory (os error 20)")x");
}

TEST_F(PanelState, HelperDirectoryNeedsAnExecutableRegularFile) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    bool found;
  };
  const std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, false},
      {"not executable", [](const fs::path& d) { test_support::write_file(d / "kvelm", ""); }, false},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "kvelm"); }, false},
      {"others may run it",
       [](const fs::path& d) {
         // Replaces the whole mode, leaving 0001: the execute bit for others is enough on its own.
         test_support::write_file(d / "kvelm", "");
         fs::permissions(d / "kvelm", fs::perms::others_exec);
       },
       true},
      {"a link to an executable",
       [](const fs::path& d) {
         test_support::write_file(d / "real", "");
         fs::permissions(d / "real", fs::perms::owner_all);
         fs::create_symlink(d / "real", d / "kvelm");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Start from an empty folder, or the entry made by the previous case would decide this one.
    fs::remove_all(*resources);
    fs::create_directories(*resources / "kvelm");
    c.make(*resources / "kvelm");
    EXPECT_EQ(call("get_kvelm_bin_dir").json,
              c.found ? nlohmann::json((*resources / "kvelm").string()).dump() : "null");
  }
  resources.reset();
  EXPECT_EQ(call("get_kvelm_bin_dir").json, "null");
}

}  // namespace
}  // namespace quelmar::kvelm
