/// Single objects of the explorer: the object request and its name check, the preparation of
/// the shown document (field-management bookkeeping removed, Secret values replaced by their
/// size), its YAML text, and the one-key reveal of a Secret. The preparation is pure; the two
/// commands run under an operation of the explorer's control and never log object content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/json.hpp"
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

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_object(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const ExplorerObjectRequest& request,
    bool include_managed_fields, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id);

boost::asio::awaitable<Result<RevealedSecretValue>> reveal_secret_key(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::string& ns, const std::string& name,
    const std::string& key, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id);

/// `resource_explorer_get_object` and `resource_explorer_reveal_secret_key`.
std::vector<dispatcher::CommandDesc> object_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer);

}  // namespace quelmar::resource_explorer

namespace quelmar::json {
template <>
struct Decoder<resource_explorer::ExplorerObjectRequest> {
  static Decoded<resource_explorer::ExplorerObjectRequest> decode(const Json& v);
};
}  // namespace quelmar::json
