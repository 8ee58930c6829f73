/*
 * Exercises the editor's back end on real files in a temporary folder, at two levels. One fixture
 * calls the file functions directly, for conflicts, backups, links, line endings, failures and
 * special files. The other sends JSON through the registered commands, with settings, an active
 * path and environment variables prepared, so that argument parsing and the choice of allowed
 * paths take part too. Many expectations compare whole error texts or JSON dumps, so a change of
 * wording or key order in the code has to be made here as well.
 */
#include "kubeconfig/kubeconfig_editor.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "base/unique_fd.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/kubernetes.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"
#include "testing/idle_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kubeconfig_editor {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::file_mode;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The YAML comment in the last line would be lost if a save parsed and rewrote the document
// instead of keeping its bytes.
constexpr std::string_view sample = "apiVersion: v1\nkind: Config\n# kept\n";

// The overload with an error code makes a missing folder give an empty list instead of throwing.
// Directory order is unspecified, hence the sort.
std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class EditorFiles : public ::testing::Test {
 protected:
  // Has to stay ahead of m_backups, whose initialiser uses it; members are initialised in the
  // order of declaration.
  TempDir m_dir;
  // Just a path at first: the folder appears when a save makes a backup or a test creates it.
  fs::path m_backups = m_dir / "data/kubeconfig-backups";
  std::string config() const { return (m_dir / "config").string(); }
};

// Pairs the state of the file with the expected hash. A missing file counts as an empty hash, so
// the hash of a deleted file conflicts, an empty one matches, and no hash at all skips the check.
TEST_F(EditorFiles, ConflictCheckAgainstTheDisk) {
  struct Case {
    const char* name;
    bool file_exists;
    std::optional<std::string> expected;  // "disk" stands for the hash of what is on disk
    bool writes;
  };
  const std::string disk_hash = sha256_hex(sample);
  const Case cases[] = {
      {"expected hash equals the disk", true, disk_hash, true},
      {"expected hash differs", true, sha256_hex("other"), false},
      {"hash compared case-sensitively", true,
       [&] {
         // The same digest in upper case is still a conflict, because the hashes are compared as
         // text.
         std::string upper = disk_hash;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       false},
      {"no expected hash", true, std::nullopt, true},
      {"file deleted since reading", false, disk_hash, false},
      {"missing file, no expected hash", false, std::nullopt, true},
      {"missing file, expected empty", false, std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left "new" on disk, so each one starts without a file; removing a
    // missing file is no error.
    fs::remove(config());
    if (c.file_exists) write_file(config(), std::string(sample));
    auto r = write_with_conflict_check(config(), "new", c.expected, false, m_backups, false);
    ASSERT_TRUE(r) << r.error().message();
    if (c.writes) {
      EXPECT_EQ(r->outcome, KubeconfigEditorWriteResult::Outcome::written);
      EXPECT_EQ(r->sha256, sha256_hex("new"));
      EXPECT_EQ(read_file(config()), "new");
      // The dump of ordered JSON follows insertion order, so this fixes the key order along with
      // the values.
      EXPECT_EQ(to_json(*r).dump(),
                R"({"outcome":"written","sha256":")" + sha256_hex("new") + R"(","backupPath":null})");
    } else {
      EXPECT_EQ(r->outcome, KubeconfigEditorWriteResult::Outcome::conflict);
      const std::string disk = c.file_exists ? disk_hash : "";
      EXPECT_EQ(to_json(*r).dump(), R"({"outcome":"conflict","diskSha256":")" + disk + R"("})");
      // A conflict must neither create a missing file nor touch an existing one.
      EXPECT_EQ(fs::exists(config()), c.file_exists);
      if (c.file_exists) {
        EXPECT_EQ(read_file(config()), sample);
      }
    }
  }
  EXPECT_FALSE(fs::exists(m_backups)) << "no backup was asked for";
}

// Seven saves in a row must leave the five newest backups of this file, and leave alone the backup
// of another file and a stray name with the same prefix.
TEST_F(EditorFiles, BackupsAreNamedPerFileAndPrunedToFive) {
  write_file(config(), "v0");
  ::chmod(config().c_str(), 0640);
  const std::string prefix = backup_file_prefix(config());
  EXPECT_EQ(prefix, "config-" + sha256_hex(config()).substr(0, 8) + "-");

  // The same name in another folder: its own prefix, never pruned by this file's saves.
  fs::create_directories(m_dir / "other");
  const std::string other = (m_dir / "other/config").string();
  write_file(other, "other");
  // Both files have the stem "config", so the difference comes from the hash of the full path.
  ASSERT_NE(backup_file_prefix(other), prefix);
  // This save also creates the backup folder into which the stray file is written next.
  ASSERT_TRUE(write_with_conflict_check(other, "o2", std::nullopt, false, m_backups, true));
  // A stray file with the prefix whose stamp is no number is not a backup.
  write_file(m_backups / (prefix + "x1.yaml"), "");

  std::vector<std::uint64_t> stamps;
  for (int i = 1; i <= 7; ++i) {
    const auto r = write_with_conflict_check(config(), "v" + std::to_string(i), std::nullopt, false, m_backups, true);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->backup_path);
    const std::string name = fs::path(*r->backup_path).filename().string();
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".yaml")) << name;
    // stoull stops at the first character that is not a digit, so the suffix after the stamp does
    // no harm.
    stamps.push_back(std::stoull(name.substr(prefix.size())));
    // Save i stores what save i - 1 wrote: the first backup holds "v0" and the seventh "v6".
    EXPECT_EQ(read_file(*r->backup_path), "v" + std::to_string(i - 1));
    EXPECT_EQ(file_mode(*r->backup_path), 0600u) << "owner bits of the kubeconfig";
  }
  // The loop usually runs within one second, so rising stamps depend on write_backup going past
  // the highest stamp in the folder, not on the clock.
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << "saves in one second";

  const auto names = backups_in(m_backups);
  std::vector<std::string> mine;
  for (const auto& n : names) {
    if (n.starts_with(prefix) && n != prefix + "x1.yaml") mine.push_back(n);
  }
  ASSERT_EQ(mine.size(), 5u);
  // Names come sorted as text, which matches numeric order while the stamps have the same number
  // of digits. Seven backups less the two oldest leave stamps[2] in front.
  EXPECT_EQ(mine.front(), prefix + std::to_string(stamps[2]) + ".yaml") << "the two oldest were pruned";
  EXPECT_NE(std::find(names.begin(), names.end(), prefix + "x1.yaml"), names.end());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return n.starts_with(backup_file_prefix(other)); }),
            1);
  EXPECT_EQ(file_mode(m_backups), 0700u);
}

