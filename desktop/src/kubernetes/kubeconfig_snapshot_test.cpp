#include "kubernetes/kubeconfig_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/private_fs.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "testing/command_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "yaml/parse.hpp"

namespace quelmar::kubeconfig_snapshot {
namespace {

namespace fs = std::filesystem;
using kubeconfig_watcher::WatchedFile;
using test_support::file_mode;
using test_support::make_unwritable;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> idle_watcher() {
  return std::make_unique<kubeconfig_watcher::KubeconfigWatcherState>(
      std::make_shared<kubeconfig_watcher::SelfWriteMap>(), std::make_shared<kubeconfig_watcher::SharedSelection>(),
      std::make_shared<kubeconfig_watcher::MessageChannel>());
}

class SnapshotTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
  fs::path snapshot() const { return m_dir / "data" / "io.quelmar.ide" / "active-kubeconfig.yaml"; }
};

const std::string plain_config =
    "apiVersion: v1\n"
    "clusters:\n"
    "- cluster:\n"
    "    server: https://127.0.0.1:6443\n"
    "  name: c\n"
    "contexts:\n"
    "- context:\n"
    "    cluster: c\n"
    "    user: u\n"
    "  name: a   # a comment that a byte copy keeps\n"
    "current-context: a\n"
    "kind: Config\n"
    "users:\n"
    "- name: u\n"
    "  user:\n"
    "    token: t\n";

TEST_F(SnapshotTest, PathCommandCreatesTheFolder) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands()));
  test_support::Harness h(registry);
  auto a = h.invoke("get_snapshot_kubeconfig_path");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(nlohmann::json::parse(a.json), snapshot().string());
  EXPECT_TRUE(fs::is_directory(snapshot().parent_path()));
}

TEST_F(SnapshotTest, CopyIsTheSourceBytesOwnerOnlyAndMarkedOwn) {
  const auto source = m_dir / "config";
  write_file(source, plain_config);
  fs::permissions(source, static_cast<fs::perms>(0644));
  auto watcher = idle_watcher();
  ASSERT_TRUE(copy_to_snapshot(watcher.get(), source.string()));
  EXPECT_EQ(read_file(snapshot()), plain_config);
  EXPECT_EQ(file_mode(snapshot()), 0600u);
  EXPECT_TRUE(kubeconfig_watcher::is_own_write(watcher->self_writes(), WatchedFile::snapshot, snapshot(), false));
  {
    std::lock_guard g(watcher->selection().lock);
    const auto& record = watcher->selection().record;
    ASSERT_TRUE(record.last_selection);
    EXPECT_EQ(record.last_selection->first, "a");
    ASSERT_TRUE(record.fields);
    EXPECT_EQ(record.fields->current_context, "a");
  }
  // an edit by someone else is not ours, and the marker goes
  write_file(snapshot(), plain_config + "# edited\n");
  EXPECT_FALSE(kubeconfig_watcher::is_own_write(watcher->self_writes(), WatchedFile::snapshot, snapshot(), false));
  // the marker is gone: the old content coming back is not ours either
  write_file(snapshot(), plain_config);
  EXPECT_FALSE(kubeconfig_watcher::is_own_write(watcher->self_writes(), WatchedFile::snapshot, snapshot(), false));
}

TEST_F(SnapshotTest, MarkerIsTheBytesWrittenNotAReadBack) {
  // A terminal that rewrites the snapshot right after our write must not be taken for us:
  // the marker holds the digest of what we wrote, whatever the file holds later.
  const auto source = m_dir / "config";
  write_file(source, plain_config);
  auto watcher = idle_watcher();
  ASSERT_TRUE(copy_to_snapshot(watcher.get(), source.string()));
  std::optional<std::uint64_t> digest;
  {
    std::lock_guard g(watcher->self_writes().lock);
    digest = watcher->self_writes().markers.at(WatchedFile::snapshot).digest;
  }
  EXPECT_EQ(digest, kubeconfig_watcher::content_digest(plain_config));
}

