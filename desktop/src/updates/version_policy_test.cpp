/*
 * Exercises the decision rules directly, then the cache functions on temporary files, and finally
 * the whole command against a fake service. The fixture points the configuration directory into a
 * temporary folder, so the command's cache file can be planted and read back. Sharing one
 * VersionPolicyState between checks stands for one running process, and a new state stands for a
 * restart. Expected JSON is mostly built with to_json, whose exact text is pinned by a test of its
 * own.
 */
#include "updates/version_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/command_harness.hpp"
#include "testing/fake_maker_services.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::version_policy {
namespace {

namespace fa = fake_apiserver;
using test_support::make_fake_services;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::services_for;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view domain = "quelmar.io";

// Gives a decision that passes every check for version 0.6.2 and the test domain, whatever
// `supported` is, so a test has to change only the part it is about.
VersionDecision decision(bool supported, std::string version = "0.6.2") {
  return {std::move(version), supported, ">= 0.7.0", "Please update QuelmarIDE.", "https://quelmar.io/download"};
}

// Repeats a whole string, because the std::string fill constructor repeats a single char and
// cannot build runs of a two-byte letter.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(VersionDecision, ValidityChecksEachLimit) {
  struct Case {
    const char* what;
    void (*edit)(VersionDecision&);
    bool valid;
  };
  // The limits use different units. 1000 two-byte letters are 2000 bytes and pass as a message,
  // while 512 of them plus "v" are only 513 characters but 1025 bytes, one too many for supported
  // versions.
  const Case cases[] = {
      {"as given", [](VersionDecision&) {}, true},
      {"blocking decisions are valid", [](VersionDecision& d) { d.supported = false; }, true},
      {"another version", [](VersionDecision& d) { d.version = "0.6.3"; }, false},
      {"blank message", [](VersionDecision& d) { d.message = " \t\u3000"; }, false},
      {"blank supported versions", [](VersionDecision& d) { d.supported_versions = "  "; }, false},
      {"message of 1000 characters", [](VersionDecision& d) { d.message = std::string(1000, 'm'); }, true},
      {"message of 1000 two-byte characters", [](VersionDecision& d) { d.message = repeat("é", 1000); }, true},
      {"message of 1001 characters", [](VersionDecision& d) { d.message = std::string(1001, 'm'); }, false},
      {"supported versions of 1024 bytes", [](VersionDecision& d) { d.supported_versions = std::string(1024, 'v'); },
       true},
      {"supported versions of 1025 bytes", [](VersionDecision& d) { d.supported_versions = repeat("é", 512) + "v"; },
       false},
      {"untrusted download address", [](VersionDecision& d) { d.download_url = "http://quelmar.io/"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decision(true);
    c.edit(d);
    EXPECT_EQ(d.is_valid_for("0.6.2", domain), c.valid);
  }
}

TEST(VersionDecision, TrustedDownloadAddresses) {
  struct Case {
    std::string url;
    bool trusted;
  };
  // The long address has 19 characters before its 2048 letters, 2067 in all, so it fails on length
  // although its host is right. The neighbouring hosts show that neither a prefix nor a suffix
  // match is enough.
  const Case cases[] = {
      {"https://quelmar.io/download/linux?x=1", true},
      {"https://quelmar.io:443/download", true},
      {"HTTPS://QUELMAR.IO/download", true},
      {"https://quelmar.io:8443/download", false},
      {"http://quelmar.io/download", false},
      {"https://www.quelmar.io/download", false},
      {"https://api.quelmar.io/download", false},
      {"https://quelmar.io.evil.example/download", false},
      {"https://user@quelmar.io/download", false},
      {"https://user:pw@quelmar.io/download", false},
      {"https://quelmar.io/" + std::string(2048, 'a'), false},
      {"/download", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_trusted_download_url(c.url, domain), c.trusted);
  }
}

TEST(VersionDecision, ReadsStrictlyAndWritesInRecordOrder) {
  auto d = decision(false);
  const std::string text = to_json(d);
  EXPECT_EQ(
      text,
      R"({"version":"0.6.2","supported":false,"supportedVersions":">= 0.7.0","message":"Please update QuelmarIDE.","downloadUrl":"https://quelmar.io/download"})");
  // Comparing the expected with a plain decision also fails when parsing returned an error, so no
  // separate success check is needed.
  EXPECT_EQ(parse_decision(text), d);
  EXPECT_EQ(parse_decision(R"(["0.6.2",false,">= 0.7.0","Please update QuelmarIDE.","https://quelmar.io/download"])"),
            d);
  // Several fields are absent here; the error names `supported`, the first missing one in record
  // order.
  EXPECT_EQ(parse_decision(R"({"version":"0.6.2"})").error(), "missing field `supported`");
  EXPECT_EQ(parse_decision(R"({"version":"0.6.2","version":"0.6.2"})").error(), "duplicate field `version`");
  // Text after the record is refused but whitespace is accepted. The size tests below depend on
  // this, since they pad valid records with spaces.
  EXPECT_FALSE(parse_decision(text + " x"));
  EXPECT_TRUE(parse_decision(text + " \n"));
}

TEST(VersionPolicyCache, ReadOnlyWhatIsSmallValidAndForThisVersion) {
  TempDir dir;
  const auto path = dir / "version-policy.json";
  EXPECT_FALSE(read_cache(path, "0.6.2", domain));  // missing
  ASSERT_TRUE(write_cache(path, decision(false)));
  EXPECT_EQ(read_cache(path, "0.6.2", domain), decision(false));
  EXPECT_FALSE(read_cache(path, "0.7.0", domain));  // written by another version
  // Pads the record to exactly 16384 bytes, the largest size accepted. The next write adds one
  // more space, so the size alone causes that refusal.
  write_file(path, to_json(decision(false)) + std::string(16384 - to_json(decision(false)).size(), ' '));
  EXPECT_EQ(read_cache(path, "0.6.2", domain), decision(false));
  write_file(path, to_json(decision(false)) + std::string(16385 - to_json(decision(false)).size(), ' '));
  EXPECT_FALSE(read_cache(path, "0.6.2", domain));
  write_file(path, "garbage");
  EXPECT_FALSE(read_cache(path, "0.6.2", domain));
}

// The first write also shows that write_cache creates the missing "cfg" directory. The second must
// fail without changing the file or leaving a temporary behind.
TEST(VersionPolicyCache, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir / "cfg" / "version-policy.json";
  ASSERT_TRUE(write_cache(path, decision(true)));
  const std::string before = read_file(path);
  test_support::make_unwritable(path.parent_path());
  EXPECT_FALSE(write_cache(path, decision(false)));
  // Root is not stopped by permission bits, so for root the directory's immutable attribute is
  // cleared here; otherwise the temporary folder could not be removed.
  if (::geteuid() == 0) (void)std::system(("chattr -i '" + path.parent_path().string() + "'").c_str());
  EXPECT_EQ(read_file(path), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A bare file name has an empty parent path, so this is refused before anything is created.
  EXPECT_EQ(write_cache("version-policy.json", decision(true)).error().message, "missing cache directory");
}

// check_app_version against a fake service, with the configuration directory in a
// temporary folder.
class VersionCheck : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after `home` because it uses its path. Members are destroyed in reverse order, so the
  // variable is restored before the folder goes away.
  ScopedEnv config_home{"XDG_CONFIG_HOME", home.path().string()};
  std::unique_ptr<fa::FakeApiServer> fake = make_fake_services();
  std::filesystem::path cache = home / "io.quelmar.ide" / "version-policy.json";

  // Sets what the policy route replies; a later call changes the reply for the requests that
  // follow. The captures are copies because the handler runs after this function has returned.
  void answer(unsigned status, std::string body) {
    fake->route("GET", "/v1/version-policy", [status, body](const fa::RecordedRequest&) {
      auto r = fa::Reply::json(body, status);
      if (status == 301) r.headers.push_back({"Location", "/elsewhere?version=0.6.2"});
      return r;
    });
    fake->route("GET", "/elsewhere",
                [](const fa::RecordedRequest&) { return fa::Reply::json(to_json(decision(true))); });
  }
  // Builds a new registry and harness for each call, so only `state` and the cache file carry over
  // between checks. The harness is declared last and thus destroyed first, while the registry it
  // was given still exists.
  std::string check(VersionPolicyState& state, const updates::MakerServices& services) {
    dispatcher::Registry registry;
    EXPECT_TRUE(registry.add_all(commands(state, services)));
    test_support::Harness h(registry);
    auto a = h.invoke("check_app_version");
    EXPECT_TRUE(a.ok);
    return a.json;
  }
  std::string check(VersionPolicyState& state) { return check(state, services_for(*fake)); }
};

TEST_F(VersionCheck, FreshDecisionsAreAnsweredCachedAndRemembered) {
  test_support::LogCapture log{std::string(log_target)};
  VersionPolicyState state;
  answer(200, to_json(decision(true)));
  EXPECT_EQ(check(state), R"({"kind":"allowed"})");
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].target, "/v1/version-policy?version=0.6.2");
  EXPECT_EQ(read_file(cache), to_json(decision(true)));

  answer(200, to_json(decision(false)));
  const std::string blocked = R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":false})";
  EXPECT_EQ(check(state), blocked);
  EXPECT_EQ(read_file(cache), to_json(decision(false)));

  // The service fails from now on: the remembered decision answers, the file is not read.
  answer(503, "{}");
  // The file now says allowed while memory says blocked, so a blocked answer proves that the
  // remembered decision was used.
  write_file(cache, to_json(decision(true)));
  const std::string remembered = R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":true})";
  EXPECT_EQ(check(state), remembered);
  EXPECT_EQ(log.count(log::Level::warn,
                      "version policy: check unavailable (HTTP status server error (503 Service "
                      "Unavailable) for url (" +
                          fake->url() + "/v1/version-policy?version=0.6.2))"),
            1);

  // A new process finds the cache.
  write_file(cache, to_json(decision(false)));
  VersionPolicyState next;
  EXPECT_EQ(check(next), remembered);
  // With the service still failing, the file content is flipped and another empty state is used.
  // The allowed answer can then come only from the file.
  write_file(cache, to_json(decision(true)));
  VersionPolicyState another;
  EXPECT_EQ(check(another), R"({"kind":"allowed"})");
}

// Each failing case must answer unavailable, log a single warning and write no cache file. The
// case exactly at the limit is the counterpart that succeeds.
TEST_F(VersionCheck, NoUsableAnswerAndNoCacheIsUnavailable) {
  auto other_ca = fa::CertificateAuthority::create("not-the-makers");
  const std::string other_version = to_json(decision(true, "0.6.1"));
  // Both bodies are the same valid record padded with spaces, to 16385 and 16384 bytes, so only
  // the length separates refusal from success.
  const std::string oversize = to_json(decision(true)) + std::string(16385 - to_json(decision(true)).size(), ' ');
  const std::string exact = to_json(decision(true)) + std::string(16384 - to_json(decision(true)).size(), ' ');
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    bool foreign_ca;
    std::string expected_warning;  // empty: allowed
  };
  const Case cases[] = {
      {"garbage", 200, "<html>", false, "at line 1 column 1)"},
      // Followed, it would reach a valid decision.
      {"a redirect is not followed", 301, "", false,
       "version policy: check unavailable (EOF while parsing a value at line 1 column 0)"},
      {"another version's decision", 200, other_version, false,
       "version policy: check unavailable (invalid version policy response)"},
      {"one byte over the limit", 200, oversize, false,
       "version policy: check unavailable (version policy response exceeds size limit)"},
      {"exactly the limit", 200, exact, false, ""},
      {"bad certificate", 200, to_json(decision(true)), true, "invalid peer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture log{std::string(log_target)};
    // The case at the exact limit succeeds and leaves a cache file. Without this removal the bad
    // certificate case would answer from it instead of being unavailable.
    std::filesystem::remove(cache);
    answer(c.status, c.body);
    auto services = services_for(*fake);
    if (c.foreign_ca) services.ca_pem = other_ca.cert_pem();
    VersionPolicyState state;
    if (c.expected_warning.empty()) {
      EXPECT_EQ(check(state, services), R"({"kind":"allowed"})");
      continue;
    }
    EXPECT_EQ(check(state, services), R"({"kind":"unavailable"})");
    EXPECT_FALSE(std::filesystem::exists(cache));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    // Matches a part of the message, since some cases list only the stable end or middle of the
    // warning.
    EXPECT_NE(lines[0].message.find(c.expected_warning), std::string::npos) << lines[0].message;
  }
}

TEST_F(VersionCheck, ASlowServiceTimesOutAfterFiveSeconds) {
  auto gate = std::make_shared<fa::Gate>();
  fake->route("GET", "/v1/version-policy", [gate](const fa::RecordedRequest&) { return test_support::delayed(gate); });
  // Plants a blocking decision, so the timed-out check has something to fall back on and the
  // answer shows `cached` as true.
  ASSERT_TRUE(write_cache(cache, decision(false)));
  VersionPolicyState state;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(state), R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":true})");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits slightly under the five-second timeout to allow for timer differences,
  // and the upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds{4900});
  EXPECT_LT(took, std::chrono::seconds{8});
  gate->release();
}

TEST_F(VersionCheck, ACacheWriteFailureStillAnswersTheFreshDecision) {
  test_support::LogCapture log{std::string(log_target)};
  // The directory has to exist before it is made unwritable, and it stays empty so that a leftover
  // temporary would show up below.
  std::filesystem::create_directories(cache.parent_path());
  test_support::make_unwritable(cache.parent_path());
  answer(200, to_json(decision(false)));
  VersionPolicyState state;
  EXPECT_EQ(check(state), R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":false})");
  if (::geteuid() == 0) (void)std::system(("chattr -i '" + cache.parent_path().string() + "'").c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the system's error text open.
  EXPECT_EQ(log.lines()[0].message.rfind("version policy: cache write failed (", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(cache.parent_path()));
  EXPECT_EQ(state.remembered, decision(false));
}

TEST_F(VersionCheck, ConcurrentChecksRunOneAfterAnother) {
  auto gate = std::make_shared<fa::Gate>();
  std::atomic<int> calls{0};
  fake->route("GET", "/v1/version-policy", [gate, &calls](const fa::RecordedRequest&) {
    // Only the first request gets a decision, held back by the gate; later ones get status 500.
    // The second check can therefore answer only from what the first one stored.
    if (calls++ == 0) {
      auto r = fa::Reply::json(to_json(decision(false)));
      r.delay = gate;
      return r;
    }
    return fa::Reply::json("{}", 500);
  });
  VersionPolicyState state;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands(state, services_for(*fake))));
  test_support::Harness h(registry);
  auto first = std::async(std::launch::async, [&] { return h.invoke("check_app_version"); });
  // Waits until the first request has arrived, which means the first check already holds the lock
  // before the second is started.
  ASSERT_TRUE(fake->wait_for_requests(1, std::chrono::seconds{5}));
  auto second = std::async(std::launch::async, [&] { return h.invoke("check_app_version"); });
  // Gives the second check time to send a request if the lock did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds{200});
  EXPECT_EQ(fake->requests().size(), 1u);  // the second waits for the lock
  gate->release();
  const std::string fresh = R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":false})";
  EXPECT_EQ(first.get().json, fresh);
  // `cached` is true because the second request failed and the decision remembered by the first
  // check answered.
  EXPECT_EQ(second.get().json, R"({"kind":"blocked","decision":)" + to_json(decision(false)) + R"(,"cached":true})");
  EXPECT_EQ(fake->requests().size(), 2u);
}

}  // namespace
}  // namespace quelmar::version_policy
