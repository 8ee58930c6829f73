/*
 * Tests feedback reports at two levels. The checks, the decoding, the request body and the mapping
 * of statuses are plain functions and run from tables without a server. The command itself runs
 * through the harness against a fake service on loopback, where the tests compare the answer, the
 * recorded requests and the log. Together they pin the exact texts and the line between a command
 * that fails and an outcome whose ok is false.
 */
#include "updates/feedback.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/command_harness.hpp"
#include "testing/fake_maker_services.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::feedback {
namespace {

namespace fa = fake_apiserver;
using nlohmann::json;
using test_support::make_fake_services;
using test_support::services_for;

// The smallest report that passes all checks; tests add or spoil single fields so that a failure
// has one cause.
json report() {
  return {{"summary", "Crash"}, {"description", "It crashed."}, {"type", "bug"}};
}

// Pins each limit and message, and which one is shown when a report has several faults.
TEST(FeedbackChecks, FirstFailingCheckDecides) {
  struct Case {
    const char* what;
    json args;
    std::optional<std::string> message;
  };
  // Copies the valid report and sets one key, replacing its value or adding an optional record.
  auto with = [](const char* key, json value) {
    json r = report();
    r[key] = std::move(value);
    return r;
  };
  json both_blank = report();
  both_blank["summary"] = "   ";
  both_blank["description"] = "";
  // Both the summary and the type are wrong; the expected message shows that the type is checked
  // after the lengths.
  json long_and_bad_type = with("summary", std::string(256, 's'));
  long_and_bad_type["type"] = "Bug";
  std::string two_byte;
  // Each "é" is two bytes in UTF-8, so this is 510 bytes but 255 characters. It passes only if
  // characters are counted.
  for (int i = 0; i < 255; ++i) two_byte += "é";
  // Limits are approached from just above, and for the summary also at the limit itself. In
  // "spaces count" 1 + 254 + 1 makes 256, so outer spaces are not trimmed before counting, while a
  // summary of spaces alone is still blank.
  const Case cases[] = {
      {"valid", report(), std::nullopt},
      {"summary of spaces", with("summary", "   "), "Summary is required."},
      {"both blank", both_blank, "Summary is required."},
      {"summary of 255", with("summary", std::string(255, 's')), std::nullopt},
      {"summary of 255 two-byte characters", with("summary", two_byte), std::nullopt},
      {"summary of 256", with("summary", std::string(256, 's')), "Summary must be at most 255 characters."},
      {"spaces count", with("summary", " " + std::string(254, 's') + " "), "Summary must be at most 255 characters."},
      {"blank description", with("description", "\n\t"), "Description is required."},
      {"long description", with("description", std::string(10001, 'd')),
       "Description must be at most 10000 characters."},
      {"long name", with("reporter", {{"name", std::string(121, 'n')}}),
       "Reporter name must be at most 120 characters."},
      {"long email", with("reporter", {{"email", std::string(255, 'e')}}),
       "Reporter email must be at most 254 characters."},
      {"an e-mail that is no address passes", with("reporter", {{"email", "not an address"}}), std::nullopt},
      {"empty reporter", with("reporter", json::object()), std::nullopt},
      {"null reporter", with("reporter", nullptr), std::nullopt},
      {"long app version", with("context", {{"appVersion", std::string(65, 'v')}}),
       "App version must be at most 64 characters."},
      {"long os", with("context", {{"os", std::string(129, 'o')}}), "Operating system must be at most 128 characters."},
      {"long user agent", with("context", {{"userAgent", std::string(1025, 'u')}}),
       "User agent must be at most 1024 characters."},
      {"capital type", with("type", "Bug"), "Unknown feedback type: Bug"},
      {"spaced type", with("type", " feedback"), "Unknown feedback type:  feedback"},
      {"too long summary wins over the type", long_and_bad_type, "Summary must be at most 255 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = decode_args(c.args);
    // Decoding must accept each of these, including the unknown types: it looks at shape only and
    // leaves the values to the checks.
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(validate_feedback_args(*args), c.message);
  }
}

// Reading is strict about missing fields and wrong types, and writing leaves out what is absent
// but keeps an empty record.
TEST(FeedbackChecks, RecordsReadStrictlyAndWriteWhatIsPresent) {
  EXPECT_EQ(decode_args(json{{"summary", "s"}, {"description", "d"}}).error(), "missing field `type`");
  EXPECT_EQ(decode_args(json{{"summary", "s"}, {"description", "d"}, {"type", 1}}).error(),
            "invalid type: integer `1`, expected a string");
  // The array is read in field order: summary, description, type, reporter, context. The inner
  // array has one element, so the reporter gets an email and no name, and the null context
  // disappears from the body.
  auto positional = decode_args(json::array({"s", "d", "feedback", json::array({"a@b.c"}), nullptr}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(request_body(*positional),
            R"({"summary":"s","description":"d","type":"feedback","reporter":{"email":"a@b.c"}})");
  // The empty reporter must come back as {}, not vanish. The context's keys are given out of order
  // with a null appVersion; the body has os before userAgent and no appVersion.
  json with_empty = report();
  with_empty["reporter"] = json::object();
  with_empty["context"] = {{"userAgent", "wk"}, {"os", "linux"}, {"appVersion", nullptr}};
  EXPECT_EQ(
      request_body(*decode_args(with_empty)),
      R"({"summary":"Crash","description":"It crashed.","type":"bug","reporter":{},"context":{"os":"linux","userAgent":"wk"}})");
  EXPECT_EQ(request_body(*decode_args(report())), R"({"summary":"Crash","description":"It crashed.","type":"bug"})");
}

TEST(FeedbackOutcome, ByStatus) {
  // Four records, each for one rule: a path ending in a text adds "(email)", no path adds nothing,
  // a message that is a number drops the record, and a path ending in a number keeps the message
  // without a suffix.
  const json details = {{"errors", json::array({{{"message", "Invalid email"}, {"path", {"reporter", "email"}}},
                                                {{"message", "Too short"}},
                                                {{"message", 5}},
                                                {{"message", "Bad index"}, {"path", {"items", 3}}}})}};
  struct Case {
    std::uint16_t status;
    std::optional<json> body;
    FeedbackSubmitOutcome expected;
  };
  // The row for 200 shows that only 201 is a success, and 503 next to 502 that only the latter is
  // called temporary. The last row has an error record but no usable message, so the text ends
  // without a colon.
  const Case cases[] = {
      {201, std::nullopt, {true, "success", "Thanks! Your report has been submitted."}},
      {200, std::nullopt, {false, "error", "Could not submit feedback (server returned 200)."}},
      {503, std::nullopt, {false, "error", "Could not submit feedback (server returned 503)."}},
      {502,
       std::nullopt,
       {false, "transient", "The feedback service is temporarily unavailable. Please try again later."}},
      {429,
       std::nullopt,
       {false, "rate_limited", "Too many reports sent recently. Please wait a moment and try again."}},
      {413, std::nullopt, {false, "validation", "The report is too large. Please shorten it and try again."}},
      {400,
       details,
       {false, "validation", "The report was rejected as invalid: Invalid email (email); Too short; Bad index."}},
      {400, std::nullopt, {false, "validation", "The report was rejected as invalid."}},
      {400,
       json{{"errors", json::array({{{"message", 1}}})}},
       {false, "validation", "The report was rejected as invalid."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(build_outcome_for_status(c.status, c.body), c.expected);
  }
}

// Connects the real command to the fake service. Members are destroyed from the last to the first,
// so the harness goes before the registry it uses, and the server goes last.
class FeedbackService : public ::testing::Test {
 protected:
  std::unique_ptr<fa::FakeApiServer> fake = make_fake_services();
  dispatcher::Registry registry;
  // A pointer because it is created only after the commands are registered in SetUp.
  std::unique_ptr<test_support::Harness> harness;

  void SetUp() override {
    // This is done in SetUp and not in a constructor because ASSERT_TRUE returns from the
    // function, which a constructor does not allow.
    ASSERT_TRUE(registry.add_all(commands(services_for(*fake))));
    harness = std::make_unique<test_support::Harness>(registry);
  }
  // The command expects its report under the key "args", so the wrapping is done here once.
  dispatcher::Answer send(const json& args) { return harness->invoke("submit_feedback", json{{"args", args}}.dump()); }
};

TEST_F(FeedbackService, AcceptedAndRejectedReports) {
  test_support::LogCapture log{std::string(log_target)};
  // The route captures both variables by reference, so assigning them later changes the next
  // answer without registering the route again.
  unsigned status = 201;
  std::string answer;
  fake->route("POST", "/v1/feedback-api", [&](const fa::RecordedRequest&) { return fa::Reply::json(answer, status); });
  json r = report();
  r["reporter"] = {{"email", "dev@example.com"}};
  auto accepted = send(r);
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.json, R"({"ok":true,"kind":"success","message":"Thanks! Your report has been submitted."})");
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("Content-Type"), "application/json");
  EXPECT_EQ(fake->requests()[0].body,
            R"({"summary":"Crash","description":"It crashed.","type":"bug","reporter":{"email":"dev@example.com"}})");
  EXPECT_EQ(log.count(log::Level::info, "submit_feedback: bug report accepted"), 1);

  status = 400;
  // The body is neither valid UTF-8 nor JSON. The rejection must still be reported from the
  // status, only without details.
  answer = "\xff not json";
  EXPECT_EQ(send(report()).json, R"({"ok":false,"kind":"validation","message":"The report was rejected as invalid."})");
  answer = R"({"errors":[{"message":"Invalid email","path":["reporter","email"]}]})";
  EXPECT_EQ(
      send(report()).json,
      R"({"ok":false,"kind":"validation","message":"The report was rejected as invalid: Invalid email (email)."})");
  // Both rejections above are logged, whether or not their details could be read.
  EXPECT_EQ(log.count(log::Level::warn, "submit_feedback: report not accepted (status 400, kind validation)"), 2);
}

// Contrasts the two refusals: a blank summary is an answered outcome with ok false, while a
// missing type makes the command fail with a plain error text. Neither may reach the service or
// write to the log.
TEST_F(FeedbackService, LocalRefusalsSendNothing) {
  test_support::LogCapture log{std::string(log_target)};
  json blank = report();
  blank["summary"] = " ";
  EXPECT_EQ(send(blank).json, R"({"ok":false,"kind":"validation","message":"Summary is required."})");
  auto undecodable = harness->invoke("submit_feedback", R"({"args":{"summary":"s","description":"d"}})");
  EXPECT_FALSE(undecodable.ok);
  EXPECT_EQ(undecodable.json, R"("invalid args `args` for command `submit_feedback`: missing field `type`")");
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A report can hold a name and an address, so it must not be sent on over an unencrypted
// connection.
TEST_F(FeedbackService, ARedirectToPlainHttpIsNotFollowed) {
  test_support::LogCapture log{std::string(log_target)};
  fa::ServerOptions plain_options;
  plain_options.tls = false;
  plain_options.auth.anonymous = true;
  fa::FakeApiServer plain(plain_options);
  // Accepts everything with 201, so a redirect that was followed would show as a success and as a
  // recorded request.
  plain.route("*", "*", [](const fa::RecordedRequest&) { return fa::Reply::json("{}", 201); });
  const std::string target = plain.url() + "/v1/feedback-api";
  // 307 and 308 keep the method and the body, so following them would repeat the whole report to
  // the plain server; 301 is covered as the older form.
  for (unsigned code : {301u, 307u, 308u}) {
    SCOPED_TRACE(code);
    fake->route("POST", "/v1/feedback-api", [&](const fa::RecordedRequest&) {
      auto r = fa::Reply::text("", code);
      r.headers.push_back({"Location", target});
      return r;
    });
    json r = report();
    r["reporter"] = {{"email", "dev@example.com"}, {"name", "Dev"}};
    EXPECT_EQ(
        send(r).json,
        R"({"ok":false,"kind":"network","message":"Could not reach the feedback service. Check your network connection and try again."})");
  }
  EXPECT_TRUE(plain.requests().empty());
  // One line for each of the three codes. The log names the refused redirect, while the user sees
  // only the general network message.
  EXPECT_EQ(log.count(log::Level::error,
                      "submit_feedback: request failed: " + std::string(net::service_texts::redirect_not_https)),
            3);
}

TEST_F(FeedbackService, UnreachableAndSlowServicesAreNetworkOutcomes) {
  // Shared with the route's handler, so the gate exists for as long as either side still needs it.
  auto gate = std::make_shared<fa::Gate>();
  fake->route("POST", "/v1/feedback-api", [gate](const fa::RecordedRequest&) { return test_support::delayed(gate); });
  // The command's own 20 seconds are the constant below; a shorter client shows the mapping.
  static_assert(request_timeout == std::chrono::seconds{20});
  net::ServiceClientConfig config;
  // Short enough for a quick test, as the service holds its reply until the gate opens and the
  // timeout is certain to come first.
  config.total_timeout = std::chrono::milliseconds{300};
  config.ca_pem = fake->ca().cert_pem();
  auto client = net::ServiceClient::build(config);
  ASSERT_TRUE(client);
  auto args = *decode_args(report());
  // Calls submit directly because the command builds its own client and would wait the full 20
  // seconds.
  auto slow = test_support::run_coroutine(harness->executor(), [&]() -> boost::asio::awaitable<FeedbackSubmitOutcome> {
    co_return co_await submit(*client, fake->url() + "/v1/feedback-api", args);
  });
  EXPECT_EQ(slow, (FeedbackSubmitOutcome{false, "network",
                                         "The request timed out. Check your network connection and try again."}));
  // Opened only after the result was checked, so the held reply cannot have ended the call.
  gate->release();

  auto services = services_for(*fake);
  // Points to a loopback port where no service is expected, so connecting fails at once instead of
  // timing out.
  services.api_base = "https://127.0.0.1:1";
  // The command keeps the services it was registered with, so changed services need a new registry
  // and harness.
  dispatcher::Registry other;
  ASSERT_TRUE(other.add_all(commands(services)));
  test_support::Harness h(other);
  EXPECT_EQ(
      h.invoke("submit_feedback", json{{"args", report()}}.dump()).json,
      R"({"ok":false,"kind":"network","message":"Could not reach the feedback service. Check your network connection and try again."})");

  // Registration still succeeds, because the certificate is first used when a call builds its
  // client. The failure then belongs to the command and not to an outcome: ok is false on the
  // answer itself.
  services.ca_pem = "not a certificate";
  dispatcher::Registry broken;
  ASSERT_TRUE(broken.add_all(commands(services)));
  test_support::Harness hb(broken);
  auto failed = hb.invoke("submit_feedback", json{{"args", report()}}.dump());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("Failed to build HTTP client: invalid certificate authority")");
}

}  // namespace
}  // namespace quelmar::feedback