TEST_F(SnapshotTest, RelativePathsAreMadeAbsolute) {
  const auto kube_dir = m_dir / "kube";
  fs::create_directories(kube_dir);
  const auto source = kube_dir / "config";
  write_file(source,
             "apiVersion: v1\n"
             "clusters:\n"
             "- cluster:\n"
             "    certificate-authority: certs/ca.crt\n"
             "    server: https://127.0.0.1:6443\n"
             "  name: c\n"
             "contexts:\n"
             "- context: {cluster: c, user: u}\n"
             "  name: a\n"
             "current-context: a\n"
             "users:\n"
             "- name: u\n"
             "  user:\n"
             "    client-certificate: certs/me.crt\n"
             "    client-key: /abs/me.key\n"
             "    tokenFile: ../token\n"
             "    exec: {command: ./bin/plugin, apiVersion: client.authentication.k8s.io/v1}\n");
  auto watcher = idle_watcher();
  ASSERT_TRUE(copy_to_snapshot(watcher.get(), source.string()));
  auto config = kube::read_kubeconfig_file(snapshot().string());
  ASSERT_TRUE(config) << config.error().message;
  const std::string dir = kube_dir.string();
  EXPECT_EQ(config->clusters.at(0).cluster->certificate_authority, dir + "/certs/ca.crt");
  const auto& user = *config->users.at(0).user;
  EXPECT_EQ(user.client_certificate, dir + "/certs/me.crt");
  EXPECT_EQ(user.client_key, "/abs/me.key");
  EXPECT_EQ(user.token_file, m_dir.path().string() + "/token");
  EXPECT_EQ(user.exec->command, dir + "/bin/plugin");
  EXPECT_TRUE(kubeconfig_watcher::is_own_write(watcher->self_writes(), WatchedFile::snapshot, snapshot(), false));
}

