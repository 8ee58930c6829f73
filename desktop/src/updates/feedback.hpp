/// Feedback and problem reports to the maker: the report record and its local checks, the
/// POST to the feedback service and the outcome the form shows. Keeps no state; each call
/// builds its own client (20 seconds in all, redirects followed but never away from https).
/// Runs on the async runtime's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "net/service_client.hpp"
#include "updates/maker_services.hpp"

namespace quelmar::feedback {

inline constexpr std::string_view log_target = "quelmar_ide_lib::feedback";
inline constexpr auto request_timeout = std::chrono::seconds{20};
inline constexpr std::size_t max_redirects = 10;
/// Only a rejection's details are read from the answer.
inline constexpr std::size_t answer_limit_bytes = 64 * 1024;

struct FeedbackReporter {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct FeedbackContext {
  std::optional<std::string> app_version;
  std::optional<std::string> os;
  std::optional<std::string> user_agent;
};

struct SubmitFeedbackArgs {
  std::string summary;
  std::string description;
  std::string type;
  std::optional<FeedbackReporter> reporter;
  std::optional<FeedbackContext> context;
};

struct FeedbackSubmitOutcome {
  bool ok = false;
  std::string kind;
  std::string message;
  friend bool operator==(const FeedbackSubmitOutcome&, const FeedbackSubmitOutcome&) = default;
};

/// Decodes a report with the strict reader's texts.
tl::expected<SubmitFeedbackArgs, std::string> decode_args(const nlohmann::json& value);
/// The request body: compact, keys in record order, absent values left out.
std::string request_body(const SubmitFeedbackArgs& args);
std::string to_json(const FeedbackSubmitOutcome& outcome);

/// The first failing local check's message.
std::optional<std::string> validate_feedback_args(const SubmitFeedbackArgs& args);

FeedbackSubmitOutcome build_outcome_for_status(std::uint16_t status, const std::optional<nlohmann::json>& body);
/// ": a (x); b" from the service's problem records, or "".
std::string describe_invalid_fields(const std::optional<nlohmann::json>& body);

/// "Failed to build HTTP client: ..." as `Other` when it cannot be built.
Result<net::ServiceClient> build_http_client(const updates::MakerServices& services);

/// Validates, posts and reports with `client`.
boost::asio::awaitable<FeedbackSubmitOutcome> submit(const net::ServiceClient& client, std::string endpoint,
                                                     SubmitFeedbackArgs args);

/// submit_feedback
std::vector<dispatcher::CommandDesc> commands(updates::MakerServices services);

}  // namespace quelmar::feedback
