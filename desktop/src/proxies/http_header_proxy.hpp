/// The header forwarder's pure pieces: validating the configured headers, taking the
/// upstream proxy and the API server apart from their URLs, reading the first lines of the
/// two HTTP heads the forwarder sees, checking the local credential, building the CONNECT
/// sent upstream, and making untrusted text safe for messages. No state, no I/O; any thread.
/// Every failure is a QuelmarError of kind http_proxy. Header values and authorization values
/// are secrets: they stay in SecretString and never reach a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "proxies/proxy.hpp"

namespace quelmar::http_header_proxy {

/// One validated header to add to the upstream CONNECT.
struct InjectedHeader {
  std::string name;         // as typed, trimmed; sent with this spelling
  SecretString value;       // the value's bytes
  std::string header_name;  // the name in ASCII lower case, for case-insensitive matching
};

struct UpstreamEndpoint {
  std::string host;  // as in the URL (IPv6 with brackets, letter case kept)
  std::uint16_t port = 80;
  std::optional<SecretString> authorization;  // "Basic ..." from the URL's user-info
};

struct HostPort {
  std::string host;  // IPv6 with brackets
  std::uint16_t port = 0;
};

/// First 200 characters, everything outside printable ASCII as '?', trimmed.
std::string sanitize_for_message(std::string_view text);

Result<InjectedHeader> validate_header(std::string_view name, std::string_view value);
Result<void> validate_headers(std::span<const kubernetes::proxy::ProxyHeaderInput> headers);

Result<UpstreamEndpoint> parse_upstream(std::string_view url);
/// "http://{host}:{port}" with the host in lower case.
Result<std::string> proxy_origin(std::string_view url);
/// Host in lower case, port from the URL or the scheme's default.
Result<HostPort> api_server_target(std::string_view server_url);

Result<std::string> first_line(std::string_view head);
std::string method_of(std::string_view line);
/// Nothing when the line is not a CONNECT request; else the target as written.
Result<std::optional<std::string>> parse_connect_target(std::string_view line);
/// The failure text is the bare reason ("missing port", ...).
Result<HostPort> split_connect_target(std::string_view target);

/// True only for exactly one Proxy-Authorization line in the head, equal to `expected`
/// (compared in constant time with respect to the contents).
bool has_valid_local_authorization(std::string_view head, std::string_view expected);

/// The whole CONNECT head for the upstream. A configured Proxy-Authorization header
/// replaces the URL's credentials.
SecretString build_connect_request(std::string_view target, const std::optional<SecretString>& upstream_authorization,
                                   std::span<const InjectedHeader> headers);

bool is_success_status(std::string_view status_line);
std::string describe_connect_failure(std::string_view host, std::uint16_t port, std::string_view target,
                                     std::string_view status_line);

}  // namespace quelmar::http_header_proxy
