// Build tool: packs a folder of web assets for embedding. Every file is compressed as one
// Brotli stream (cached by content digest, so an unchanged file is never compressed twice),
// the distinct streams are concatenated into one blob for the assembler's .incbin (identical
// files share one slice), and a C++ table
// from request path to blob slice is written together with the CSP hash sources of every
// script file and of inline scripts in HTML files. Scripts that the shell injects into its pages
// itself (the IPC bridge) go into the same blob under their file names, in a table of their own:
// they are neither served nor hashed. Outputs are rewritten only when changed.
//
// usage: quelmar_asset_pack <input dir> <output dir> <cache dir> <placeholder: 0|1> [<injected script>...]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "base/digest.hpp"
#include "shell/csp.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == content) return;
  const auto tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
      std::fprintf(stderr, "asset_pack: cannot write %s\n", tmp.c_str());
      std::exit(1);
    }
  }
  fs::rename(tmp, p);
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "asset_pack: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// Inline <script> bodies of an HTML page (a script element without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    const auto tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    const auto close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    const auto tag = html.substr(pos, tag_end - pos);
    if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: quelmar_asset_pack <input dir> <output dir> <cache dir> <placeholder 0|1> "
                 "[<injected script>...]\n");
    return 2;
  }
  const fs::path input = argv[1], output = argv[2], cache = argv[3];
  const bool placeholder = std::string(argv[4]) == "1";
  fs::create_directories(output);
  fs::create_directories(cache);

  struct File {
    std::string path;  // request path, or the file name of an injected script
    fs::path source;
    bool injected = false;
    std::string compressed;
    std::size_t size = 0;
  };
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(input)) {
    if (!e.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(e.path(), input).generic_string(), e.path(), false, {}, 0});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  const std::size_t served = files.size();
  for (int i = 5; i < argc; ++i) {
    const fs::path source = argv[i];
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
      std::fprintf(stderr, "asset_pack: no injected script %s\n", source.c_str());
      return 1;
    }
    files.push_back({source.filename().string(), source, true, {}, 0});
  }
  std::sort(files.begin() + static_cast<std::ptrdiff_t>(served), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;
  std::vector<std::string> contents(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    contents[i] = read_file(files[i].source);
    files[i].size = contents[i].size();
    if (files[i].injected) continue;
    if (is_script(files[i].path)) script_hashes.push_back(quelmar::shell::script_hash_source(contents[i]));
    if (files[i].path.ends_with(".html")) {
      auto& list = inline_hashes[files[i].path];
      for (const auto& body : inline_scripts(contents[i])) list.push_back(quelmar::shell::script_hash_source(body));
    }
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  // Identical files (the probe pages carry copies of the editor's workers) are compressed once
  // and share one slice of the blob.
  std::vector<std::string> digests(files.size());
  std::map<std::string, std::size_t> first_with;
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < files.size(); ++i) {
    digests[i] = quelmar::digest::sha256_hex(contents[i]);
    if (first_with.emplace(digests[i], i).second) distinct.push_back(i);
  }
  // The largest files first: the few big bundles take most of the time, and one of them taken
  // last would leave the other threads idle while it compresses.
  std::stable_sort(distinct.begin(), distinct.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next++) < distinct.size();) {
      const std::size_t i = distinct[k];
      const auto cached = cache / (digests[i] + ".br");
      std::error_code ec;
      if (fs::exists(cached, ec)) {
        files[i].compressed = read_file(cached);
      } else {
        files[i].compressed = brotli(contents[i]);
        const auto tmp = cached.string() + ".tmp" + std::to_string(i);
        { std::ofstream(tmp, std::ios::binary) << files[i].compressed; }
        fs::rename(tmp, cached, ec);
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned n = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  std::string blob;
  std::map<std::string, std::size_t> offsets;  // digest -> the slice's start in the blob
  std::ostringstream table;
  std::size_t total_plain = 0;
  table << "// Generated by quelmar_asset_pack. Do not edit.\n"
        << "#include \"app/embedded_assets.hpp\"\n\n"
        << "extern \"C\" const std::uint8_t quelmar_embedded_asset_blob[];\n\n"
        << "namespace quelmar::embedded_assets {\nnamespace {\n"
        << "const shell::Asset table[] = {\n";
  const auto rows = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& f = files[i];
      const auto& stream = files[first_with.at(digests[i])].compressed;
      const auto [slice, added] = offsets.emplace(digests[i], blob.size());
      if (added) blob += stream;
      table << "    {" << cpp_string(f.path) << ", {quelmar_embedded_asset_blob + " << slice->second << ", "
            << stream.size() << "}},\n";
      if (!f.injected) total_plain += f.size;
    }
    if (from == to) table << "    {\"\", {}},\n";
  };
  rows(0, served);
  table << "};\n"
        << "const shell::Asset injected_table[] = {\n";
  rows(served, files.size());
  table << "};\n"
        << "constexpr std::string_view hashes[] = {\n";
  for (const auto& h : script_hashes) table << "    " << cpp_string(h) << ",\n";
  if (script_hashes.empty()) table << "    \"\",\n";
  table << "};\n"
        << "const InlineHashes inline_table[] = {\n";
  for (const auto& [page, list] : inline_hashes) {
    std::string joined;
    for (const auto& h : list) joined += (joined.empty() ? "" : " ") + h;
    table << "    {" << cpp_string(page) << ", " << cpp_string(joined) << "},\n";
  }
  if (inline_hashes.empty()) table << "    {\"\", \"\"},\n";
  table << "};\n}  // namespace\n\n"
        << "std::span<const shell::Asset> assets() { return {table, " << served << "}; }\n"
        << "std::span<const shell::Asset> injected_scripts() { return {injected_table, " << files.size() - served
        << "}; }\n"
        << "std::span<const std::string_view> script_hashes() { return {hashes, " << script_hashes.size() << "}; }\n"
        << "std::span<const InlineHashes> inline_script_hashes() { return {inline_table, " << inline_hashes.size()
        << "}; }\n"
        << "std::size_t uncompressed_bytes() { return " << total_plain << "; }\n"
        << "bool is_placeholder() { return " << (placeholder ? "true" : "false") << "; }\n"
        << "}  // namespace quelmar::embedded_assets\n";

  write_if_changed(output / "assets.bin", blob);
  write_if_changed(output / "assets_table.cpp", table.str());
  const auto bin = fs::absolute(output / "assets.bin").string();
  write_if_changed(output / "assets_blob.S",
                   "    .section .rodata\n    .global quelmar_embedded_asset_blob\n    .balign 16\n"
                   "quelmar_embedded_asset_blob:\n    .incbin \"" +
                       bin +
                       "\"\n    .byte 0\n"
                       "    .section .note.GNU-stack,\"\",@progbits\n");
  std::printf("asset_pack: %zu files, %zu bytes, %zu compressed, %zu injected scripts\n", served, total_plain,
              blob.size(), files.size() - served);
  return 0;
}
