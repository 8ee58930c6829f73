/*
 * Turns failures of cluster connections into text for people and reduces proxy URLs to an endpoint
 * fit for a log line. A client error is first flattened by chain_of into links, outermost first,
 * plus one diagnostic string. error_chain_message_with_debug then picks the best text: the API
 * server's own message, else advice on a recognised connection failure, else the joined chain. The
 * advice depends on fixed phrases in the link texts and on regular expressions over the
 * diagnostic, so a change of wording in the transport layer silently turns it off.
 */
#include "app/message_helpers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <re2/re2.h>

#include "base/utf8.hpp"
#include "kube/client.hpp"
#include "log/log.hpp"
#include "net/percent.hpp"
#include "net/proxy.hpp"

namespace quelmar::utils {
namespace {

constexpr std::string_view log_target = "quelmar_ide_lib::utils";
constexpr std::string_view socks_underlying = "SOCKS error: failed to create underlying connection";
constexpr std::string_view invalid_proxy_url = "<invalid proxy URL>";

// Compiles anew on each call; the function-local statics of the callers make it happen once. The
// object is never freed, so the reference stays valid until the process ends. A pattern that does
// not compile is a programming error and aborts.
const RE2& pattern(const char* text, const char* what) {
  // One compiled pattern per call site, built on first use.
  RE2::Options options;
  options.set_log_errors(false);
  auto* re = new RE2(text, options);
  if (!re->ok()) {
    log::error(log_target, "{}", what);
    std::abort();
  }
  return *re;
}

// From "kind: TimedOut" this captures TimedOut, the same spelling that phrase_for looks up.
const RE2& io_kind_re() {
  static const RE2& re = pattern("kind: ([A-Za-z]+)", "io-kind regex is valid");
  return re;
}

const RE2& connect_addr_re() {
  static const RE2& re = pattern(R"(ConnectError\("[^"]*", ([0-9A-Fa-f:.\[\]]+), )", "connect-address regex is valid");
  return re;
}

// Kinds outside this table give nothing, and the caller then offers no advice at all.
std::optional<std::string_view> phrase_for(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> phrases[] = {
      {"TimedOut", "connection timed out"},          {"ConnectionRefused", "connection refused"},
      {"ConnectionAborted", "connection aborted"},   {"ConnectionReset", "connection reset"},
      {"NetworkUnreachable", "network unreachable"}, {"HostUnreachable", "host unreachable"},
  };
  for (const auto& [k, p] : phrases) {
    if (k == kind) return p;
  }
  return std::nullopt;
}

bool parse_port(std::string_view text, unsigned& port) {
  // Five digits at most keep the sum far from overflow; 99999 is the largest value that can reach
  // the range check. Port 0 and leading zeros pass, and on failure the output is left untouched.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

// "10.0.0.5:6443" or "[fd00::1]:6443" in standard form, or nothing.
std::optional<std::string> socket_address(std::string_view text) {
  unsigned port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires a colon directly after the bracket, so "[fd00::1]" without a port is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    if (!parse_port(text.substr(close + 2), port)) return std::nullopt;
    const std::string ip(text.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  // Splits at the last colon. An IPv6 address without brackets, such as fd00::1:6443, leaves
  // "fd00::1" as the host and fails the IPv4 parse below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) return std::nullopt;
  const std::string ip(text.substr(0, colon));
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

// Unicode white space removed at both ends.
std::string trim(std::string_view s) {
  return std::string(trim_unicode_whitespace(s));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string endpoint(std::string_view scheme, std::string_view host, std::optional<unsigned> port) {
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace

std::string error_chain_message_with_debug(const ErrorChain& error) {
  std::vector<std::string> texts;
  std::optional<IoErrorKind> kind;
  std::optional<std::string> api_message;
  for (const auto& link : error.links) {
    // Drops neighbouring repeats only: "a", "a", "b" becomes "a - b", while "a", "b", "a" keeps
    // its three parts.
    if (texts.empty() || texts.back() != link.text) texts.push_back(link.text);
    // Later links overwrite earlier ones, so the kind nearest the root cause wins. The same holds
    // for the API message, except that a blank one does not replace what was found.
    if (link.io_kind) kind = link.io_kind;
    if (link.api_message) {
      auto trimmed = trim(*link.api_message);
      if (!trimmed.empty()) api_message = std::move(trimmed);
    }
  }
  std::string chain;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) chain += " - ";
    chain += texts[i];
  }
  if (api_message) {
    log::debug(log_target, "{} (chain: {})", *api_message, chain);
    return *api_message;
  }
  std::optional<std::string_view> kind_name;
  if (kind) kind_name = io_error_kind_name(*kind);
  if (auto advice = connection_failure_message(texts, kind_name, error.diagnostic)) {
    log::debug(log_target, "{} (chain: {})", *advice, chain);
    return *advice;
  }
  // A chain ending in this text names no cause for the failed connection, so at debug level the
  // diagnostic is added to the returned message too.
  if (!texts.empty() && texts.back() == socks_underlying && log::enabled(log_target, log::Level::debug)) {
    return chain + " [debug: " + error.diagnostic + "]";
  }
  return chain;
}

std::optional<std::string> connection_failure_message(std::span<const std::string> texts,
                                                      std::optional<std::string_view> kind_name,
                                                      std::string_view diagnostic) {
  auto any = [&](auto pred) { return std::any_of(texts.begin(), texts.end(), pred); };
  if (any([](const std::string& t) { return t == "tunnel error: proxy authorization required"; })) {
    return "The HTTP proxy asked for authorization (407). Check the Proxy Headers for this context in Settings > "
           "Kubeconfig.";
  }
  if (any([](const std::string& t) { return t == "tunnel error: unsuccessful"; })) {
    return "The HTTP proxy refused to connect to the cluster. If it expects a header (for example an API key), check "
           "the Proxy Headers for this context in Settings > Kubeconfig.";
  }
  // Searching backwards from position 0 can match only at the start, so these are prefix tests.
  const bool socks = any([](const std::string& t) { return t.rfind("SOCKS error", 0) == 0; });
  const bool tunnel = any([](const std::string& t) { return t.rfind("tunnel error:", 0) == 0; });
  // A tunnel text alone does not get past this check; it needs one of the connect texts beside it.
  // A SOCKS text is enough by itself.
  if (!socks && !any([](const std::string& t) {
        return t.find("tcp connect error") != std::string::npos ||
               t.find("client error (Connect)") != std::string::npos;
      })) {
    return std::nullopt;
  }
  std::string name;
  if (kind_name) {
    // The diagnostic is searched only when no kind was supplied. A supplied kind that has no
    // phrase ends without advice, even if the diagnostic names another.
    name = std::string(*kind_name);
  } else if (!RE2::PartialMatch(diagnostic, io_kind_re(), &name)) {
    return std::nullopt;
  }
  const auto phrase = phrase_for(name);
  if (!phrase) return std::nullopt;
  std::string address_part;
  std::string address;
  if (RE2::PartialMatch(diagnostic, connect_addr_re(), &address)) {
    // An address that does not parse is left out, and the sentence still reads correctly without
    // it.
    if (auto parsed = socket_address(address)) address_part = " at " + *parsed;
  }
  if (socks)
    return "Can't reach the SOCKS proxy" + address_part + ": " + std::string(*phrase) +
           ". Is the SSH tunnel or proxy running?";
  if (tunnel) {
    return "Can't reach the HTTP proxy" + address_part + ": " + std::string(*phrase) +
           ". Check the proxy-url in the kubeconfig and that the proxy is running.";
  }
  return "Can't reach the Kubernetes API server" + address_part + ": " + std::string(*phrase) +
         ". Check that the cluster is running and reachable from this machine.";
}

// Keeps the order from the outermost error to the deepest source, which root_cause_message relies
// on when it takes the last link. The API message sits on the first link, and I/O kinds come from
// the transport's sources.
ErrorChain chain_of(const kube::ClientError& error) {
  ErrorChain out;
  std::optional<std::string> api_message;
  if (error.status) api_message = error.status->message;
  out.links.push_back(ChainLink{error.text, std::nullopt, api_message});
  if (error.transport) {
    out.links.push_back(ChainLink{error.transport->text(), std::nullopt, std::nullopt});
    for (const auto& source : error.transport->sources()) {
      out.links.push_back(ChainLink{source.text, source.io_kind, std::nullopt});
    }
    out.diagnostic = error.transport->diagnostic();
  } else {
    out.diagnostic = error.text;
  }
  return out;
}

std::string root_cause_message(const ErrorChain& error) {
  return error.links.empty() ? std::string() : error.links.back().text;
}

std::string proxy_endpoint_for_log(std::string_view url) {
  // As URL parsers do: surrounding spaces and control characters are not part of the URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto parts = net::read_url(url);
  if (!parts) return std::string(invalid_proxy_url);
  const std::string scheme = lower(parts->scheme);
  std::string host;
  if (parts->bracketed) {
    // The address in its shortest standard form.
    const std::string text(parts->host);
    in6_addr addr{};
    char buf[INET6_ADDRSTRLEN];
    // Bracketed text that is not a valid IPv6 address is kept, in lower case, instead of rejecting
    // the URL.
    host = "[" +
           (inet_pton(AF_INET6, text.c_str(), &addr) == 1 ? std::string(inet_ntop(AF_INET6, &addr, buf, sizeof buf))
                                                          : lower(text)) +
           "]";
  } else {
    auto decoded = net::percent_decode(parts->host);
    if (!decoded) return std::string(invalid_proxy_url);
    host = lower(*decoded);
  }
  std::optional<unsigned> port;
  if (parts->port && !parts->port->empty()) {
    unsigned p = 0;
    if (!parse_port(*parts->port, p)) return std::string(invalid_proxy_url);
    port = p;
  } else if (scheme == "http" || scheme == "ws") {
    port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    port = 443;
  } else if (scheme == "ftp") {
    port = 21;
  }
  return endpoint(scheme, host, port);
}

std::string proxy_uri_endpoint_for_log(std::string_view uri) {
  const auto parts = net::read_url(uri);
  if (!parts) return std::string(invalid_proxy_url);
  const std::string host = parts->bracketed ? "[" + std::string(parts->host) + "]" : std::string(parts->host);
  std::optional<unsigned> port;
  if (parts->port) {
    unsigned p = 0;
    // A port that does not parse, including an empty one, is omitted; the defaults below apply
    // only when there is no port part.
    if (parse_port(*parts->port, p)) port = p;
  } else if (lower(parts->scheme) == "https") {
    port = 443;
  } else if (lower(parts->scheme) == "http") {
    port = 80;
  }
  return endpoint(parts->scheme, host, port);
}

}  // namespace quelmar::utils
