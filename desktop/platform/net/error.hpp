/// The error of a failed HTTP exchange or connection: a display text, its chain of
/// sources (outermost first, each with its own text and an optional I/O kind) and a
/// structured diagnostic text. The error-chain and advice helpers read these fields.
/// Texts never carry credentials: URLs are rendered without user-info and no header
/// value is ever copied in. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/io_error.hpp"

namespace quelmar::net {

/// What went wrong, for callers that branch on it (the texts are for people).
enum class ErrorKind {
  invalid_request,  // bad URL, header or configuration; nothing was sent
  connect,          // name lookup, TCP connect, proxy tunnel or TLS handshake failed
  timed_out,        // connect, write or read time-out
  cancelled,        // the caller cancelled the exchange
  protocol,         // the peer broke HTTP (bad status line, truncated body, closed early)
  io,               // a read or write failed on an established connection
};

/// One link of the chain.
struct ErrorLink {
  std::string text;
  std::optional<IoErrorKind> io_kind;
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text, std::vector<ErrorLink> sources = {}, std::string diagnostic = {});

  [[nodiscard]] ErrorKind kind() const noexcept { return m_kind; }
  /// The outermost error's display text.
  [[nodiscard]] const std::string& text() const noexcept { return m_text; }
  /// The sources below the outermost error, outermost first.
  [[nodiscard]] const std::vector<ErrorLink>& sources() const noexcept { return m_sources; }
  /// The display texts of the error and all its sources, outermost first.
  [[nodiscard]] std::vector<std::string> chain_texts() const;
  /// The innermost I/O kind of the chain, if any link is an operating-system I/O error.
  [[nodiscard]] std::optional<IoErrorKind> io_kind() const;
  /// Structured rendering: shows `kind: ConnectionRefused` for I/O errors and
  /// `ConnectError("tcp connect error", 10.0.0.5:6443, ...)` for failed TCP connects.
  [[nodiscard]] const std::string& diagnostic() const noexcept { return m_diagnostic; }
  /// The chain joined with ": " (for logs and tests).
  [[nodiscard]] std::string to_string() const;

 private:
  ErrorKind m_kind = ErrorKind::io;
  std::string m_text;
  std::vector<ErrorLink> m_sources;
  std::string m_diagnostic;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected(std::move(e));
}

/// Fixed display texts, shared by the client and its tests.
namespace texts {
inline constexpr std::string_view client_connect = "client error (Connect)";
inline constexpr std::string_view client_send = "client error (SendRequest)";
inline constexpr std::string_view tcp_connect = "tcp connect error";
inline constexpr std::string_view dns_error = "dns error";
inline constexpr std::string_view tunnel_auth = "tunnel error: proxy authorization required";
inline constexpr std::string_view tunnel_unsuccessful = "tunnel error: unsuccessful";
inline constexpr std::string_view tunnel_connect_failed = "tunnel error: failed to create underlying connection";
inline constexpr std::string_view tunnel_eof = "tunnel error: unexpected end of file";
inline constexpr std::string_view tunnel_headers_too_long = "tunnel error: proxy headers too long";
inline constexpr std::string_view socks_connect_failed = "SOCKS error: failed to create underlying connection";
inline constexpr std::string_view timed_out = "operation timed out";
inline constexpr std::string_view cancelled = "operation was canceled";
inline constexpr std::string_view closed_early = "connection closed before message completed";
}  // namespace texts

/// The Rust-style rendering of an I/O error used inside diagnostic texts:
/// `Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }` or
/// `Custom { kind: TimedOut, error: "operation timed out" }`.
std::string io_error_diagnostic(const IoError& error);

/// `[fd00::1]:6443` / `10.0.0.5:6443`.
std::string socket_address_text(std::string_view ip, unsigned port);

}  // namespace quelmar::net
