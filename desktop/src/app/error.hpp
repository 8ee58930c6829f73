/// QuelmarError, the one error type of every command and most internal operations, and
/// Result<T>. Its text is the message; its wire form (what the front end receives) is the
/// message as a JSON string, or {code, message} for coded errors. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quelmar {

enum class ErrorCode { timeout, forbidden, container_not_started, no_previous_run, kubeconfig_invalid };

/// "timeout", "forbidden", "containerNotStarted", "noPreviousRun", "kubeconfigInvalid".
std::string_view error_code_json(ErrorCode code);

inline constexpr std::string_view poisoned_lock_message = "poisoned lock: another task failed inside";

class QuelmarError {
 public:
  enum class Kind {
    io,
    serialization,
    kubernetes,
    kubeconfig,
    pty,
    socks_proxy,
    http_proxy,
    settings,
    secrets,
    wsl,
    editor,
    mutex,
    other,
    coded,
  };

  static QuelmarError io(std::string m) { return {Kind::io, std::move(m)}; }
  static QuelmarError serialization(std::string m) { return {Kind::serialization, std::move(m)}; }
  static QuelmarError kubernetes(std::string m) { return {Kind::kubernetes, std::move(m)}; }
  static QuelmarError kubeconfig(std::string m) { return {Kind::kubeconfig, std::move(m)}; }
  static QuelmarError pty(std::string m) { return {Kind::pty, std::move(m)}; }
  static QuelmarError socks_proxy(std::string m) { return {Kind::socks_proxy, std::move(m)}; }
  static QuelmarError http_proxy(std::string m) { return {Kind::http_proxy, std::move(m)}; }
  static QuelmarError settings(std::string m) { return {Kind::settings, std::move(m)}; }
  static QuelmarError secrets(std::string m) { return {Kind::secrets, std::move(m)}; }
  static QuelmarError wsl(std::string m) { return {Kind::wsl, std::move(m)}; }
  static QuelmarError editor(std::string m) { return {Kind::editor, std::move(m)}; }
  static QuelmarError other(std::string m) { return {Kind::other, std::move(m)}; }
  static QuelmarError coded(ErrorCode code, std::string m) {
    QuelmarError e{Kind::coded, std::move(m)};
    e.m_code = code;
    return e;
  }
  /// A lock left unusable by a failed holder (kept for the texts callers rely on).
  static QuelmarError poisoned_lock() { return {Kind::mutex, std::string(poisoned_lock_message)}; }
  /// A JSON or YAML reading or writing failure, with the reader's own text.
  static QuelmarError from_serialization(std::string reader_text) { return serialization(std::move(reader_text)); }

  [[nodiscard]] Kind kind() const noexcept { return m_kind; }
  [[nodiscard]] const std::string& message() const noexcept { return m_message; }
  [[nodiscard]] std::optional<ErrorCode> code() const noexcept { return m_code; }

  /// The causes below this error, outermost first (display texts only).
  [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return m_causes; }
  QuelmarError&& with_cause(std::string cause) && {
    m_causes.push_back(std::move(cause));
    return std::move(*this);
  }

  /// Variant name and payload, for diagnostics: Io("..."), Coded { code: Forbidden, message: "..." }.
  [[nodiscard]] std::string debug() const;
  /// The answer the front end receives, as JSON text.
  [[nodiscard]] std::string wire_json() const;

  friend bool operator==(const QuelmarError& a, const QuelmarError& b) {
    return a.m_kind == b.m_kind && a.m_message == b.m_message && a.m_code == b.m_code;
  }

 private:
  QuelmarError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

  Kind m_kind;
  std::string m_message;
  std::optional<ErrorCode> m_code;
  std::vector<std::string> m_causes;
};

template <class T>
using Result = tl::expected<T, QuelmarError>;

inline tl::unexpected<QuelmarError> fail(QuelmarError e) {
  return tl::unexpected(std::move(e));
}

}  // namespace quelmar
