/// Turns the error chain of a failed cluster request into the one line the user sees
/// (preferring the API server's own status message and recognising common connection
/// failures), and renders proxy endpoints for logs without credentials. Pure functions;
/// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace quelmar::kube {
struct ClientError;
}

namespace quelmar::utils {

/// One error of a chain, outermost first.
struct ChainLink {
  std::string text;
  /// Set when this error is an operating-system I/O error.
  std::optional<IoErrorKind> io_kind;
  /// Set when this error is a status returned by the Kubernetes API: its `message` field.
  std::optional<std::string> api_message;
};

struct ErrorChain {
  std::vector<ChainLink> links;
  /// The detailed structured rendering of the whole error.
  std::string diagnostic;
};

std::string error_chain_message_with_debug(const ErrorChain& error);

/// The chain of a failed cluster request: the client's own text, then the transport's
/// texts (with their I/O kinds and diagnostic), or the server's Status message.
ErrorChain chain_of(const kube::ClientError& error);

/// An advice text for a recognised connection failure, else nothing. `kind_name` is an
/// I/O kind's name ("ConnectionRefused"...), when one is known.
std::optional<std::string> connection_failure_message(std::span<const std::string> texts,
                                                      std::optional<std::string_view> kind_name,
                                                      std::string_view diagnostic);

/// The display text of the innermost error.
std::string root_cause_message(const ErrorChain& error);

/// "scheme://host:port", "scheme://host" or "<invalid proxy URL>"; never user, password,
/// path or query. Both read the URL with the proxy settings' own reader (net::read_url),
/// so the user-info ends where the connection's does.
std::string proxy_endpoint_for_log(std::string_view url);
/// The same with scheme and host as written: a URI without scheme or authority is invalid.
std::string proxy_uri_endpoint_for_log(std::string_view uri);

}  // namespace quelmar::utils
