/*
 * Takes a report from the form to the feedback service and turns whatever happens into an outcome
 * that the form can show. The command decodes the arguments strictly, runs the local checks,
 * builds a client, posts the body and maps the status to a kind and a message. There are two ways
 * to fail: arguments that cannot be decoded or a client that cannot be built make the command
 * itself fail, while refused, rejected and unreachable reports are normal answers with ok set to
 * false. A report that fails a local check is never sent.
 */
#include "updates/feedback.hpp"

#include <array>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "log/log.hpp"

namespace quelmar::feedback {
namespace {

using tl::unexpected;

// The order matters as well as the names: a record may arrive as an array, and its elements are
// then matched to these fields by position. The same holds for the two lists below.
constexpr std::array<std::string_view, 5> args_fields{"summary", "description", "type", "reporter", "context"};
constexpr std::array<std::string_view, 2> reporter_fields{"email", "name"};
constexpr std::array<std::string_view, 3> context_fields{"appVersion", "os", "userAgent"};

// The limits are inclusive and count code points, not bytes: 255 letters "é" take 510 bytes and
// still fit the summary.
constexpr std::size_t summary_limit = 255;
constexpr std::size_t description_limit = 10000;
constexpr std::size_t reporter_name_limit = 120;
constexpr std::size_t reporter_email_limit = 254;
constexpr std::size_t app_version_limit = 64;
constexpr std::size_t os_limit = 128;
constexpr std::size_t user_agent_limit = 1024;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](std::uint32_t) { ++n; });
  return n;
}

// Trims only to decide; the text is counted and sent with its spaces.
bool blank(std::string_view s) {
  return trim_unicode_whitespace(s).empty();
}

// A null pointer means that the key is absent, and an explicit null is treated alike: both give an
// empty optional, which is a success. An empty object differs, as it gives a reporter with neither
// field set.
tl::expected<std::optional<FeedbackReporter>, std::string> decode_reporter(const json::Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<FeedbackReporter>{};
  auto r = json::RecordReader::open(*v, "FeedbackReporter", reporter_fields);
  if (!r) return unexpected(r.error().message);
  FeedbackReporter out;
  if (auto read = r->read(json::Field{"email", out.email}, json::Field{"name", out.name}); !read) {
    return unexpected(read.error().message);
  }
  return std::optional<FeedbackReporter>{std::move(out)};
}

// Follows the same rule as decode_reporter: absent and null mean no context, while an empty object
// is a context without values.
tl::expected<std::optional<FeedbackContext>, std::string> decode_context(const json::Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<FeedbackContext>{};
  auto r = json::RecordReader::open(*v, "FeedbackContext", context_fields);
  if (!r) return unexpected(r.error().message);
  FeedbackContext out;
  auto read = r->read(json::Field{"appVersion", out.app_version}, json::Field{"os", out.os},
                      json::Field{"userAgent", out.user_agent});
  if (!read) return unexpected(read.error().message);
  return std::optional<FeedbackContext>{std::move(out)};
}

std::string too_long(std::string_view what, std::size_t limit) {
  return std::string(what) + " must be at most " + std::to_string(limit) + " characters.";
}

FeedbackSubmitOutcome outcome(bool ok, std::string_view kind, std::string message) {
  return {ok, std::string(kind), std::move(message)};
}

// Only a timeout has its own text. A refused connection, a failed certificate check or a refused
// redirect all read as an unreachable service, and the cause goes to the log in submit.
FeedbackSubmitOutcome network_outcome(const net::Error& e) {
  if (e.kind() == net::ErrorKind::timed_out) {
    return outcome(false, "network", "The request timed out. Check your network connection and try again.");
  }
  return outcome(false, "network",
                 "Could not reach the feedback service. Check your network connection and try again.");
}

}  // namespace

// The three required texts are read before the nested records, so a missing type is reported even
// if the reporter is malformed too. Limits and the permitted types are not checked here but in
// validate_feedback_args.
tl::expected<SubmitFeedbackArgs, std::string> decode_args(const nlohmann::json& value) {
  auto r = json::RecordReader::open(value, "SubmitFeedbackArgs", args_fields);
  if (!r) return unexpected(r.error().message);
  SubmitFeedbackArgs out;
  auto read = r->read(json::Field{"summary", out.summary}, json::Field{"description", out.description},
                      json::Field{"type", out.type});
  if (!read) return unexpected(read.error().message);
  auto reporter = decode_reporter(r->find("reporter"));
  if (!reporter) return unexpected(reporter.error());
  auto context = decode_context(r->find("context"));
  if (!context) return unexpected(context.error());
  out.reporter = std::move(*reporter);
  out.context = std::move(*context);
  return out;
}

