#include "app/private_fs.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <unistd.h>
#include <csignal>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace quelmar::private_fs {
namespace {

namespace fs = std::filesystem;

class PrivateFs : public ::testing::Test {
 protected:
  fs::path write_plain(const std::string& name, const std::string& content, mode_t mode) {
    const auto p = m_dir / name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static void age(const fs::path& p, int seconds) {
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimes(p.c_str(), times);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
};

TEST_F(PrivateFs, EnsurePrivateDir) {
  const auto fresh = m_dir / "fresh";
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700U);

  const auto wide = m_dir / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(wide));
  EXPECT_EQ(mode_of(wide), 0700U);

  const auto link = m_dir / "link";
  fs::create_directory_symlink(wide, link);
  EXPECT_FALSE(ensure_private_dir(link));

  const auto file = write_plain("file", "x", 0600);
  EXPECT_FALSE(ensure_private_dir(file));

  if (::geteuid() == 0) {
    // Only root can hand a directory to another user.
    const auto foreign = m_dir / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Edit directory is owned by another user");
    EXPECT_EQ(r.error().kind, IoErrorKind::permission_denied);
  }
}

TEST_F(PrivateFs, ReadPrivateStringRefusals) {
  struct Case {
    const char* name;
    std::size_t size;
    mode_t mode;
    const char* error;  // nullptr: readable
  };
  const Case cases[] = {
      {"exact", 65536, 0600, nullptr},
      {"too-big", 65537, 0600, "Invalid edit handoff file"},
      {"group-read", 10, 0640, "Untrusted edit handoff file"},
      {"other-read", 10, 0604, "Untrusted edit handoff file"},
      {"read-only", 10, 0400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = write_plain(c.name, std::string(c.size, 'a'), c.mode);
    auto r = read_private_string(p);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }

  const auto target = write_plain("target", "x", 0600);
  fs::create_symlink(target, m_dir / "link");
  auto link = read_private_string(m_dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_errno, ELOOP);

  EXPECT_EQ(read_private_string(m_dir).error().message, "Invalid edit handoff file");
  ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_private_string(m_dir / "fifo").error().message, "Invalid edit handoff file");
  EXPECT_EQ(read_private_string(m_dir / "missing").error().kind, IoErrorKind::not_found);
  EXPECT_FALSE(read_private_string(write_plain("bad-utf8", "a\xff", 0600)));

  if (::geteuid() == 0) {
    const auto foreign = write_plain("foreign", "x", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_private_string(foreign).error().message, "Untrusted edit handoff file");
  }
}

TEST_F(PrivateFs, WriteCreatesOwnerOnlyAndKeepsOwnerBitsOnRequest) {
  const auto a = m_dir / "a.json";
  ASSERT_TRUE(write_private_atomic(a, "x"));
  EXPECT_EQ(mode_of(a), 0600U);
  EXPECT_EQ(read_private_string(a).value(), "x");

  const auto ro = write_plain("ro", "old", 0444);
  ASSERT_TRUE(write_private_atomic(ro, "new", KeepMode::keep_owner_bits));
  EXPECT_EQ(mode_of(ro), 0400U);

  const auto wide = write_plain("wide", "old", 0666);
  ASSERT_TRUE(write_private_atomic(wide, "new"));
  EXPECT_EQ(mode_of(wide), 0600U);

  const auto umask_before = ::umask(0077 | 0200);
  ASSERT_TRUE(write_private_atomic(m_dir / "umask", "y"));
  ::umask(umask_before);
  EXPECT_EQ(mode_of(m_dir / "umask"), 0600U);

  EXPECT_EQ(write_private_atomic(m_dir / "..", "x").error().message, "Missing file name");
  EXPECT_EQ(write_private_atomic(fs::path("/"), "x").error().message, "Missing file name");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "ro", "umask", "wide"}));
}

TEST_F(PrivateFs, StaleTemporariesOfTheSameTargetOnly) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto old_tmp = write_plain("a.json." + uuid + ".quelmar-tmp", "", 0600);
  const auto recent_tmp = write_plain("a.json.1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.quelmar-tmp", "", 0600);
  const auto other_target = write_plain("a.json.bak." + uuid + ".quelmar-tmp", "", 0600);
  const auto not_uuid = write_plain("a.json.not-a-uuid-at-all-but-long-enough.quelmar-tmp", "", 0600);
  age(old_tmp, 2 * 3600);
  age(recent_tmp, 600);
  age(other_target, 2 * 3600);
  age(not_uuid, 2 * 3600);

  ASSERT_TRUE(write_private_atomic(m_dir / "a.json", "{}"));
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(recent_tmp));
  EXPECT_TRUE(fs::exists(other_target));
  EXPECT_TRUE(fs::exists(not_uuid));
}

TEST_F(PrivateFs, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // A directory cannot be replaced by a file: the rename fails after the data was written.
  const auto target = m_dir / "sub";
  fs::create_directory(target);
  EXPECT_FALSE(write_private_atomic(target, "data"));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names(), (std::vector<std::string>{"sub"}));

  write_plain("kept", "old", 0600);
  EXPECT_FALSE(write_private_atomic(m_dir / "missing-dir" / "x", "data"));
  EXPECT_EQ(read_private_string(m_dir / "kept").value(), "old");
}

TEST_F(PrivateFs, WriterKilledAtAnyPointLeavesAWholeFile) {
  const auto target = m_dir / "record.json";
  const std::string first(20000, 'a');
  const std::string second(20000, 'b');
  ASSERT_TRUE(write_private_atomic(target, first));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_private_atomic(target, i % 2 == 0 ? second : first);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = read_private_string(target);
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == first || *text == second) << "round " << round;
  }
}

}  // namespace
}  // namespace quelmar::private_fs
