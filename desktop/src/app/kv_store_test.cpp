/*
 * Exercises the store against real files in a temporary directory: saving and reading back,
 * refusing unusable content or file types, repeated keys, and a writer killed in the middle of a
 * save. Opened stores are kept in a registry for the whole process, so a test that wants to see
 * the disk must reset that registry before it opens the path again. Otherwise it would get the
 * values still held in memory.
 */
#include "app/kv_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include "testing/test_support.hpp"

namespace quelmar::kv_store {
namespace {

namespace fs = std::filesystem;

class KvStore : public ::testing::Test {
 protected:
  // The registry outlives a test, so it is emptied on both sides; no store of one test can answer
  // for a path in the next.
  void SetUp() override { reset_registry_for_tests(); }
  void TearDown() override { reset_registry_for_tests(); }
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay declared before m_dir, which is initialised from its path.
  test_support::TempDir m_tmp;
  fs::path m_dir = m_tmp.path();
};

TEST_F(KvStore, SavesOwnerOnlyAndReadsBack) {
  const auto path = m_dir / "data" / "settings.json";
  auto store = open(path).value();
  EXPECT_FALSE(store->get("appSettings"));
  store->set("appSettings", {{"debugMode", true}});
  ASSERT_TRUE(store->save());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  EXPECT_EQ(open(path).value(), store);  // one store per path
  reset_registry_for_tests();
  auto again = open(path).value();
  EXPECT_EQ(again->get("appSettings")->at("debugMode"), true);
  EXPECT_TRUE(again->remove("appSettings"));
  EXPECT_FALSE(again->remove("appSettings"));
}

TEST_F(KvStore, UnreadableFileIsReportedAndKept) {
  // The first and third texts are syntax errors, while the second is valid JSON that is not an
  // object. A failed open registers nothing, so the same path is loaded afresh in each round.
  for (const char* text : {"{not json", "[1,2]", R"({"a":1} trailing)"}) {
    SCOPED_TRACE(text);
    const auto path = m_dir / "broken.json";
    std::ofstream(path) << text;
    auto store = open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), QuelmarError::Kind::serialization);
    EXPECT_NE(store.error().message().find(path.string()), std::string::npos);
    EXPECT_EQ(read_all(path), text);
  }
}

// The data folder may hold anything: only a regular file is read, a link is not followed
// and a FIFO does not block the load.
TEST_F(KvStore, OnlyARegularFileIsRead) {
  const auto elsewhere = m_dir / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"appSettings":{"reporterName":"planted"}})";
  const auto link = m_dir / "link.json";
  fs::create_symlink(elsewhere, link);
  const auto fifo = m_dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dir = m_dir / "dir.json";
  fs::create_directory(dir);
  for (const auto& path : {link, fifo, dir}) {
    SCOPED_TRACE(path.filename().string());
    // Runs on another thread so that a blocking open shows up as a failure after five seconds
    // instead of hanging the test run.
    auto pending = std::async(std::launch::async, [&] { return open(path); });
    if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      ADD_FAILURE() << "the load blocked";
      ::close(::open(path.c_str(), O_WRONLY));  // lets the blocked reader go
    }
    auto store = pending.get();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), QuelmarError::Kind::io);
    EXPECT_NE(store.error().message().find(path.string()), std::string::npos);
  }
}

TEST_F(KvStore, ARepeatedKeyKeepsItsLastValue) {
  const auto path = m_dir / "settings.json";
  std::ofstream(path) << R"({"appSettings":{"reporterName":"a"},"appSettings":{"reporterName":"b"}})";
  auto store = open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->get("appSettings")->at("reporterName"), "b");
}

TEST_F(KvStore, KilledSaveLeavesTheLastWholeDocument) {
  const auto path = m_dir / "trust.json";
  auto store = open(path).value();
  store->set("fingerprints", nlohmann::json::array({std::string(64, 'a')}));
  ASSERT_TRUE(store->save());
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // The value alternates between 64 and 65 characters, so successive saves differ in content
        // and length and a mixed file would not go unnoticed. The child never leaves this loop by
        // itself; the parent kills it after 1000 to 5500 microseconds.
        store->set("fingerprints", nlohmann::json::array({std::string(64 + i % 2, 'b')}));
        (void)store->save();
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Without this, open would hand back the parent's store, which the forked child cannot change,
    // and the file would not be read.
    reset_registry_for_tests();
    auto reread = open(path);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_TRUE((*reread)->get("fingerprints").has_value());
  }
}

}  // namespace
}  // namespace quelmar::kv_store