// Uses the ordered JSON type because the plain one sorts its keys, which would put "context"
// first.
std::string request_body(const SubmitFeedbackArgs& args) {
  nlohmann::ordered_json j;
  j["summary"] = args.summary;
  j["description"] = args.description;
  j["type"] = args.type;
  if (args.reporter) {
    // Created as an object explicitly: a default JSON value is null, so a reporter without fields
    // would otherwise be written as null instead of {}.
    auto rep = nlohmann::ordered_json::object();
    if (args.reporter->email) rep["email"] = *args.reporter->email;
    if (args.reporter->name) rep["name"] = *args.reporter->name;
    j["reporter"] = std::move(rep);
  }
  if (args.context) {
    auto ctx = nlohmann::ordered_json::object();
    if (args.context->app_version) ctx["appVersion"] = *args.context->app_version;
    if (args.context->os) ctx["os"] = *args.context->os;
    if (args.context->user_agent) ctx["userAgent"] = *args.context->user_agent;
    j["context"] = std::move(ctx);
  }
  return json::dump_compact(j);
}

std::string to_json(const FeedbackSubmitOutcome& o) {
  nlohmann::ordered_json j;
  j["ok"] = o.ok;
  j["kind"] = o.kind;
  j["message"] = o.message;
  return json::dump_compact(j);
}

// The first failure wins, so the order of the checks decides what the user reads. A summary of 300
// spaces is "required", not too long, and a summary of 256 characters is reported before an
// unknown type, which is checked last. The form of an email address is not checked, only its
// length.
std::optional<std::string> validate_feedback_args(const SubmitFeedbackArgs& a) {
  if (blank(a.summary)) return "Summary is required.";
  if (char_count(a.summary) > summary_limit) return too_long("Summary", summary_limit);
  if (blank(a.description)) return "Description is required.";
  if (char_count(a.description) > description_limit) return too_long("Description", description_limit);
  if (a.reporter) {
    if (a.reporter->name && char_count(*a.reporter->name) > reporter_name_limit) {
      return too_long("Reporter name", reporter_name_limit);
    }
    if (a.reporter->email && char_count(*a.reporter->email) > reporter_email_limit) {
      return too_long("Reporter email", reporter_email_limit);
    }
  }
  if (a.context) {
    if (a.context->app_version && char_count(*a.context->app_version) > app_version_limit) {
      return too_long("App version", app_version_limit);
    }
    if (a.context->os && char_count(*a.context->os) > os_limit) return too_long("Operating system", os_limit);
    if (a.context->user_agent && char_count(*a.context->user_agent) > user_agent_limit) {
      return too_long("User agent", user_agent_limit);
    }
  }
  // The comparison is exact: "Bug" and " feedback" are both refused.
  if (a.type != "bug" && a.type != "feedback") return "Unknown feedback type: " + a.type;
  return std::nullopt;
}

// Reads a body whose shape cannot be relied on, so each level is tested before use and a record
// without a text message is skipped instead of spoiling the others.
std::string describe_invalid_fields(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return "";
  auto errors = body->find("errors");
  if (errors == body->end() || !errors->is_array()) return "";
  std::string entries;
  for (const auto& e : *errors) {
    if (!e.is_object()) continue;
    auto message = e.find("message");
    if (message == e.end() || !message->is_string()) continue;
    std::string entry = message->get<std::string>();
    auto path = e.find("path");
    // The test for an empty path must come before back(), which is undefined on an empty array. A
    // path such as ["items", 3] ends in a number, so its message is kept without a suffix.
    if (path != e.end() && path->is_array() && !path->empty() && path->back().is_string()) {
      entry += " (" + path->back().get<std::string>() + ")";
    }
    if (!entries.empty()) entries += "; ";
    entries += entry;
  }
  // The colon is added only if there are entries, so the caller can always append a full stop and
  // get either "invalid." or "invalid: Too short."
  return entries.empty() ? "" : ": " + entries;
}

