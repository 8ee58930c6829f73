/*
 * Asks the policy service whether a version may run and turns the outcome into a short JSON
 * status. A decision, fetched or cached, passes through parse_decision and then is_valid_for
 * before it is used, so both sources meet the same rules. check_app_version first fills the shared
 * state from the cache file, then makes the request, and falls back on the remembered decision
 * when the request yields none. ensure_update_supported makes the same request for a version its
 * caller names, but touches neither the cache nor the state.
 */
#include "updates/version_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/app_dirs.hpp"
#include "app/private_fs.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "log/log.hpp"
#include "net/percent.hpp"

namespace quelmar::version_policy {
namespace {

constexpr std::array<std::string_view, 5> decision_fields{"version", "supported", "supportedVersions", "message",
                                                          "downloadUrl"};

bool blank(std::string_view s) {
  return trim_unicode_whitespace(s).empty();
}

// Counts code points, not bytes, so the message limit does not depend on the script: 1000 two-byte
// letters take 2000 bytes and still pass.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](std::uint32_t) { ++n; });
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // Holds 36 characters of UUID text plus the terminating zero that uuid_unparse_lower writes.
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data());
}

}  // namespace

// `supported` is not looked at, since a blocking decision is as valid as an allowing one. The
// exact version match makes a cache file written before an upgrade useless to the upgraded
// program.
bool VersionDecision::is_valid_for(std::string_view running_version, std::string_view web_domain) const {
  if (version != running_version) return false;
  if (blank(supported_versions) || supported_versions.size() > supported_versions_limit_bytes) return false;
  if (blank(message) || char_count(message) > message_limit_chars) return false;
  return is_trusted_download_url(download_url, web_domain);
}

// Success means only that the record is well formed. Version, limits and download address are left
// to is_valid_for, so a caller needs both steps.
tl::expected<VersionDecision, std::string> parse_decision(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected(parsed.error().message);
  auto reader = json::RecordReader::open(*parsed, "VersionDecision", decision_fields);
  if (!reader) return tl::unexpected(reader.error().message);
  VersionDecision d;
  auto read = reader->read(json::Field{"version", d.version}, json::Field{"supported", d.supported},
                           json::Field{"supportedVersions", d.supported_versions}, json::Field{"message", d.message},
                           json::Field{"downloadUrl", d.download_url});
  if (!read) return tl::unexpected(read.error().message);
  return d;
}

std::string to_json(const VersionDecision& d) {
  // ordered_json keeps insertion order, where the plain nlohmann type would sort the keys.
  // Reordering these assignments changes both the cache file and the blocked status text.
  nlohmann::ordered_json j;
  j["version"] = d.version;
  j["supported"] = d.supported;
  j["supportedVersions"] = d.supported_versions;
  j["message"] = d.message;
  j["downloadUrl"] = d.download_url;
  return json::dump_compact(j);
}

bool is_trusted_download_url(std::string_view url, std::string_view web_domain) {
  if (url.size() > download_url_limit_bytes) return false;
  // Accepts only a URI with a scheme and without a fragment, so "/download" and an address ending
  // in "#top" both stop here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (lower(u.scheme()) != "https") return false;
  if (!u.has_authority() || u.host_type() != boost::urls::host_type::name) return false;
  // The host is compared whole and still percent-encoded, ignoring only letter case. A subdomain,
  // or a longer name that merely begins with web_domain, does not match.
  if (lower(u.encoded_host()) != lower(web_domain)) return false;
  if (u.has_userinfo()) return false;
  if (u.has_port() && !u.port().empty()) {
    // An explicit default port is dropped by URL parsing; any other port is refused.
    const auto port = u.port();
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
    // Leading zeros are skipped, so "0443" becomes "443" and passes. For "000" the search returns
    // npos; std::min caps it at the size, and substr then gives an empty string instead of
    // throwing.
    const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits != "443") return false;
  }
  return true;
}

// Every failure, from a missing file to a decision for another version, gives nullopt, so the
// caller treats them all as having no cache.
std::optional<VersionDecision> read_cache(const std::filesystem::path& path, std::string_view version,
                                          std::string_view web_domain) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Refuses an oversized file before reading it; exactly 16384 bytes is still accepted.
  if (st.st_size > static_cast<off_t>(response_limit_bytes)) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (text.size() > response_limit_bytes) return std::nullopt;
  }
  auto decision = parse_decision(text);
  if (!decision || !decision->is_valid_for(version, web_domain)) return std::nullopt;
  return std::move(*decision);
}