TEST_F(EditorFiles, BackupPrefixStems) {
  struct Case {
    const char* path;
    const char* stem;
  };
  // The cases cover an inner dot, a leading dot, a name with nothing left to keep, a letter
  // outside ASCII next to a blank, a trailing slash, a path without a folder and an invalid byte.
  const Case cases[] = {
      {"/k/config", "config"},
      {"/k/dev.yaml", "dev"},
      {"/k/a.b.yaml", "ab"},
      {"/k/.kubeconfig", "kubeconfig"},
      {"/k/!!!.yaml", "config"},
      {"/k/caf\xC3\xA9 x.yml", "caf\xC3\xA9x"},
      {"/k/", "k"},
      {"relative", "relative"},
      {"/k/bad\xFF.yaml", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The hash covers the path exactly as given, with its extension and any trailing slash, while
    // the stem is reduced.
    EXPECT_EQ(backup_file_prefix(c.path), std::string(c.stem) + "-" + sha256_hex(c.path).substr(0, 8) + "-");
  }
}

TEST_F(EditorFiles, BackupDirectoryIsSecuredOrRefused) {
  write_file(config(), "v0");
  fs::create_directories(m_backups);
  ::chmod(m_backups.c_str(), 0755);
  // Does not carry the kubeconfig's prefix: modes are narrowed for the regular files of the folder
  // whatever their name, whereas pruning goes by prefix.
  write_file(m_backups / "loose.yaml", "x");
  ::chmod((m_backups / "loose.yaml").c_str(), 04755);
  ASSERT_TRUE(write_with_conflict_check(config(), "v1", std::nullopt, false, m_backups, true));
  EXPECT_EQ(file_mode(m_backups), 0700u);
  // Of 04755 just 0600 is left: the set-user-id bit, the execute bits and the access of others are
  // gone.
  EXPECT_EQ(file_mode(m_backups / "loose.yaml"), 0600u);

  // A link in the backup folder's place is refused, and the kubeconfig is left alone.
  const fs::path linked = m_dir / "linked-backups";
  // The link leads to a real directory that the save above has accepted, so the refusal below is
  // due to the link alone.
  fs::create_directory_symlink(m_backups, linked);
  auto r = write_with_conflict_check(config(), "v2", std::nullopt, false, linked, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to secure backup dir '" + linked.string() + "': backup path is not a real directory");
  // Still the text of the first save, because the backup step comes before the replacement and its
  // failure ends the save.
  EXPECT_EQ(read_file(config()), "v1");
}

TEST_F(EditorFiles, SymlinkedKubeconfigIsWrittenThroughToItsTarget) {
  fs::create_directories(m_dir / "real");
  const fs::path target = m_dir / "real/config";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, config());
  // The expected hash is that of the target's text, since reading follows the link.
  auto r = write_with_conflict_check(config(), "new", sha256_hex("old"), false, m_backups, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(read_file(target), "new");
  // The target had 0644; the replacement keeps the owner's bits and drops the rest.
  EXPECT_EQ(file_mode(target), 0600u);
  ASSERT_TRUE(r->backup_path);
  EXPECT_EQ(read_file(*r->backup_path), "old");
}

TEST_F(EditorFiles, WslTextIsSavedWithLfLineEndings) {
  // The file does not exist yet, so the save creates it. The final CR has no LF after it and must
  // survive the conversion.
  auto r = write_with_conflict_check(config(), "a: 1\r\nb: 2\r\n\r", std::nullopt, true, m_backups, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(config()), "a: 1\nb: 2\n\r");
  // The hash is that of the converted text, which a later read would compute from the disk.
  EXPECT_EQ(r->sha256, sha256_hex("a: 1\nb: 2\n\r"));
}

TEST_F(EditorFiles, WriteFailuresAreDescribed) {
  const fs::path locked = m_dir / "locked";
  fs::create_directories(locked);
  const std::string file = (locked / "config").string();
  write_file(file, "v0");
  // Permission bits do not stop root, so for root the folder is made immutable instead; that needs
  // a file system with this attribute, which the assertion checks.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(std::system(("chattr +i '" + locked.string() + "'").c_str()), 0);
  } else {
    ::chmod(locked.c_str(), 0555);
  }
  // The file itself could be written. What fails is creating the temporary file in its folder, so
  // the message names the folder.
  auto r = write_with_conflict_check(file, "v1", std::nullopt, false, m_backups, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No permission to write in '" + locked.string() +
                                     "'. Quelmar saves a kubeconfig by first creating a temporary file next to the "
                                     "original, which that directory does not allow.");
  EXPECT_EQ(r.error().kind(), QuelmarError::Kind::kubeconfig);

  // Reading in a folder that does not exist reports "not found", which a save takes for a missing
  // file. The error therefore comes from the write step and has its general wording.
  auto missing_dir =
      write_with_conflict_check((m_dir / "gone/config").string(), "x", std::nullopt, false, m_backups, false);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(),
            "Failed to write '" + (m_dir / "gone/config").string() + "': No such file or directory (os error 2)");
}

