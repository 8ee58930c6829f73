/// The embedded front end as the shell serves it: a read-only table from request path to one
/// Brotli stream, decompressed per request, with the MIME type taken from the extension.
/// The table itself is generated at build time; this module only looks it up. Pure
/// functions over constant data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelmar::shell {

struct Asset {
  std::string_view path;                     // "/index.html", "/assets/index-AbCd1234.js"
  std::span<const std::uint8_t> compressed;  // one Brotli stream
};

class AssetTable {
 public:
  AssetTable() = default;
  /// `assets` must be sorted by path and outlive the table.
  explicit AssetTable(std::span<const Asset> assets) : m_assets(assets) {}

  /// The entry for a request path (query and fragment ignored, "/" meaning "/index.html").
  [[nodiscard]] const Asset* find(std::string_view request_path) const;
  [[nodiscard]] std::span<const Asset> entries() const noexcept { return m_assets; }

 private:
  std::span<const Asset> m_assets;
};

/// The path part of a request: query and fragment cut off, "" and "/" become "/index.html".
std::string_view request_path(std::string_view path_with_query);

/// Decompresses one Brotli stream; fails on a damaged or truncated stream.
tl::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli);

/// The Content-Type for a file name; unknown extensions are "application/octet-stream".
std::string_view mime_type(std::string_view path);

}  // namespace quelmar::shell