// Writes a new file beside the target and renames it over the old one, so a reader finds either
// the old or the new content whole. Sharing the directory keeps the rename within one filesystem,
// and the random name with O_EXCL keeps two writers off the same temporary.
tl::expected<void, IoError> write_cache(const std::filesystem::path& path, const VersionDecision& decision) {
  const auto dir = path.parent_path();
  if (dir.empty()) return tl::unexpected(IoError::custom(IoErrorKind::other, "missing cache directory"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  const auto tmp = dir / ("version-policy-" + new_uuid() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return tl::unexpected(IoError::last());
  // Callers build the error as the argument, so errno is captured before the close and unlink in
  // here can overwrite it.
  auto fail_with = [&](IoError e) -> tl::expected<void, IoError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  const std::string text = to_json(decision);
  if (auto written = private_fs::write_all_synced(fd.get(), text); !written) return fail_with(written.error());
  // A delayed write error can surface at close, so it is checked before the rename. release()
  // gives up ownership first, so the reset() in fail_with does not close the same descriptor
  // number again.
  if (::close(fd.release()) != 0) return fail_with(IoError::last());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_with(IoError::last());
  return {};
}

net::Result<net::ServiceClient> build_client(const updates::MakerServices& services) {
  net::ServiceClientConfig config;
  config.total_timeout = request_timeout;
  config.max_redirects = 0;
  // One byte past the limit tells an answer over it from one exactly at it.
  config.body_limit = response_limit_bytes;
  config.ca_pem = services.ca_pem;
  return net::ServiceClient::build(std::move(config));
}

// `client` is held by reference and must outlive the awaited call, while the strings live in the
// coroutine frame. `endpoint` must carry no query of its own, because "?" is appended to it.
boost::asio::awaitable<tl::expected<VersionDecision, std::string>> fetch_decision(const net::ServiceClient& client,
                                                                                  std::string endpoint,
                                                                                  std::string version,
                                                                                  std::string web_domain) {
  net::ServiceRequest request;
  request.url = endpoint + "?" + net::encode_query({{"version", version}});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return tl::unexpected(response.error().to_string());
  // Statuses below 400 go on to the parser. An unfollowed redirect with an empty body therefore
  // ends as a parse error, not a status error.
  if (response->status >= 400 && response->status <= 599) {
    co_return tl::unexpected(net::status_error_text(response->status, response->url));
  }
  if (response->over_limit) co_return tl::unexpected(std::string(size_limit_text));
  auto decision = parse_decision(response->body);
  if (!decision) co_return tl::unexpected(std::move(decision.error()));
  if (!decision->is_valid_for(version, web_domain)) co_return tl::unexpected(std::string(invalid_response_text));
  co_return std::move(*decision);
}

boost::asio::awaitable<tl::expected<void, std::string>> ensure_update_supported(updates::MakerServices services,
                                                                                std::string version) {
  auto client = build_client(services);
  if (!client) co_return tl::unexpected(client.error().to_string());
  auto decision =
      co_await fetch_decision(*client, services.version_policy_endpoint(), std::move(version), services.web_domain);
  // No usable decision: the install goes on.
  if (decision && !decision->supported) co_return tl::unexpected(std::string(update_unsupported_text));
  co_return tl::expected<void, std::string>{};
}

namespace {

// Joins ready-made JSON text, so to_json must return a complete object. `cached` appears only in a
// blocked answer; an allowed one reads the same whether fresh or remembered.
std::string status_json(const VersionDecision& d, bool cached) {
  if (d.supported) return R"({"kind":"allowed"})";
  return R"({"kind":"blocked","decision":)" + to_json(d) + R"(,"cached":)" + (cached ? "true" : "false") + "}";
}

}  // namespace

boost::asio::awaitable<std::string> check_app_version(VersionPolicyState& state, updates::MakerServices services) {
  auto guard = co_await state.lock.lock();
  const std::string& version = services.app_version;
  std::optional<std::filesystem::path> cache_path;
  if (auto dir = app_dirs::config_dir()) cache_path = *dir / cache_file_name;
  // The file is consulted only while nothing is remembered, so later changes to it do not affect a
  // running process that already holds a decision.
  if (!state.remembered && cache_path) state.remembered = read_cache(*cache_path, version, services.web_domain);

  tl::expected<VersionDecision, std::string> decision = tl::unexpected(std::string());
  if (auto client = build_client(services)) {
    decision = co_await fetch_decision(*client, services.version_policy_endpoint(), version, services.web_domain);
  } else {
    decision = tl::unexpected(client.error().to_string());
  }
  if (decision) {
    if (cache_path) {
      if (auto written = write_cache(*cache_path, *decision); !written) {
        log::warn(log_target, "version policy: cache write failed ({})", written.error().message);
      }
    }
    // Remembered even if the cache write failed, so later checks in this process can still fall
    // back on it.
    state.remembered = *decision;
    co_return status_json(*decision, false);
  }
  log::warn(log_target, "version policy: check unavailable ({})", decision.error());
  if (state.remembered) co_return status_json(*state.remembered, true);
  co_return R"({"kind":"unavailable"})";
}

// `state` is captured by reference and must outlive the returned commands; `services` is copied
// into the closure.
std::vector<dispatcher::CommandDesc> commands(VersionPolicyState& state, updates::MakerServices services) {
  using namespace dispatcher;
  return {async_command("check_app_version", [&state, services](Invocation) -> boost::asio::awaitable<Answer> {
    auto status = co_await check_app_version(state, services);
    co_return Answer{true, std::move(status)};
  })};
}

}  // namespace quelmar::version_policy