TEST_F(SnapshotTest, WriteFromMemoryAndFailures) {
  auto parsed = kube::parse_kubeconfig(plain_config);
  ASSERT_TRUE(parsed);
  parsed->clusters.at(0).cluster->proxy_url = "socks5://quelmar:tok@127.0.0.1:4000";
  // without a watcher (not started yet) the file is still written
  ASSERT_TRUE(write_config_to_snapshot(nullptr, *parsed));
  auto back = kube::read_kubeconfig_file(snapshot().string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->clusters.at(0).cluster->proxy_url, "socks5://quelmar:tok@127.0.0.1:4000");

  const std::string before = read_file(snapshot());
  auto missing = copy_to_snapshot(nullptr, (m_dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read source kubeconfig: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(snapshot()), before);
}

TEST_F(SnapshotTest, RefreshWritesMemoryOrCopiesTheFileAndOnlyWarnsOnFailure) {
  const auto source = m_dir / "config";
  write_file(source, plain_config);
  auto parsed = kube::parse_kubeconfig(plain_config);
  ASSERT_TRUE(parsed);
  parsed->clusters.at(0).cluster->proxy_url = "socks5://quelmar:tok@127.0.0.1:4000";
  const std::optional<kube::Kubeconfig> in_memory = *parsed;
  test_support::LogCapture logs{"the caller's target"};

  refresh_snapshot(nullptr, source.string(), in_memory, "the caller's target", "refresh failed (non-fatal)");
  EXPECT_EQ(kube::read_kubeconfig_file(snapshot().string())->clusters.at(0).cluster->proxy_url,
            "socks5://quelmar:tok@127.0.0.1:4000");
  refresh_snapshot(nullptr, source.string(), std::nullopt, "the caller's target", "refresh failed (non-fatal)");
  EXPECT_EQ(read_file(snapshot()), plain_config);
  EXPECT_TRUE(logs.lines().empty());

  refresh_snapshot(nullptr, (m_dir / "nope").string(), std::nullopt, "the caller's target",
                   "refresh failed (non-fatal)");
  EXPECT_EQ(read_file(snapshot()), plain_config);
  EXPECT_EQ(logs.count(log::Level::warn, "refresh failed (non-fatal)"), 1);
}

TEST(SourceWrite, RefusesWhatItCannotReplace) {
  TempDir dir;
  auto fill = [](int fd) { return private_fs::write_all(fd, "x"); };
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string error;
  };
  write_file(dir / "ro", "a: b\n");
  const std::string unwritable = make_unwritable(dir / "ro");
  const Case cases[] = {
      {"missing", [&] { return dir / "missing"; }, "No such file or directory (os error 2)"},
      {"read-only", [&] { return dir / "ro"; }, unwritable},
      {"fifo without reader",
       [&] {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         return dir / "fifo";
       },
       "No such device or address (os error 6)"},
      {"folder",
       [&] {
         fs::create_directories(dir / "sub");
         return dir / "sub";
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.make();
    auto r = std::async(std::launch::async, [&] { return write_source_atomically(path.string(), fill); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds{5}), std::future_status::ready) << "the write hung";
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  for (const auto& f : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(f.path().filename().string().find(".quelmar-kubeconfig-"), std::string::npos);
  }
}

TEST(SourceWrite, FifoWithAReaderIsNotAFile) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto result = write_source_atomically(fifo.string(), [](int fd) { return private_fs::write_all(fd, "x"); });
  ::close(reader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Source kubeconfig is not a regular file");
}

TEST(SourceWrite, FailedFillLeavesTheFileAndNoTemporary) {
  TempDir dir;
  write_file(dir / "config", "old\n");
  auto result = write_source_atomically((dir / "config").string(), [](int) -> tl::expected<void, IoError> {
    return tl::unexpected(IoError::custom(IoErrorKind::other, "disk full"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(dir / "config"), "old\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(SelectionWrite, FailuresOfReadingAndWriting) {
  TempDir dir;
  auto missing = write_selection_to_source((dir / "nope").string(), "a", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to read source '" + (dir / "nope").string() + "': No such file or directory (os error 2)");
  write_file(dir / "latin1", "current-context: caf\xe9\n");
  EXPECT_EQ(write_selection_to_source((dir / "latin1").string(), "a", std::nullopt).error().message(),
            "Failed to read source '" + (dir / "latin1").string() + "': stream did not contain valid UTF-8");
  write_file(dir / "broken", "a: [\n");
  auto broken = write_selection_to_source((dir / "broken").string(), "a", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), QuelmarError::Kind::kubeconfig);

  const auto path = dir / "config";
  write_file(path, plain_config);
  const std::string unwritable = make_unwritable(path);
  auto r = write_selection_to_source(path.string(), "a", std::string("dev"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to write source '" + path.string() + "': " + unwritable);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 3u) << "a temporary file was left behind";
}

// ---------------------------------------------------------------------------------------
// Mirroring

const std::string source_text =
    "# my kubeconfig\n"
    "apiVersion: v1\n"
    "clusters:\n"
    "- name: c\n"
    "  cluster:\n"
    "    server: https://c:6443\n"
    "contexts:\n"
    "- name: a\n"
    "  context:\n"
    "    cluster: c\n"
    "    user: u\n"
    "- name: b\n"
    "  context:\n"
    "    cluster: c\n"
    "    user: u\n"
    "    namespace: web\n"
    "current-context: a\n"
    "users:\n"
    "- name: u\n"
    "  user:\n"
    "    token: t\n";

TEST(Mirror, CarriesWhatMovedInTheSnapshot) {
  const auto baseline = SelectionFields::from_yaml(source_text);
  ASSERT_TRUE(baseline);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string snapshot;
    std::optional<SelectionFields> previous;
    std::string expected;  // empty: nothing written
  };
  const std::string new_context = "- name: new\n  context:\n    cluster: c\n    user: u\n";
  const Case cases[] = {
      {"context switched", replace(source_text, "current-context: a", "current-context: b"), baseline,
       replace(source_text, "current-context: a", "current-context: b")},
      {"switched to an unknown context", replace(source_text, "current-context: a", "current-context: zz"), baseline,
       ""},
      {"context added and selected",
       replace(replace(source_text, "current-context: a", "current-context: new"), "current-context",
               new_context + "current-context"),
       baseline,
       replace(replace(source_text, "current-context: a", "current-context: new"), "current-context",
               new_context + "current-context")},
      {"namespace set", replace(source_text, "    user: u\n- name: b", "    user: u\n    namespace: dev\n- name: b"),
       baseline, replace(source_text, "    user: u\n- name: b", "    user: u\n    namespace: dev\n- name: b")},
      // a removed namespace line is not patched: the whole document is written
      {"namespace unset", replace(source_text, "    namespace: web\n", ""), baseline,
       replace(replace(source_text, "    namespace: web\n", ""), "# my kubeconfig\n", "")},
      {"selection that the system put there", replace(source_text, "current-context: a", "current-context: b"),
       SelectionFields::from_yaml(replace(source_text, "current-context: a", "current-context: b")), ""},
      {"context deleted",
       replace(source_text, "- name: b\n  context:\n    cluster: c\n    user: u\n    namespace: web\n", ""), baseline,
       ""},
      {"server changed", replace(source_text, "https://c:6443", "https://evil:6443"), baseline, ""},
      {"no baseline: only new entries",
       replace(replace(source_text, "current-context: a", "current-context: b"), "current-context",
               new_context + "current-context"),
       std::nullopt, replace(source_text, "current-context", new_context + "current-context")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "snapshot", c.snapshot);
    write_file(dir / "config", source_text);
    auto r = mirror_user_fields_to_source(dir / "snapshot", dir / "config", c.previous);
    ASSERT_TRUE(r) << r.error().error.message();
    if (c.expected.empty()) {
      EXPECT_FALSE(*r);
      EXPECT_EQ(read_file(dir / "config"), source_text);
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ(read_file(dir / "config"), c.expected);
      EXPECT_EQ(**r, kubeconfig_watcher::content_digest(c.expected));
    }
  }
}

TEST(Mirror, SourceWithoutContextsGainsTheList) {
  TempDir dir;
  write_file(dir / "config", "apiVersion: v1\nkind: Config\n");
  write_file(dir / "snapshot", "apiVersion: v1\nkind: Config\ncontexts:\n- name: x\n  context: {cluster: c}\n");
  auto r = mirror_user_fields_to_source(dir / "snapshot", dir / "config", std::nullopt);
  ASSERT_TRUE(r && *r);
  auto back = yaml::parse(read_file(dir / "config"));
  ASSERT_TRUE(back);
  EXPECT_EQ(named_entries(*back, "contexts"), std::set<std::string>{"x"});
  EXPECT_EQ(back->mapping()->entries().back().key, "contexts");
}

TEST(Mirror, ReadAndWriteFailures) {
  TempDir dir;
  write_file(dir / "config", source_text);
  auto missing = mirror_user_fields_to_source(dir / "nope", dir / "config", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MirrorError::Kind::read);
  EXPECT_EQ(missing.error().error.message(),
            "Failed to read snapshot '" + (dir / "nope").string() + "': No such file or directory (os error 2)");
  write_file(dir / "snapshot", "contexts: [\n");
  auto broken = mirror_user_fields_to_source(dir / "snapshot", dir / "config", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, MirrorError::Kind::read);
  EXPECT_EQ(broken.error().error.kind(), QuelmarError::Kind::kubeconfig);

  write_file(dir / "snapshot", source_text + "- name: other\n  user: {}\n");
  const std::string unwritable = make_unwritable(dir / "config");
  auto ro = mirror_user_fields_to_source(dir / "snapshot", dir / "config", std::nullopt);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().kind, MirrorError::Kind::write);
  EXPECT_EQ(ro.error().error.message(), "Failed to write source '" + (dir / "config").string() + "': " + unwritable);
  EXPECT_EQ(read_file(dir / "config"), source_text);
}

TEST(SelectionFieldsOf, DuplicateContextsAndTags) {
  auto fields = SelectionFields::from_yaml(
      "current-context: !!str a\n"
      "contexts:\n"
      "- name: a\n  context: {namespace: one}\n"
      "- name: a\n  context: {namespace: two}\n"
      "- name: b\n  context: {namespace: 3}\n"
      "- context: {namespace: nameless}\n");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->current_context, "a");
  const std::map<std::string, std::optional<std::string>> expected{{"a", "two"}, {"b", std::nullopt}};
  EXPECT_EQ(fields->namespaces, expected);
  EXPECT_FALSE(SelectionFields::from_yaml("a: [\n"));
}

}  // namespace
}  // namespace quelmar::kubeconfig_snapshot
