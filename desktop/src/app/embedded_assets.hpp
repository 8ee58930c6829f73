/// The files compiled into the executable: the front end's build (or the placeholder page)
/// as Brotli streams with the hash sources of its scripts, the scripts the shell injects into
/// its pages, and the configuration files of desktop/config as they are. Generated at build
/// time; constant data, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace quelmar::embedded_assets {

struct InlineHashes {
  std::string_view page;
  std::string_view hashes;  // hash sources separated by one space; empty when none
};

std::span<const shell::Asset> assets();
/// "'sha256-…'" of every script file, in ascending order.
std::span<const std::string_view> script_hashes();
/// Per HTML page, the hash sources of its inline scripts.
std::span<const InlineHashes> inline_script_hashes();
/// The served files' size before compression.
std::size_t uncompressed_bytes();
bool is_placeholder();
/// Scripts the shell injects into its pages by itself, by file name ("ipcBridge.js"), sorted;
/// never served and not among the script hashes.
std::span<const shell::Asset> injected_scripts();

/// A configuration file of desktop/config by its path there ("app.json", "icons/32x32.png").
std::span<const std::uint8_t> config_file(std::string_view path);
inline std::string_view config_text(std::string_view path) {
  const auto bytes = config_file(path);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quelmar::embedded_assets
