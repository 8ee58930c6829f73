/// The version-policy check the page runs at start. No version-policy service is configured
/// in this build, so every check reports that no decision is available (the page then
/// starts normally); the service, its decision and cache join this module later.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace quelmar::version_policy {

/// check_app_version
std::vector<dispatcher::CommandDesc> commands();

}  // namespace quelmar::version_policy
