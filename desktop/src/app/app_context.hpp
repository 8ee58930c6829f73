/// The generated application context: identity, the one window "main", the content-security
/// policy (with the build's script hashes) and response headers, the updater settings, the
/// embedded front end and the resolved command permissions of the capability "default".
/// Built once from the compiled-in configuration on the start-up thread; immutable after.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/error.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/csp.hpp"

namespace quelmar::app_context {

struct Package {
  std::string name;
  std::string description;
  std::string version;
  std::string binary;
};

struct Updater {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  Package package;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<shell::WindowConfig> windows;

  std::vector<shell::CspDirective> csp_directives;
  std::string hash_directive;
  std::vector<std::string> script_hashes;
  /// The policy every embedded response carries: the directives with the script hashes.
  std::string content_security_policy;
  std::vector<std::pair<std::string, std::string>> headers;

  std::vector<std::string> capabilities;
  std::vector<PermissionSet> permission_sets;
  /// permission identifier -> the command it allows or denies ("allow-x-y" / "deny-x-y").
  std::map<std::string, std::string> allow_permissions;
  std::map<std::string, std::string> deny_permissions;
  shell::Acl acl;

  std::vector<std::string> icons;
  std::span<const std::uint8_t> default_icon;
  Updater updater;
  shell::AssetTable assets;
  /// The page's bridge script with its key marker (shell::bridge_script fills it in per window).
  std::string bridge_script;
};

/// "allow-" or "deny-" + the command with "_" replaced by "-".
std::string permission_name(std::string_view prefix, std::string_view command);

/// Builds the context from the embedded configuration and assets.
Result<AppContext> build();

/// The application's version and its updater settings, read from the embedded
/// configuration alone (cheap; for the update and version-policy commands).
struct ReleaseInfo {
  std::string version;
  Updater updater;
};
Result<ReleaseInfo> release_info();

}  // namespace quelmar::app_context
