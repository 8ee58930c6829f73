/// What an application hands the shell when it starts: identity, the windows to create,
/// the embedded pages with their policy and headers, the permission table, the directories
/// that scope variables name, and the icon. Plain values built once before the event loop;
/// read-only afterwards, from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace quelmar::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded front end, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool javascript = true;
  bool zoom_hotkeys = false;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the single-instance bus name
  std::vector<WindowConfig> windows;

  AssetTable assets;
  /// The page's bridge script with its key marker, for bridge_script().
  std::string bridge_script;
  std::string content_security_policy;
  std::vector<std::pair<std::string, std::string>> headers;  // added to every embedded response

  Acl acl;
  /// Values of "$NAME" in scope patterns (APPLOG, RESOURCE, HOME, ...).
  std::map<std::string, std::string, std::less<>> scope_variables;
  /// Directories by the names the page resolves ("AppLog", "Resource", "Home", ...).
  std::map<std::string, std::filesystem::path, std::less<>> directories;
  /// Where the window-geometry plugin keeps its state.
  std::filesystem::path window_state_file;
  /// The web process extensions WebKit loads into the page's process (empty: none).
  std::filesystem::path web_extensions_dir;

  std::span<const std::uint8_t> icon_png;  // the default window and tray icon
};

}  // namespace quelmar::shell
