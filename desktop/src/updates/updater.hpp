/// The update commands: `updater_check` asks the feed (stable, or the pre-release feed when
/// QUELMAR_PRE_RELEASE_UPDATES selects it) whether a newer version is offered;
/// `updater_install` checks again, re-asks the version policy about the offered version,
/// refuses a deb or rpm installation the feed has no package for, then downloads the
/// signed package, installs it and restarts. Keeps no state; tasks on the async runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.hpp"
#include "updater/updater.hpp"
#include "updates/maker_services.hpp"

namespace quelmar::updates {

inline constexpr std::string_view prerelease_variable = "QUELMAR_PRE_RELEASE_UPDATES";
inline constexpr std::string_view no_update_text =
    "No update is available on this update channel. Use the download page to install a supported version.";
inline constexpr std::string_view deb_problem_text =
    "This update is not available as a .deb package for installing from inside the app. Download the new .deb from "
    "the download page and install it over this one - your settings are kept.";
inline constexpr std::string_view rpm_problem_text =
    "This update is not available as an .rpm package for installing from inside the app. Download the new .rpm from "
    "the download page and install it over this one - your settings are kept.";

struct UpdateServices {
  /// The configuration's feed endpoints and update-signing public key.
  updater::UpdaterConfig config;
  MakerServices maker;
  std::shared_ptr<updater::Installer> installer;
  std::optional<updater::PackageKind> kind;
  std::string target = updater::build_target();
};

/// The pre-release feed when the variable selects it (anything but empty, "0", "no" or
/// "false", trimmed, any case), read anew on every call.
std::optional<std::string> pre_release_update_endpoint(const MakerServices& maker);

/// The refusal for a deb or rpm installation whose package the manifest does not offer.
std::optional<std::string> linux_update_package_problem(std::optional<updater::PackageKind> kind,
                                                        const nlohmann::json& manifest, const std::string& target);

/// updater_check, updater_install
std::vector<dispatcher::CommandDesc> commands(UpdateServices services);

}  // namespace quelmar::updates