// Only 201 counts as success; even 200 ends in the default branch. The body matters for 400 alone.
FeedbackSubmitOutcome build_outcome_for_status(std::uint16_t status, const std::optional<nlohmann::json>& body) {
  switch (status) {
    case 201: return outcome(true, "success", "Thanks! Your report has been submitted.");
    case 400:
      return outcome(false, "validation", "The report was rejected as invalid" + describe_invalid_fields(body) + ".");
    case 413: return outcome(false, "validation", "The report is too large. Please shorten it and try again.");
    case 429:
      return outcome(false, "rate_limited", "Too many reports sent recently. Please wait a moment and try again.");
    case 502:
      return outcome(false, "transient", "The feedback service is temporarily unavailable. Please try again later.");
    default:
      return outcome(false, "error", "Could not submit feedback (server returned " + std::to_string(status) + ").");
  }
}

Result<net::ServiceClient> build_http_client(const updates::MakerServices& services) {
  net::ServiceClientConfig config;
  config.total_timeout = request_timeout;
  config.max_redirects = max_redirects;
  config.body_limit = answer_limit_bytes;
  // A certificate text that cannot be used makes build fail, which is the case reported below.
  config.ca_pem = services.ca_pem;
  auto client = net::ServiceClient::build(std::move(config));
  if (!client) return fail(QuelmarError::other("Failed to build HTTP client: " + client.error().to_string()));
  return std::move(*client);
}

// The endpoint and the report are taken by value so that the coroutine owns them across its
// suspension. The client is a reference and must outlive the whole call.
boost::asio::awaitable<FeedbackSubmitOutcome> submit(const net::ServiceClient& client, std::string endpoint,
                                                     SubmitFeedbackArgs args) {
  net::ServiceRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body(args);
  auto response = co_await client.send(std::move(request));
  // No response at all is a network outcome; an answer with an error status goes on to the mapping
  // below.
  if (!response) {
    log::error(log_target, "submit_feedback: request failed: {}", response.error().to_string());
    co_return network_outcome(response.error());
  }
  std::optional<nlohmann::json> body;
  // A body over the limit is incomplete and is not parsed. Bytes that are not UTF-8 are replaced
  // first, and text that is not JSON leaves the body empty, so the status still decides the
  // outcome and only the details are lost.
  if (!response->over_limit) {
    if (auto parsed = json::parse(lossy_utf8(response->body))) body = std::move(*parsed);
  }
  auto result = build_outcome_for_status(static_cast<std::uint16_t>(response->status), body);
  // Both log lines carry just the type, or the status and kind; the report's text and the
  // reporter's address stay out of them.
  if (result.ok) {
    log::info(log_target, "submit_feedback: {} report accepted", args.type);
  } else {
    log::warn(log_target, "submit_feedback: report not accepted (status {}, kind {})", response->status, result.kind);
  }
  co_return result;
}

std::vector<dispatcher::CommandDesc> commands(updates::MakerServices services) {
  using namespace dispatcher;
  return {async_command("submit_feedback", [services](Invocation inv) -> boost::asio::awaitable<Answer> {
    // Copied before the first suspension: the handler may be called again meanwhile.
    const updates::MakerServices maker = services;
    auto raw = arg<json::Json>(inv, "args");
    if (!raw) co_return Answer::error(raw.error());
    auto args = decode_args(*raw);
    if (!args) co_return Answer::error(QuelmarError::other(invalid_args_message("args", inv.command, args.error())));
    // A failed check is an answer the form can show, so the command succeeds and ok is false
    // inside the outcome. Returning here also means that no client is built.
    if (auto problem = validate_feedback_args(*args)) {
      co_return Answer{true, to_json(outcome(false, "validation", std::move(*problem)))};
    }
    auto client = build_http_client(maker);
    if (!client) co_return Answer::error(client.error());
    // The client lives in this coroutine's frame until the await is over, as submit requires.
    auto result = co_await submit(*client, maker.feedback_endpoint(), std::move(*args));
    co_return Answer{true, to_json(result)};
  })};
}

}  // namespace quelmar::feedback
