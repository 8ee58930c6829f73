/*
 * Turns an error into text in two forms: a debug form naming its kind, and the JSON sent to the
 * page. Coded errors become an object with code and message, all others a bare JSON string. Both
 * forms share one quoting helper for plain messages.
 */
#include "app/error.hpp"

#include "json/nlohmann.hpp"

namespace quelmar {
namespace {

std::string_view kind_name(QuelmarError::Kind kind) {
  switch (kind) {
    case QuelmarError::Kind::io: return "Io";
    case QuelmarError::Kind::serialization: return "Serialization";
    case QuelmarError::Kind::kubernetes: return "Kubernetes";
    case QuelmarError::Kind::kubeconfig: return "Kubeconfig";
    case QuelmarError::Kind::pty: return "Pty";
    case QuelmarError::Kind::socks_proxy: return "SocksProxy";
    case QuelmarError::Kind::http_proxy: return "HttpProxy";
    case QuelmarError::Kind::settings: return "Settings";
    case QuelmarError::Kind::secrets: return "Secrets";
    case QuelmarError::Kind::wsl: return "Wsl";
    case QuelmarError::Kind::editor: return "Editor";
    case QuelmarError::Kind::mutex: return "Mutex";
    case QuelmarError::Kind::other: return "Other";
    case QuelmarError::Kind::coded: return "Coded";
  }
  // Reached only by a value outside the enumerators, as every case above returns.
  return "Other";
}

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::timeout: return "Timeout";
    case ErrorCode::forbidden: return "Forbidden";
    case ErrorCode::container_not_started: return "ContainerNotStarted";
    case ErrorCode::no_previous_run: return "NoPreviousRun";
    case ErrorCode::kubeconfig_invalid: return "KubeconfigInvalid";
  }
  return "Timeout";
}

std::string quoted(const std::string& s) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // while an error is being reported.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// These camelCase spellings go over the wire, unlike the debug names in code_name, so a new code
// needs an entry in both switches.
std::string_view error_code_json(ErrorCode code) {
  switch (code) {
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::forbidden: return "forbidden";
    case ErrorCode::container_not_started: return "containerNotStarted";
    case ErrorCode::no_previous_run: return "noPreviousRun";
    case ErrorCode::kubeconfig_invalid: return "kubeconfigInvalid";
  }
  return "timeout";
}

std::string QuelmarError::debug() const {
  if (m_kind == Kind::coded) {
    // Dereferences `m_code` unchecked, so an error of kind coded must carry a code.
    return "Coded { code: " + std::string(code_name(*m_code)) + ", message: " + quoted(m_message) + " }";
  }
  return std::string(kind_name(m_kind)) + "(" + quoted(m_message) + ")";
}

std::string QuelmarError::wire_json() const {
  if (m_kind == Kind::coded) {
    nlohmann::ordered_json obj;
    obj["code"] = error_code_json(*m_code);
    obj["message"] = m_message;
    return obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return quoted(m_message);
}

}  // namespace quelmar
