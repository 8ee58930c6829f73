/// The self-update service: an updater built from the configured feed endpoints and the
/// update-signing public key checks a feed's JSON manifest ({version, platforms: {key:
/// {url, signature}}}) for a newer version, downloads the package of this installation's
/// kind over https from the pinned update domain only, verifies its signature before handing
/// the bytes back, and installs and restarts through an `Installer`. Coroutines run on the
/// caller's executor; the installer's calls block and belong on a blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "json/nlohmann.hpp"
#include "updater/signature.hpp"

namespace quelmar::updater {

template <class T>
using Outcome = tl::expected<T, std::string>;

/// The kind of installation, from the marker the packaging step leaves.
enum class PackageKind { deb, rpm, app_image, msi, nsis };

/// "deb", "rpm", "appimage", "msi", "nsis" (any case) -> the kind.
std::optional<PackageKind> parse_package_kind(std::string_view marker);
/// The marker file `package-kind` in the resource directory; none when missing or unknown.
std::optional<PackageKind> detect_package_kind(const std::string& resource_dir);

/// The configuration's updater section.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

/// What the running installation is and whom it trusts.
struct UpdaterEnvironment {
  std::string current_version;
  /// "linux-x86_64" on x86-64.
  std::string target;
  std::optional<PackageKind> kind;
  /// Packages come over https from this host or its subdomains only.
  std::string package_domain;
  /// Trusted in place of the system store (tests).
  std::optional<std::string> ca_pem;
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds{30};
  std::chrono::milliseconds download_timeout = std::chrono::minutes{10};
};

inline constexpr std::size_t manifest_limit_bytes = 1024 * 1024;
inline constexpr std::size_t package_limit_bytes = std::size_t{512} * 1024 * 1024;

/// "linux-x86_64" for this build's processor.
std::string build_target();

struct Update {
  std::string version;
  nlohmann::json manifest;
  /// The package entry for this installation, when the manifest has one.
  std::optional<std::string> download_url;
  std::optional<std::string> signature;
};

/// Semantic-version order; nothing when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

/// Installs downloaded packages and restarts the application. Calls block.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Outcome<void> install(const std::string& package, std::optional<PackageKind> kind) = 0;
  /// Does not return when it succeeds.
  virtual void restart() = 0;
};

/// The real one: dpkg or rpm through pkexec, an AppImage replaced in place; the process
/// restarts with its own arguments. The package goes into a fresh owner-only directory, and
/// the privileged step installs a root-owned copy only once its SHA-256 matches the digest of
/// the verified bytes, so nothing swapped in while the password prompt is open is installed.
std::shared_ptr<Installer> system_installer();

class Updater {
 public:
  /// Asks the endpoints in order; the first that answers decides.
  boost::asio::awaitable<Outcome<std::optional<Update>>> check() const;
  /// The verified package bytes. A package whose signed trusted comment names another
  /// version than the offered one, or whose signed or offered version is not newer than the
  /// running one, is refused: an old signed package cannot come back under a new number.
  boost::asio::awaitable<Outcome<std::string>> download(
      const Update& update, std::function<void(std::size_t, std::optional<std::size_t>)> on_chunk,
      std::function<void()> on_finish) const;

 private:
  friend class UpdaterBuilder;
  Updater(std::vector<std::string> endpoints, PublicKey key, UpdaterEnvironment env)
      : m_endpoints(std::move(endpoints)), m_key(key), m_env(std::move(env)) {}
  std::vector<std::string> m_endpoints;
  PublicKey m_key;
  UpdaterEnvironment m_env;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, UpdaterEnvironment env) : m_config(std::move(config)), m_env(std::move(env)) {}
  /// Replaces the endpoint list; refuses an address that is not https.
  Outcome<void> endpoints(std::vector<std::string> endpoints);
  Outcome<Updater> build() const;

 private:
  UpdaterConfig m_config;
  UpdaterEnvironment m_env;
};

/// Texts the commands and tests share.
namespace texts {
inline constexpr std::string_view no_package = "The update has no package for this installation.";
inline constexpr std::string_view signature_refused =
    "The update package was refused: its signature does not verify with the configured public key";
inline constexpr std::string_view outside_domain =
    "The update was refused: its package address is not an https address on the maker's update domain";
inline constexpr std::string_view package_changed =
    "The update package changed after it was verified, so nothing was installed. Try the update again.";
/// Followed by the signed version, the offered one and a full stop.
inline constexpr std::string_view version_mismatch = "The update package was refused: it is signed as version ";
/// Followed by the version, the running one and a full stop.
inline constexpr std::string_view not_newer = "The update package was refused: its version ";
}  // namespace texts

}  // namespace quelmar::updater
