/*
 * Turns a failed exchange into texts for people and logs. The constructor settles the diagnostic
 * text once, so reading it later costs nothing. The chain methods walk the sources from the
 * outermost inwards on each call. The two free functions render an I/O error and an address.
 */
#include "net/error.hpp"

#include <cstring>

namespace quelmar::net {

Error::Error(ErrorKind kind, std::string text, std::vector<ErrorLink> sources, std::string diagnostic)
    : m_kind(kind), m_text(std::move(text)), m_sources(std::move(sources)), m_diagnostic(std::move(diagnostic)) {
  if (m_diagnostic.empty()) {
    // Nothing more specific was known: render the chain itself.
    m_diagnostic = "Error(\"" + m_text + "\"";
    for (const auto& s : m_sources) m_diagnostic += ", \"" + s.text + "\"";
    m_diagnostic += ")";
  }
}

std::vector<std::string> Error::chain_texts() const {
  std::vector<std::string> out;
  out.reserve(m_sources.size() + 1);
  out.push_back(m_text);
  for (const auto& s : m_sources) out.push_back(s.text);
  return out;
}

std::optional<IoErrorKind> Error::io_kind() const {
  std::optional<IoErrorKind> kind;
  // Later links overwrite earlier ones, so if the first and third links carry a kind, the third
  // one's is returned.
  for (const auto& s : m_sources)
    if (s.io_kind) kind = s.io_kind;
  return kind;
}

std::string Error::to_string() const {
  std::string out = m_text;
  for (const auto& s : m_sources) out += ": " + s.text;
  return out;
}

std::string io_error_diagnostic(const IoError& error) {
  // An errno of 0 means no system error lies behind this one, so its own message is shown instead.
  if (error.os_errno != 0) {
    return "Os { code: " + std::to_string(error.os_errno) + ", kind: " + io_error_kind_name(error.kind) +
           ", message: \"" + std::strerror(error.os_errno) + "\" }";
  }
  return std::string("Custom { kind: ") + io_error_kind_name(error.kind) + ", error: \"" + error.message + "\" }";
}

std::string socket_address_text(std::string_view ip, unsigned port) {
  std::string out;
  if (ip.find(':') != std::string_view::npos) {
    out = "[" + std::string(ip) + "]";
  } else {
    out = std::string(ip);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace quelmar::net