// A FIFO or a device in a kubeconfig's place must neither block a worker nor be replaced.
TEST_F(EditorFiles, OnlyRegularFilesAreOpened) {
  const fs::path fifo = m_dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs the call on a thread of its own, so that a blocking open shows up as a failure after five
  // seconds instead of hanging the test program.
  auto run = [&](auto fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds{5}) == std::future_status::timeout) {
      // Release the blocked open so that the test can end, then fail.
      UniqueFd both(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
      // Waits while both is still open: as reader and writer in one, it provides the other end
      // that a stuck open is waiting for.
      done.wait();
      ADD_FAILURE() << "blocked on the FIFO";
    }
    return done.get();
  };

  auto read = run([&] { return read_editor_file({fifo.string(), false}); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to read '" + fifo.string() + "': not a regular file but a FIFO");

  // Asks for a backup too, but the first read already refuses the FIFO, so neither backup nor
  // replacement is reached.
  auto write = run([&] { return write_with_conflict_check(fifo.string(), "x", std::nullopt, false, m_backups, true); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(),
            "Failed to read '" + fifo.string() + "' before writing: not a regular file but a FIFO");
  struct stat st {};
  // A replacement would have left a regular file here. lstat examines the entry without opening
  // it, so it cannot block.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in place";

  auto device = run([&] { return read_editor_file({"/dev/null", false}); });
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "Failed to read '/dev/null': not a regular file but a character device");

  // A file above the size limit is refused before it is read, not opened whole in the editor.
  const auto huge = m_dir / "huge.yaml";
  {
    std::ofstream out(huge);
    // With "# " and the newline the file is three bytes over the limit.
    out << "# " << std::string(kube::max_kubeconfig_bytes, 'x') << "\n";
  }
  auto big = run([&] { return read_editor_file({huge.string(), false}); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Failed to read '" + huge.string() + "': the file is larger than 16 MiB, the most a kubeconfig may hold");
}

// The writability probe must not look like a write to the file's watchers (the application's
// own watcher would announce a change, and every open editor would read the file again).
TEST_F(EditorFiles, ReadingLeavesNoWriteNotification) {
  write_file(config(), std::string(sample));
  // Non-blocking, so that reading without pending events returns at once with EAGAIN instead of
  // waiting for one.
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(inotify);
  // Added after the sample is written, so that write is not reported. IN_CLOSE_WRITE fires when a
  // descriptor opened for writing is closed, even if nothing was written through it.
  ASSERT_GE(::inotify_add_watch(inotify.get(), config().c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);
  auto file = read_editor_file({config(), false});
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_writable);
  char buffer[4096];
  EXPECT_EQ(::read(inotify.get(), buffer, sizeof buffer), -1) << "an event was reported";
  EXPECT_EQ(errno, EAGAIN);
}

// ---------------------------------------------------------------------------------------
// The commands

class EditorCommands : public ::testing::Test {
 protected:
  // Makes three files known by three routes: config through KUBECONFIG, custom.yaml through the
  // settings and active.yaml as the active path. The last two are stored with blanks or a newline
  // around them, which the code has to trim.
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    write_file(m_dir / "config", std::string(sample));
    write_file(m_dir / "custom.yaml", "kind: Config\n");
    settings::AppSettings s;
    s.custom_kubeconfig_paths = {" " + custom() + " "};
    ASSERT_TRUE(settings::SettingsManager::set_settings(m_settings, s));
    test_support::idle_value(m_kube.active_path) = " " + (m_dir / "active.yaml").string() + "\n";
    write_file(m_dir / "active.yaml", "kind: Config\n");
    ASSERT_TRUE(m_registry.add_all(commands(m_kube, m_settings)));
    m_harness = std::make_unique<test_support::Harness>(m_registry);
  }
  void TearDown() override { kv_store::reset_registry_for_tests(); }

  std::string config() const { return (m_dir / "config").string(); }
  std::string custom() const { return (m_dir / "custom.yaml").string(); }
  static std::string source(const std::string& path) { return Json{{"type", "native"}, {"path", path}}.dump(); }
  dispatcher::Answer call(const std::string& command, const Json& args) {
    return m_harness->invoke(command, args.dump());
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing. After a failure the error
  // text is still parsed and returned.
  Json ok(const std::string& command, const Json& args) {
    auto a = call(command, args);
    EXPECT_TRUE(a.ok) << a.json;
    return Json::parse(a.json);
  }
  static Json src(const std::string& path) { return Json::parse(source(path)); }

  TempDir m_dir;
  // Puts the application's data directory, and with it the backups, inside the test folder. HOME
  // is redirected below so that the kubeconfig of whoever runs the tests stays out of the allowed
  // list.
  ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
  ScopedEnv m_home{"HOME", (m_dir / "home").string()};
  // Names the same file twice, to show that the allowed list holds it once.
  ScopedEnv m_kubeconfig{"KUBECONFIG", (m_dir / "config").string() + ":" + (m_dir / "config").string()};
  kubernetes::KubeState m_kube;
  settings::SettingsState m_settings;
  dispatcher::Registry m_registry;
  // Declared last and so destroyed first, ahead of the registry and of the states to which the
  // commands hold references.
  std::unique_ptr<test_support::Harness> m_harness;
};

TEST_F(EditorCommands, OnlyKnownFilesOpen) {
  // Fixes the order: files from KUBECONFIG, then custom paths, then the active one. config() comes
  // from both the environment and the custom list, yet appears once.
  EXPECT_EQ(allowed_native_paths({" " + custom() + " ", config()}, " " + (m_dir / "active.yaml").string() + "\n"),
            (std::vector<std::string>{config(), custom(), (m_dir / "active.yaml").string()}));

  struct Case {
    std::string path;
    bool allowed;
  };
  // Blanks around a path are trimmed, but other spellings are not resolved: the one with "/./"
  // leads to the same file as config() and is still refused.
  const Case cases[] = {
      {config(), true},
      {"  " + custom() + "\t", true},
      {(m_dir / "active.yaml").string(), true},
      {config() + "/", false},
      {(m_dir / "." / "config").string(), false},
      {(m_dir / "other.yaml").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call("kubeconfig_editor_read", {{"source", src(c.path)}});
    if (c.allowed) {
      EXPECT_TRUE(a.ok) << a.json;
      continue;
    }
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(Json::parse(a.json), "Path '" + c.path + "' is not a known kubeconfig file");
    // The other two commands must refuse the same paths; a save without this check could create
    // other.yaml.
    auto w = call("kubeconfig_editor_write",
                  {{"source", src(c.path)}, {"content", "x"}, {"expectedSha256", nullptr}, {"createBackup", true}});
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(call("kubeconfig_editor_check_paths", {{"source", src(c.path)}, {"paths", Json::array()}}).ok);
  }

  // The path is an allowed one, so the refusal depends on the source type alone.
  const Json wsl = {{"type", "wsl"}, {"distro", "Ubuntu"}, {"path", config()}};
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"kubeconfig_editor_read", {{"source", wsl}}},
           {"kubeconfig_editor_check_paths", {{"source", wsl}, {"paths", Json::array()}}},
           {"kubeconfig_editor_write",
            {{"source", wsl}, {"content", ""}, {"expectedSha256", nullptr}, {"createBackup", false}}},
       }) {
    SCOPED_TRACE(command);
    auto a = call(command, args);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(Json::parse(a.json), "WSL is not available on this platform");
  }
}

TEST_F(EditorCommands, ReadGivesTheRawHashAndWritability) {
  // The byte FF is not valid UTF-8: the content shows U+FFFD in its place, while the hash must
  // cover the original bytes.
  const std::string raw = "name: caf\xC3\xA9 \xFF\n";
  write_file(config(), raw);
  auto file = ok("kubeconfig_editor_read", {{"source", src(" " + config())}});
  // Json sorts its keys, so this compares values alone; the key order is covered by the to_json
  // call that follows.
  EXPECT_EQ(file.dump(), Json::parse(R"({"content":"name: café \uFFFD\n","path":")" + config() + R"(","sha256":")" +
                                     sha256_hex(raw) + R"(","isWsl":false,"isWritable":true})")
                             .dump());
  EXPECT_EQ(to_json(KubeconfigEditorFile{"c", "p", "s", false, true}).dump(),
            R"({"content":"c","path":"p","sha256":"s","isWsl":false,"isWritable":true})");

  // Starts capturing after the first read, so the single message counted below belongs to the read
  // of the unwritable file.
  test_support::LogCapture log{std::string(log_target)};
  test_support::make_unwritable(config());
  EXPECT_EQ(ok("kubeconfig_editor_read", {{"source", src(config())}})["isWritable"], false);
  EXPECT_EQ(log.count(log::Level::debug, "Kubeconfig editor opened a file it cannot write"), 1);

  // The path stays allowed through the settings after the file is gone, so the answer is a read
  // error and not an unknown path.
  fs::remove(custom());
  auto missing = call("kubeconfig_editor_read", {{"source", src(custom())}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(Json::parse(missing.json), "Failed to read '" + custom() + "': No such file or directory (os error 2)");
}

TEST_F(EditorCommands, PathChecks) {
  fs::create_directories(m_dir / "certs");
  write_file(m_dir / "certs/ca.crt", "");
  fs::create_symlink(m_dir / "nowhere", m_dir / "dangling");
  const Json paths = {
      "certs/ca.crt", " certs/ca.crt ", "certs/missing.crt", (m_dir / "certs/ca.crt").string(), "/nonexistent/x",
      "dangling",     "certs"};
  auto checks = ok("kubeconfig_editor_check_paths", {{"source", src(config())}, {"paths", paths}});
  ASSERT_EQ(checks.size(), paths.size());
  // In order: relative to the kubeconfig's folder, the same with blanks, missing, absolute,
  // absolute and missing, a link without a target, and a directory. Links are followed and the
  // file type does not matter, hence false and true for the last two.
  const bool expected[] = {true, true, false, true, false, false, true};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].get<std::string>());
    EXPECT_EQ(checks[i]["path"], paths[i]) << "the path as sent";
    EXPECT_EQ(checks[i]["exists"], expected[i]);
  }

  Json many = Json::array();
  // Exactly 64 paths are accepted, repeats included; one more refuses the whole request instead of
  // cutting the list short.
  for (int i = 0; i < 64; ++i) many.push_back("certs/ca.crt");
  EXPECT_EQ(ok("kubeconfig_editor_check_paths", {{"source", src(config())}, {"paths", many}}).size(), 64u);
  many.push_back("one more");
  auto refused = call("kubeconfig_editor_check_paths", {{"source", src(config())}, {"paths", many}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.json), "Too many paths to check (65 > 64)");
}

