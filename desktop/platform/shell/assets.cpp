/*
 * Finds the asset for a request and expands it. A request is cut down to its path, which
 * AssetTable::find looks up by binary search; the entry found holds the stream that decompress
 * turns into a new string, and mime_type reads the content type from the path's extension. Nothing
 * is kept between calls, so every decompress call sets up its own decoder and does the whole work
 * again.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace quelmar::shell {

std::string_view request_path(std::string_view path_with_query) {
  // Without "?" or "#" the search gives npos and substr keeps everything. The result is a view
  // into the caller's text, so it must not outlive it. "/?v=2#top" is first cut to "/" and then
  // becomes "/index.html".
  auto path = path_with_query.substr(0, path_with_query.find_first_of("?#"));
  if (path.empty() || path == "/") return "/index.html";
  return path;
}

const Asset* AssetTable::find(std::string_view path_with_query) const {
  const auto path = request_path(path_with_query);
  // The first entry not less than the path may be a different one, hence the equality check below:
  // "/assets/" lands on "/assets/index-x.js" and must still be a miss.
  auto it = std::lower_bound(m_assets.begin(), m_assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == m_assets.end() || it->path != path) return nullptr;
  return &*it;
}

tl::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return tl::unexpected(std::string("out of memory"));
  std::string out;
  const std::uint8_t* next_in = brotli.data();
  std::size_t avail_in = brotli.size();
  std::array<std::uint8_t, 64 * 1024> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass offers the whole buffer again, while next_in and avail_in carry on where the decoder
  // stopped. All input is there from the start, so a request for more means the stream was cut
  // short.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    error = "truncated stream";
  } else if (avail_in != 0) {
    error = "data after the end of the stream";
  }
  // The error code is read from the state, so the state may go only after the message has been
  // built.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return tl::unexpected(std::move(error));
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/assets.d/file" the dot is at 7 and the
  // slash at 9, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const auto ext = path.substr(dot + 1);
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace quelmar::shell
