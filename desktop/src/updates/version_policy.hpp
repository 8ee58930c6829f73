/// The maker's version policy: whether a version may still run. Owns the decision record
/// and its checks, the trusted download address rule, the cache file `version-policy.json`
/// in the configuration directory, the one policy request (also used by the update install)
/// and `check_app_version`, which holds `VersionPolicyState`'s async mutex for the whole
/// check. Runs on the async runtime's workers; the cache is read and written in the task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/dispatcher.hpp"
#include "base/io_error.hpp"
#include "net/service_client.hpp"
#include "runtime/async_mutex.hpp"
#include "updates/maker_services.hpp"

namespace quelmar::version_policy {

inline constexpr std::size_t response_limit_bytes = 16384;
inline constexpr auto request_timeout = std::chrono::seconds{5};
inline constexpr std::size_t supported_versions_limit_bytes = 1024;
inline constexpr std::size_t message_limit_chars = 1000;
inline constexpr std::size_t download_url_limit_bytes = 2048;
inline constexpr std::string_view cache_file_name = "version-policy.json";
inline constexpr std::string_view log_target = "quelmar_ide_lib::version_policy";

inline constexpr std::string_view size_limit_text = "version policy response exceeds size limit";
inline constexpr std::string_view invalid_response_text = "invalid version policy response";

struct VersionDecision {
  std::string version;
  bool supported = false;
  std::string supported_versions;
  std::string message;
  std::string download_url;

  [[nodiscard]] bool is_valid_for(std::string_view running_version, std::string_view web_domain) const;
  friend bool operator==(const VersionDecision&, const VersionDecision&) = default;
};

/// Reads one decision (object, or the five values as an array), with the reader's texts.
tl::expected<VersionDecision, std::string> parse_decision(std::string_view text);
/// Compact JSON, keys in record order.
std::string to_json(const VersionDecision& decision);

/// https, exactly `web_domain`, no user-info, no port but the default, at most 2,048 bytes.
bool is_trusted_download_url(std::string_view url, std::string_view web_domain);

std::optional<VersionDecision> read_cache(const std::filesystem::path& path, std::string_view version,
                                          std::string_view web_domain);
tl::expected<void, IoError> write_cache(const std::filesystem::path& path, const VersionDecision& decision);

/// The policy client: 5 seconds in all, redirects not followed.
net::Result<net::ServiceClient> build_client(const updates::MakerServices& services);

/// The decision for `version`, checked, or an error text.
boost::asio::awaitable<tl::expected<VersionDecision, std::string>> fetch_decision(const net::ServiceClient& client,
                                                                                  std::string endpoint,
                                                                                  std::string version,
                                                                                  std::string web_domain);

/// The update install's re-check of the version it is about to install: fails only on a
/// valid decision that blocks it, or when no client can be built.
boost::asio::awaitable<tl::expected<void, std::string>> ensure_update_supported(updates::MakerServices services,
                                                                                std::string version);
inline constexpr std::string_view update_unsupported_text =
    "The available update is also unsupported. Use the download page to install a supported version.";

struct VersionPolicyState {
  runtime::AsyncMutex lock;
  /// Guarded by `lock`.
  std::optional<VersionDecision> remembered;
};

/// The answer of `check_app_version` as JSON text.
boost::asio::awaitable<std::string> check_app_version(VersionPolicyState& state, updates::MakerServices services);

/// check_app_version
std::vector<dispatcher::CommandDesc> commands(VersionPolicyState& state, updates::MakerServices services);

}  // namespace quelmar::version_policy