TEST_F(EditorCommands, SaveRoundTrip) {
  test_support::LogCapture log{std::string(log_target)};
  auto file = ok("kubeconfig_editor_read", {{"source", src(config())}});
  auto first = ok("kubeconfig_editor_write", {{"source", src(config())},
                                              {"content", "apiVersion: v1\nkind: Config\n# kept\n# more\n"},
                                              {"expectedSha256", file["sha256"]},
                                              {"createBackup", true}});
  ASSERT_EQ(first["outcome"], "written") << first;
  const std::string backup = first["backupPath"];
  // The first part comes from XDG_DATA_HOME as set by the fixture.
  EXPECT_EQ(fs::path(backup).parent_path(), m_dir / "data/io.quelmar.ide/kubeconfig-backups");
  EXPECT_EQ(read_file(backup), sample);
  EXPECT_EQ(log.count(log::Level::debug, "Kubeconfig editor saved a kubeconfig file"), 1);

  // The next save uses the hash of the last write; a change on disk in between conflicts.
  write_file(config(), "changed outside\n");
  auto conflict =
      ok("kubeconfig_editor_write",
         {{"source", src(config())}, {"content", "x"}, {"expectedSha256", first["sha256"]}, {"createBackup", false}});
  EXPECT_EQ(conflict, (Json{{"outcome", "conflict"}, {"diskSha256", sha256_hex("changed outside\n")}}));
  EXPECT_EQ(read_file(config()), "changed outside\n");

  // Leaves out expectedSha256, which is parsed ahead of createBackup. That the error names
  // createBackup shows that the hash may be missing.
  auto bad = call("kubeconfig_editor_write", {{"source", src(config())}, {"content", "x"}, {"createBackup", "yes"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(Json::parse(bad.json),
            "invalid args `createBackup` for command `kubeconfig_editor_write`: invalid type: string \"yes\", expected "
            "a boolean");
}

}  // namespace
}  // namespace quelmar::kubeconfig_editor
