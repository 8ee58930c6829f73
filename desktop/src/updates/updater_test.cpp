/*
 * Drives the update commands from end to end against a loopback server that plays feed, package
 * host and policy service, with an installer that records calls instead of changing the machine. A
 * typical test registers a manifest and package, invokes a command through a new registry, then
 * checks the JSON answer, the requests the server saw and what the installer received. The request
 * counts show where a refusal happened: no package request means it came before the download. Two
 * table tests cover the pure helper functions, and one test calls the downloader directly.
 */
#include "updates/updater.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/command_harness.hpp"
#include "testing/fake_maker_services.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"
#include "updater/test_signing.hpp"
#include "updates/version_policy.hpp"

namespace quelmar::updates {
namespace {

namespace fa = fake_apiserver;
using nlohmann::json;
using test_support::ScopedEnv;
using updater::PackageKind;

TEST(UpdateChannel, PreReleaseSwitch) {
  MakerServices maker;
  maker.prerelease_feed = "https://prerelease.example/latest.json";
  struct Case {
    std::optional<std::string> value;
    bool prerelease;
  };
  // The value "\xff" is not valid UTF-8 and counts as unset. Only the exact words switch the feed
  // off, so "off" and "00" both select the pre-release feed.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},   {"   ", false},  {"false", false}, {"FALSE", false},
      {" No ", false},       {"0", false},  {"\xff", false}, {"1", true},      {"true", true},
      {"yes", true},         {"off", true}, {"00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Sets the variable for one round only; a case without a value runs with it unset.
    ScopedEnv env(std::string(prerelease_variable), c.value);
    EXPECT_EQ(pre_release_update_endpoint(maker).has_value(), c.prerelease);
  }
}

// The expected text follows the installed kind, not what the feed holds: an rpm installation
// facing a deb-only manifest gets the rpm message.
TEST(UpdateChannel, PackageKindProblem) {
  const std::string target = "linux-x86_64";
  const json with_deb = {{"platforms", {{"linux-x86_64-deb", {{"url", "https://x/p.deb"}}}}}};
  // The entry exists but its url is null, so the walk reaches the last step and fails on the type.
  const json null_deb = {{"platforms", {{"linux-x86_64-deb", {{"url", nullptr}}}}}};
  const json with_rpm = {{"platforms", {{"linux-x86_64-rpm", {{"url", "https://x/p.rpm"}}}}}};
  // The platform entry is a string, so the walk stops before it can look for the url.
  const json odd = {{"platforms", {{"linux-x86_64-deb", "not an object"}}}};
  struct Case {
    std::optional<PackageKind> kind;
    json manifest;
    std::optional<std::string_view> problem;
  };
  const Case cases[] = {
      {PackageKind::deb, with_deb, std::nullopt},          {PackageKind::deb, null_deb, deb_problem_text},
      {PackageKind::deb, with_rpm, deb_problem_text},      {PackageKind::deb, odd, deb_problem_text},
      {PackageKind::deb, json::array(), deb_problem_text}, {PackageKind::rpm, with_rpm, std::nullopt},
      {PackageKind::rpm, with_deb, rpm_problem_text},      {PackageKind::app_image, json::object(), std::nullopt},
      {std::nullopt, json::object(), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto got = linux_update_package_problem(cases[i].kind, cases[i].manifest, target);
    if (cases[i].problem) {
      EXPECT_EQ(got, std::string(*cases[i].problem));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Stands in for the real installer. The lock guards both records because the command runs the
// installation through the blocking helper, while the test reads the results from its own thread.
class RecordingInstaller final : public updater::Installer {
 public:
  updater::Outcome<void> install(const std::string& package, std::optional<PackageKind> kind) override {
    std::lock_guard g(m_lock);
    m_installed.emplace_back(package, kind);
    // Always reports success, so a failed install command in these tests was stopped by an earlier
    // step.
    return {};
  }
  // Counts and returns, so the install command runs on to its final null answer instead of ending
  // the test process.
  void restart() override {
    std::lock_guard g(m_lock);
    ++m_restarts;
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding anything.
  std::vector<std::pair<std::string, std::optional<PackageKind>>> installed() const {
    std::lock_guard g(m_lock);
    return m_installed;
  }
  int restarts() const {
    std::lock_guard g(m_lock);
    return m_restarts;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::pair<std::string, std::optional<PackageKind>>> m_installed;
  int m_restarts = 0;
};

// A fake feed, package host and policy service on one loopback server.
class UpdateFeed : public ::testing::Test {
 protected:
  updater::testing::SigningKey maker_key;
  std::unique_ptr<fa::FakeApiServer> fake = test_support::make_fake_services();
  // Shared by the services of every invocation in a test, so its records add up across calls.
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  // Clears the variable for the whole test, so a value set on the developer's machine cannot
  // switch the feed.
  ScopedEnv no_prerelease{std::string(prerelease_variable), std::nullopt};
  const std::string package = "the 0.7.0 package";

  // Offers a deb for linux-x86_64 and nothing else; the key must match the target and default kind
  // set in services().
  json manifest(std::string version, std::string url, std::string signature) {
    return {{"version", std::move(version)},
            {"notes", "Fixes"},
            {"platforms", {{"linux-x86_64-deb", {{"url", std::move(url)}, {"signature", std::move(signature)}}}}}};
  }
  // The offer that should install: version 0.7.0, an address on the fake server, and a signature
  // by the configured key over exactly the served bytes.
  json good_manifest() { return manifest("0.7.0", fake->url() + "/packages/quelmar.deb", maker_key.sign(package)); }

  // Registers the feed, the packages and the policy. The package served is separate from the one
  // signed in the manifest, which lets a test serve altered bytes. Tests call this again to change
  // the offer midway.
  void serve(const std::string& feed_path, json m, std::string served_package, unsigned policy_status = 200,
             bool supported = true) {
    const std::string body = m.dump();
    fake->route("GET", feed_path, [body](const fa::RecordedRequest&) { return fa::Reply::json(body); });
    fake->route("GET", "/packages/*",
                [served_package](const fa::RecordedRequest&) { return fa::Reply::text(served_package); });
    // Echoes the version it was asked about, so the decision matches the request. The body stays a
    // well-formed decision whatever the status, so with 503 the status alone makes it unusable.
    fake->route("GET", "/v1/version-policy", [policy_status, supported](const fa::RecordedRequest& r) {
      version_policy::VersionDecision d{r.query_value("version").value_or(""), supported, ">= 0.7.0", "Update.",
                                        "https://quelmar.io/download"};
      return fa::Reply::json(version_policy::to_json(d), policy_status);
    });
  }

  UpdateServices services(std::optional<PackageKind> kind = PackageKind::deb) {
    UpdateServices s;
    s.config = {{fake->url() + "/stable/latest.json"}, maker_key.configured_public_key()};
    s.maker = test_support::services_for(*fake);
    s.installer = installer;
    s.kind = kind;
    // Fixed instead of taken from the build, so the manifest key matches on whatever platform the
    // tests run.
    s.target = "linux-x86_64";
    return s;
  }

  // Builds a new registry and harness per call, so nothing carries over between invocations except
  // the fake server and the installer.
  dispatcher::Answer invoke(const std::string& command, const UpdateServices& s) {
    dispatcher::Registry registry;
    EXPECT_TRUE(registry.add_all(commands(s)));
    test_support::Harness h(registry);
    return h.invoke(command);
  }

  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    // A search that may match only at position 0 is a prefix test, so "/packages/" counts
    // "/packages/q.deb" but not "/moved/q.deb".
    for (const auto& r : fake->requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(UpdateFeed, ANewerSignedUpdateIsFoundAndInstalled) {
  serve("/stable/latest.json", good_manifest(), package);
  auto found = invoke("updater_check", services());
  EXPECT_TRUE(found.ok);
  // The answer is JSON, so the version is expected with its quotes.
  EXPECT_EQ(found.json, R"("0.7.0")");
  EXPECT_EQ(requests_to("/v1/version-policy"), 0u);  // the check asks no policy

  auto installed = invoke("updater_install", services());
  EXPECT_TRUE(installed.ok) << installed.json;
  ASSERT_EQ(installer->installed().size(), 1u);
  EXPECT_EQ(installer->installed()[0].first, package);
  EXPECT_EQ(installer->installed()[0].second, PackageKind::deb);
  EXPECT_EQ(installer->restarts(), 1);
  // The policy was asked about the offered version.
  bool asked = false;
  // Compares the full target with its query, since the path alone would not show which version was
  // asked about.
  for (const auto& r : fake->requests()) asked |= r.target == "/v1/version-policy?version=0.7.0";
  EXPECT_TRUE(asked);
}

// A release candidate sorts before its release in semantic versioning, so 0.6.2-rc.1 is older than
// 0.6.2. The same offers give null from the check and an error from the install.
TEST_F(UpdateFeed, NothingNewerMeansNoUpdate) {
  for (const char* version : {"0.6.2", "0.6.1", "0.6.2-rc.1"}) {
    SCOPED_TRACE(version);
    serve("/stable/latest.json", manifest(version, fake->url() + "/packages/q.deb", maker_key.sign(package)), package);
    EXPECT_EQ(invoke("updater_check", services()).json, "null");
    auto refused = invoke("updater_install", services());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, json(no_update_text).dump());
  }
  // Requests are not cleared between rounds, so this covers all three versions.
  EXPECT_EQ(requests_to("/packages/"), 0u);
  EXPECT_TRUE(installer->installed().empty());
}

TEST_F(UpdateFeed, UntrustedPackagesAreRefusedAndNothingIsInstalled) {
  // A key pair other than the configured one: its signatures are well formed but do not match the
  // public key in the services.
  updater::testing::SigningKey stranger("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11");
  struct Case {
    const char* what;
    json manifest;
    std::string served;
    std::string expected_prefix;
    // Package requests expected: 1 where the bytes must arrive before the signature can be judged,
    // 0 where the address is refused up front.
    std::size_t downloads;
  };
  const std::string signature_refused(updater::texts::signature_refused);
  const Case cases[] = {
      {"signed by another key", manifest("0.7.0", fake->url() + "/packages/q.deb", stranger.sign(package)), package,
       signature_refused, 1},
      {"tampered package", good_manifest(), package + " with a payload", signature_refused, 1},
      {"garbage signature", manifest("0.7.0", fake->url() + "/packages/q.deb", "bm9wZQ=="), package, signature_refused,
       1},
      {"outside the update domain",
       manifest("0.7.0", "https://downloads.elsewhere.example/q.deb", maker_key.sign(package)), package,
       std::string(updater::texts::outside_domain), 0},
      {"plain http on the right host",
       manifest("0.7.0", "http://127.0.0.1:" + std::to_string(fake->port()) + "/packages/q.deb",
                maker_key.sign(package)),
       package, std::string(updater::texts::outside_domain), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts the count afresh for each case; otherwise downloads from earlier cases would be
    // included.
    fake->clear_requests();
    serve("/stable/latest.json", c.manifest, c.served);
    // The check does not judge the package, so even these offers are announced; the refusal
    // belongs to the install.
    EXPECT_EQ(invoke("updater_check", services()).json, R"("0.7.0")");
    auto refused = invoke("updater_install", services());
    EXPECT_FALSE(refused.ok);
    const auto text = json::parse(refused.json).get<std::string>();
    // Compares only the start, so details that follow the fixed text do not matter.
    EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << text;
    EXPECT_EQ(requests_to("/packages/"), c.downloads);
  }
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_EQ(installer->restarts(), 0);
}

TEST_F(UpdateFeed, AnOlderSignedPackageUnderANewerNumberIsRefused) {
  // Signs the right package with the right key and varies only the version named in the signed
  // comment, so a refusal can come from nothing but that version.
  const auto signed_as = [&](std::string_view version) {
    return maker_key.sign(package, true, "timestamp:1766100000\tfile:quelmar.deb\tversion:" + std::string(version));
  };
  struct Case {
    const char* what;
    std::string signature;
    std::string refusal;  // empty: installed
  };
  const std::string running(test_support::test_version);
  // The signed version has to agree with the offered one in both directions: 0.8.0 is refused for
  // an offer of 0.7.0 just as 0.6.1 is. A leading "v" is accepted.
  const Case cases[] = {
      {"signed older than the running version", signed_as("0.6.1"),
       std::string(updater::texts::version_mismatch) + "0.6.1, but the feed offers it as version 0.7.0."},
      {"signed as the running version", signed_as(running),
       std::string(updater::texts::version_mismatch) + running + ", but the feed offers it as version 0.7.0."},
      {"signed newer than offered", signed_as("0.8.0"),
       std::string(updater::texts::version_mismatch) + "0.8.0, but the feed offers it as version 0.7.0."},
      {"signed as not a version", signed_as("latest"),
       std::string(updater::texts::version_mismatch) + "latest, but the feed offers it as version 0.7.0."},
      {"signed as the offered version", signed_as("v0.7.0"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("/stable/latest.json", manifest("0.7.0", fake->url() + "/packages/q.deb", c.signature), package);
    // The installer keeps its records across cases, so each case compares with the count before it
    // instead of with zero.
    const auto before = installer->installed().size();
    auto answer = invoke("updater_install", services());
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(installer->installed().size(), before + 1);
    } else {
      EXPECT_EQ(answer.json, json(c.refusal).dump());
      EXPECT_EQ(installer->installed().size(), before) << "nothing was installed";
    }
  }
}

TEST(UpdateDownload, APackageNotNewerThanTheRunningVersionIsRefused) {
  // The check offers nothing older, so such an offer reaches the download only from a caller.
  updater::testing::SigningKey key;
  auto fake = test_support::make_fake_services();
  fake->route("GET", "/packages/*", [](const fa::RecordedRequest&) { return fa::Reply::text("old"); });
  updater::UpdaterEnvironment env;
  env.current_version = std::string(test_support::test_version);
  // Matches the fake server's host, so the refusal cannot come from the domain rule.
  env.package_domain = "127.0.0.1";
  env.ca_pem = test_support::services_for(*fake).ca_pem;
  auto updater = updater::UpdaterBuilder({{fake->url() + "/latest.json"}, key.configured_public_key()}, env).build();
  ASSERT_TRUE(updater);
  updater::Update update;
  // Equal to the running version, the boundary case: not older, but not newer either.
  update.version = env.current_version;
  update.download_url = fake->url() + "/packages/q.deb";
  // Signs exactly the bytes served, which leaves the version as the reason for refusal.
  update.signature = key.sign("old");
  dispatcher::Registry registry;
  // Used for its executor alone, so the registry can stay empty.
  test_support::Harness h(registry);
  auto got = test_support::run_coroutine(h.executor(), [&] { return updater->download(update, {}, {}); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string(updater::texts::not_newer) + env.current_version +
                             " is not newer than the running version " + env.current_version + ".");
}

// The first address passes the domain rule and only the redirect leaves it, so this fails if just
// the manifest's address is checked.
TEST_F(UpdateFeed, ARedirectOffTheUpdateDomainIsRefused) {
  serve("/stable/latest.json", manifest("0.7.0", fake->url() + "/moved/q.deb", maker_key.sign(package)), package);
  fake->route("GET", "/moved/*", [](const fa::RecordedRequest&) {
    auto r = fa::Reply::text("", 302);
    // On loopback too, but a different host name from the one allowed: hosts are compared by name,
    // not by where they lead.
    r.headers.push_back({"Location", "https://localhost/elsewhere.deb"});
    return r;
  });
  auto refused = invoke("updater_install", services());
  EXPECT_EQ(refused.json, json(std::string(updater::texts::outside_domain)).dump());
  EXPECT_TRUE(installer->installed().empty());
}

TEST_F(UpdateFeed, PolicyAndPackageKindChecksComeBeforeTheDownload) {
  // A valid decision that blocks the offered version.
  serve("/stable/latest.json", good_manifest(), package, 200, false);
  // The package would install if asked for, so the missing download shows that the policy stopped
  // it first.
  auto blocked = invoke("updater_install", services());
  EXPECT_EQ(blocked.json, json(version_policy::update_unsupported_text).dump());
  EXPECT_EQ(requests_to("/packages/"), 0u);

  // No usable decision: the install goes on.
  serve("/stable/latest.json", good_manifest(), package, 503);
  // A policy service that is down must not keep users from updating; a clear "unsupported" is what
  // blocks.
  EXPECT_TRUE(invoke("updater_install", services()).ok);
  EXPECT_EQ(installer->installed().size(), 1u);

  // An rpm installation for a feed that only offers a deb; the check still announces it.
  serve("/stable/latest.json", good_manifest(), package);
  // Drops the package request made by the successful install above, so the zero expected below
  // concerns the rpm case alone.
  fake->clear_requests();
  EXPECT_EQ(invoke("updater_check", services(PackageKind::rpm)).json, R"("0.7.0")");
  EXPECT_EQ(invoke("updater_install", services(PackageKind::rpm)).json, json(rpm_problem_text).dump());
  EXPECT_EQ(requests_to("/packages/"), 0u);
  // An AppImage takes the generic entry, and there is none here.
  EXPECT_EQ(invoke("updater_install", services(PackageKind::app_image)).json,
            json(std::string(updater::texts::no_package)).dump());
}

TEST_F(UpdateFeed, ThePreReleaseFeedReplacesTheStableOne) {
  // Only the pre-release path is given a manifest, so finding this version shows which feed was
  // read.
  serve("/prerelease/latest.json", manifest("0.8.0-beta.1", fake->url() + "/packages/q.deb", maker_key.sign(package)),
        package);
  // Overrides the fixture's cleared variable and is undone before it, because locals end before
  // the fixture's members.
  ScopedEnv prerelease(std::string(prerelease_variable), "yes");
  EXPECT_EQ(invoke("updater_check", services()).json, R"("0.8.0-beta.1")");
  EXPECT_EQ(requests_to("/stable/"), 0u);
  EXPECT_EQ(requests_to("/prerelease/"), 1u);
}

TEST_F(UpdateFeed, FeedFailuresAreErrorTexts) {
  // Answers with a page instead of a manifest, as a proxy or a login portal might.
  fake->route("GET", "/stable/latest.json", [](const fa::RecordedRequest&) { return fa::Reply::text("<html>"); });
  auto garbage = invoke("updater_check", services());
  EXPECT_FALSE(garbage.ok);
  EXPECT_EQ(json::parse(garbage.json).get<std::string>().rfind("the update manifest is not valid JSON", 0), 0u);
  auto s = services();
  // Settings that cannot work end up as an ordinary error text from the command, in the same JSON
  // string form as feed failures.
  s.config.pubkey = "not a key";
  EXPECT_EQ(invoke("updater_check", s).json, R"("the update public key is not Base64")");
}

}  // namespace
}  // namespace quelmar::updates
