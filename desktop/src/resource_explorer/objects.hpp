/// What the explorer opens from a table row: the object request and its name check, the
/// preparation of the shown document (field-management bookkeeping removed, Secret values
/// replaced by their size), its YAML text, the one-key reveal of a Secret, and the object's
/// events. The preparation is pure; the two
/// commands run under an operation of the explorer's control and never log object content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "resource_explorer/resource_explorer.hpp"
#include "yaml/value.hpp"

namespace quelmar::resource_explorer {

inline constexpr std::string_view invalid_name_message = "Invalid resource name";
inline constexpr std::string_view secret_key_not_found_message = "Secret key not found";
inline constexpr std::string_view last_applied_annotation = "kubectl.kubernetes.io/last-applied-configuration";

struct ExplorerObjectRequest {
  ExplorerKindRef kind;
  std::optional<std::string> namespace_;
  std::string name;
};

struct RevealedSecretValue {
  std::optional<std::string> text;  // the bytes when they are valid UTF-8
  std::uint64_t byte_length = 0;
};

Result<void> validate_object_name(std::string_view name);
/// The checks of an object request before it is registered: its kind, its namespace when
/// given, its name.
Result<void> validate_object_request(const ExplorerObjectRequest& request);

/// The decoded size of canonical padded standard Base64 (no trailing bits), or none.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

/// Removes metadata.managedFields unless asked to keep it; with `redact`, replaces each value
/// of data and stringData by "<redacted: N bytes>" and the last-applied annotation by
/// "<redacted>". Never fails, never adds keys.
nlohmann::json prepare_yaml_value(nlohmann::json value, bool include_managed_fields, bool redact);

/// Whether a fetched object is shown redacted: the core group's Secret by kind or by plural,
/// or an answer that is itself a v1 Secret whatever the request named.
bool is_secret(const ExplorerKindRef& kind, const nlohmann::json& object);

/// The JSON value as a YAML tree with the same scalar kinds (strings stay strings).
yaml::Value to_yaml_value(const nlohmann::json& value);

nlohmann::ordered_json to_json(const RevealedSecretValue& value);

// ---- events ------------------------------------------------------------------------------

inline constexpr std::string_view invalid_uid_message = "Invalid uid";
inline constexpr std::uint32_t events_limit = 250;

/// An instant read from RFC 3339 text: seconds since the epoch (UTC) and nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

std::optional<Instant> parse_rfc3339(std::string_view text);
/// UTC, "T" and "Z", the fraction only when not zero and without trailing zeros.
std::string format_rfc3339(Instant instant);

struct ExplorerEvent {
  std::string type;
  std::string reason;
  std::string message;
  std::int32_t count = 1;
  std::optional<std::string> last_seen;
  std::string source;
  /// The instant of last_seen, for ordering; none when there is no time or it does not parse.
  std::optional<Instant> last_seen_at;
};

Result<void> validate_uid(std::string_view uid);
ExplorerEvent explorer_event_from_event(const nlohmann::json& event);
/// Newest first by instant, events without a time last, ties in the server's order.
void sort_events(std::vector<ExplorerEvent>& events);
nlohmann::ordered_json to_json(const ExplorerEvent& event);

boost::asio::awaitable<Result<std::vector<ExplorerEvent>>> list_events(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::optional<std::string>& ns,
    const std::string& uid, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id);

// ---- commands ----------------------------------------------------------------------------

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_object(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const ExplorerObjectRequest& request,
    bool include_managed_fields, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id);

boost::asio::awaitable<Result<RevealedSecretValue>> reveal_secret_key(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::string& ns, const std::string& name,
    const std::string& key, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id);

/// `resource_explorer_get_object`, `resource_explorer_reveal_secret_key` and
/// `resource_explorer_list_events`.
std::vector<dispatcher::CommandDesc> object_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer);

}  // namespace quelmar::resource_explorer

namespace quelmar::json {
template <>
struct Decoder<resource_explorer::ExplorerObjectRequest> {
  static Decoded<resource_explorer::ExplorerObjectRequest> decode(const Json& v);
};
}  // namespace quelmar::json
