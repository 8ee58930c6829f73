/// Where the maker's services live and whom to trust for them: the API service (version
/// policy, feedback), the web domain that download pages may point at, the update domain
/// that packages must come from, the pre-release feed, and the running version. Production
/// values are built in; tests hand in loopback fakes and their authority instead. Plain
/// data; any thread.
#pragma once

#include <optional>
#include <string>

namespace quelmar::updates {

struct MakerServices {
  /// "https://host[:port]" of the API service, without a trailing slash.
  std::string api_base;
  /// Download pages must be https on exactly this host.
  std::string web_domain;
  /// Update manifests' package addresses must be https on this host or a subdomain of it.
  std::string update_domain;
  /// The pre-release channel's manifest address.
  std::string prerelease_feed;
  /// Trusted in place of the system store.
  std::optional<std::string> ca_pem;
  /// The running application's version.
  std::string app_version;

  [[nodiscard]] std::string version_policy_endpoint() const { return api_base + "/v1/version-policy"; }
  [[nodiscard]] std::string feedback_endpoint() const { return api_base + "/v1/feedback-api"; }

  static MakerServices production(std::string app_version) {
    MakerServices s;
    s.api_base = "https://api.quelmar.io";
    s.web_domain = "quelmar.io";
    s.update_domain = "quelmar.io";
    s.prerelease_feed = "https://prerelease-updates.quelmar.io/latest.json";
    s.app_version = std::move(app_version);
    return s;
  }
};

}  // namespace quelmar::updates
