// Connection establishment: name lookup, TCP connect, HTTP CONNECT and SOCKS5 tunnels,
// TLS contexts and handshakes. The HTTP exchange itself is in http_client.cpp.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "net/detail/transport.hpp"
#include "net/proxy.hpp"

namespace quelmar::net::detail {
namespace {

using boost::system::error_code;

// Sorts an Asio error by its category. System and generic codes are errno values and keep their
// number; end of file belongs to Asio's own category, so it is matched by value; anything else
// keeps only its message under the kind "other".
IoError io_from(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return IoError::from_errno(ec.value());
  if (ec == asio::error::eof) return IoError::custom(IoErrorKind::unexpected_eof, "unexpected end of file");
  return IoError::custom(IoErrorKind::other, ec.message());
}

// The link carries a kind only when a real errno stands behind the error. Custom errors from
// io_from with no errno contribute their text alone.
ErrorLink link_of(const IoError& e) {
  return ErrorLink{e.message, e.os_errno != 0 ? std::optional<IoErrorKind>(e.kind) : std::optional<IoErrorKind>{}};
}

// Already carries the client_connect text at the top of its chain. Callers therefore test for
// ErrorKind::cancelled and pass this error on as it is; wrapping it would put that text in the
// chain twice.
Error cancelled_error() {
  return Error(ErrorKind::cancelled, std::string(texts::client_connect), {ErrorLink{std::string(texts::cancelled), {}}},
               "Error(Connect, Canceled)");
}

/// Puts "client error (Connect)" over a connector failure.
Error wrap_connect(const Error& inner) {
  // The inner text becomes the first source and the inner sources follow in order: "tcp connect
  // error" with cause X turns into client_connect, then "tcp connect error", then X. The kind is
  // kept, so a time-out can still be told from a refusal after wrapping.
  std::vector<ErrorLink> links;
  links.push_back(ErrorLink{inner.text(), {}});
  for (const auto& s : inner.sources()) links.push_back(s);
  return Error(inner.kind(), std::string(texts::client_connect), std::move(links),
               "Error(Connect, " + inner.diagnostic() + ")");
}

/// The proxy itself could not be reached (TCP or TLS): the cause stays in the chain.
Error tunnel_connect_failed(const Error& inner) {
  std::vector<ErrorLink> links{ErrorLink{inner.text(), {}}};
  for (const auto& s : inner.sources()) links.push_back(s);
  return Error(inner.kind(), std::string(texts::tunnel_connect_failed), std::move(links),
               "Tunnel(ConnectFailed(" + inner.diagnostic() + "))");
}

Error tcp_connect_error(const std::string& peer, const IoError& io, ErrorKind kind = ErrorKind::connect) {
  return Error(kind, std::string(texts::tcp_connect), {link_of(io)},
               "ConnectError(\"tcp connect error\", " + peer + ", " + io_error_diagnostic(io) + ")");
}

// The timed_out kind is put on the link by hand, because link_of gives a kind only to errors with
// an errno and this one is made here, not reported by the system.
Error tcp_timeout_error(const std::string& peer) {
  auto io = IoError::custom(IoErrorKind::timed_out, "connection timed out");
  return Error(ErrorKind::timed_out, std::string(texts::tcp_connect), {ErrorLink{io.message, IoErrorKind::timed_out}},
               "ConnectError(\"tcp connect error\", " + peer + ", " + io_error_diagnostic(io) + ")");
}

Error step_timeout_error(std::string_view what) {
  auto io = IoError::custom(IoErrorKind::timed_out, "connection timed out");
  return Error(ErrorKind::timed_out, std::string(what), {ErrorLink{io.message, IoErrorKind::timed_out}},
               std::string("Timeout(") + io_error_diagnostic(io) + ")");
}

// Result-or-cancelled helper for the deadline race.
enum class Outcome { done, timed_out, cancelled };

// Races one operation against the deadline and says which way it ended. Cancellation is tested
// first, because a cancelled operation may also come back empty and would otherwise read as a
// time-out. T must be default-constructible. On timed_out or cancelled the value is a bare T{},
// whose error code reads as success, so callers must look at the outcome before the value.
template <class T>
asio::awaitable<std::pair<Outcome, T>> run_step(asio::awaitable<T> op, Clock::time_point deadline) {
  auto r = co_await before(std::move(op), deadline);
  if (co_await is_cancelled()) co_return std::pair<Outcome, T>{Outcome::cancelled, T{}};
  if (!r) co_return std::pair<Outcome, T>{Outcome::timed_out, T{}};
  co_return std::pair<Outcome, T>{Outcome::done, std::move(*r)};
}

// The end of one read or write. `ec` means something only when `outcome` is done; after a time-out
// or cancellation it is a default code that looks like success.
struct Step {
  Outcome outcome;
  error_code ec;
};

// Turns a host into endpoints by one of three ways: an address literal is used directly, a
// configured resolver is asked next, and the system resolver serves otherwise. A successful result
// is never empty, which dial_tcp and socks5_handshake rely on when they use the last error or the
// first endpoint.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const HttpClientConfig& config, const std::string& host,
                                                            std::uint16_t port, Clock::time_point deadline) {
  std::vector<tcp::endpoint> out;
  if (is_ip_literal(host)) {
    out.emplace_back(asio::ip::make_address(host), port);
    co_return out;
  }
  if (config.resolver) {
    auto [outcome, addrs] = co_await run_step(config.resolver(host), deadline);
    if (outcome == Outcome::cancelled) co_return fail(cancelled_error());
    if (outcome == Outcome::timed_out) co_return fail(step_timeout_error(texts::dns_error));
    // Reached only when the resolver itself finished, so this is its own error, passed on
    // unchanged.
    if (!addrs) co_return fail(addrs.error());
    for (const auto& a : *addrs) {
      error_code ec;
      auto ip = asio::ip::make_address(a, ec);
      // Text that does not parse as an address is skipped, so one bad entry does not spoil the
      // rest. If none parse, the empty-list error below is returned.
      if (!ec) out.emplace_back(ip, port);
    }
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [outcome, result] =
        co_await run_step(resolver.async_resolve(host, std::to_string(port), use_nothrow), deadline);
    if (outcome == Outcome::cancelled) co_return fail(cancelled_error());
    if (outcome == Outcome::timed_out) co_return fail(step_timeout_error(texts::dns_error));
    auto& [ec, results] = result;
    if (ec) {
      std::string msg = "failed to lookup address information: " + ec.message();
      co_return fail(Error(ErrorKind::connect, std::string(texts::dns_error), {ErrorLink{msg, {}}},
                           "ConnectError(\"dns error\", Custom { kind: Uncategorized, error: \"" + msg + "\" })"));
    }
    for (const auto& entry : results) out.push_back(entry.endpoint());
  }
  if (out.empty()) {
    std::string msg = "no addresses returned for " + host;
    co_return fail(Error(ErrorKind::connect, std::string(texts::dns_error), {ErrorLink{msg, {}}},
                         "ConnectError(\"dns error\", Custom { kind: Uncategorized, error: \"" + msg + "\" })"));
  }
  co_return out;
}

/// TCP connect to host:port, trying each address in turn. The error is the bare
/// "tcp connect error" (or "dns error") link, to be wrapped by the caller.
asio::awaitable<Result<tcp::socket>> dial_tcp(const HttpClientConfig& config, const std::string& host,
                                              std::uint16_t port, Clock::time_point deadline) {
  auto endpoints = co_await resolve(config, host, port, deadline);
  if (!endpoints) co_return fail(endpoints.error());
  std::optional<Error> last;
  // All addresses share one deadline. With 10 seconds in total and a first address refused after
  // 1, the second has 9 left. A refusal moves on to the next address, but a time-out ends the
  // loop, since no time remains for another try.
  for (const auto& ep : *endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    std::string peer = socket_address_text(ep.address().to_string(), ep.port());
    auto [outcome, result] = co_await run_step(socket.async_connect(ep, use_nothrow), deadline);
    if (outcome == Outcome::cancelled) co_return fail(cancelled_error());
    if (outcome == Outcome::timed_out) co_return fail(tcp_timeout_error(peer));
    auto [ec] = result;
    if (!ec) {
      error_code ignored;
      // Turns off Nagle's algorithm so small writes are not held back. A failure here is ignored,
      // because the connection works without the option.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return socket;
    }
    last = tcp_connect_error(peer, io_from(ec));
  }
  // `last` is set here: resolve gives at least one endpoint, and each pass of the loop either
  // returns or stores its error. Only the final address's error is reported.
  co_return fail(*last);
}

// `data` is a view and is not copied, so its owner must live until the write ends. A temporary
// passed inside the caller's co_await expression does, as it lasts to the end of that full
// expression.
template <class Stream>
asio::awaitable<Step> write_all(Stream& stream, std::string_view data, Clock::time_point deadline) {
  auto [outcome, result] = co_await run_step(asio::async_write(stream, asio::buffer(data), use_nothrow), deadline);
  co_return Step{outcome, std::get<0>(result)};
}

// Replaces the contents of `into` with n bytes. The read completes only when all n have arrived or
// an error occurs, so a peer that closes early shows up as eof and not as a short string.
template <class Stream>
asio::awaitable<Step> read_exact(Stream& stream, std::string& into, std::size_t n, Clock::time_point deadline) {
  into.assign(n, '\0');
  auto [outcome, result] =
      co_await run_step(asio::async_read(stream, asio::buffer(into.data(), n), use_nothrow), deadline);
  co_return Step{outcome, std::get<0>(result)};
}

// A proxy that hangs up mid-handshake gets its own text and the kind connect; other failures are
// reported as io with the cause linked.
Error socks_io_error(const error_code& ec) {
  if (ec == asio::error::eof)
    return Error(ErrorKind::connect, "SOCKS error: unexpected end of file", {}, "Socks(UnexpectedEof)");
  auto io = io_from(ec);
  return Error(ErrorKind::io, "SOCKS error: io error during SOCKS handshake", {link_of(io)},
               "Socks(Io(" + io_error_diagnostic(io) + "))");
}

Error socks_error(std::string text) {
  auto diag = "Socks(\"" + text + "\")";
  return Error(ErrorKind::connect, std::move(text), {}, std::move(diag));
}

/// RFC 1928 negotiation on a connected socket: method, optional RFC 1929 login, CONNECT.
asio::awaitable<Result<void>> socks5_handshake(tcp::socket& socket, const HttpClientConfig& config,
                                               Clock::time_point deadline) {
  const ProxyConfig& proxy = *config.proxy;
  bool with_password = proxy.username.has_value();
  std::string reply;
  // Tests the outcome before the error code, as the code is meaningful only for a finished step.
  // An empty result means the negotiation may go on.
  auto check = [](const Step& s) -> std::optional<Error> {
    if (s.outcome == Outcome::cancelled) return cancelled_error();
    if (s.outcome == Outcome::timed_out) return step_timeout_error("SOCKS error: handshake timed out");
    if (s.ec) return socks_io_error(s.ec);
    return std::nullopt;
  };
  if (auto e = check(co_await write_all(socket, socks5::greeting(with_password), deadline))) co_return fail(*e);
  if (auto e = check(co_await read_exact(socket, reply, 2, deadline))) co_return fail(*e);
  auto method = socks5::parse_method_choice(reply);
  if (!method) co_return fail(method.error());
  // The login exchange runs only if the proxy picks the password method. Without a configured user
  // name that choice is an error; any other method that parse_method_choice accepts goes straight
  // to the CONNECT request. A user name without a password sends an empty password.
  if (*method == socks5::method_password) {
    if (!with_password) co_return fail(socks_error("SOCKS error: proxy asked for a password and none is configured"));
    auto request = socks5::password_request(*proxy.username, proxy.password ? proxy.password->expose() : "");
    if (!request) co_return fail(request.error());
    if (auto e = check(co_await write_all(socket, request->expose(), deadline))) co_return fail(*e);
    if (auto e = check(co_await read_exact(socket, reply, 2, deadline))) co_return fail(*e);
    if (auto ok = socks5::parse_password_reply(reply); !ok) co_return fail(ok.error());
  }
  // Target address: the name itself when the proxy resolves, else our own lookup.
  std::string target_host = config.origin.host;
  if (!proxy.resolves_remotely() && !is_ip_literal(target_host)) {
    auto endpoints = co_await resolve(config, target_host, config.origin.port, deadline);
    if (!endpoints) co_return fail(endpoints.error());
    // resolve has already failed on an empty list, so front() is valid. Only this first address is
    // offered to the proxy.
    target_host = endpoints->front().address().to_string();
  }
  auto request = socks5::connect_request(target_host, config.origin.port);
  if (!request) co_return fail(request.error());
  if (auto e = check(co_await write_all(socket, *request, deadline))) co_return fail(*e);
  std::string head;
  // The reply's length depends on its address type, so five bytes are read first: version, reply
  // code, reserved byte, address type and the first address byte, which for a domain name is its
  // length. A 10-byte reply, as for an IPv4 address, leaves 5 for the tail. Reading exact counts
  // keeps later bytes in the socket for the stream that takes it over.
  if (auto e = check(co_await read_exact(socket, head, 5, deadline))) co_return fail(*e);
  auto length = socks5::reply_length(head);
  if (!length) co_return fail(length.error());
  std::string tail;
  if (auto e = check(co_await read_exact(socket, tail, *length - 5, deadline))) co_return fail(*e);
  if (auto ok = socks5::parse_reply(head + tail); !ok) co_return fail(ok.error());
  co_return Result<void>{};
}

Error tunnel_error(std::string text, std::vector<ErrorLink> links, std::string diag,
                   ErrorKind kind = ErrorKind::connect) {
  return Error(kind, std::move(text), std::move(links), std::move(diag));
}

/// CONNECT host:port over an established stream to an HTTP proxy.
template <class Stream>
asio::awaitable<Result<void>> http_connect_handshake(Stream& stream, const HttpClientConfig& config,
                                                     Clock::time_point deadline) {
  const ProxyConfig& proxy = *config.proxy;
  SecretString request = http_connect::request(config.origin.host, config.origin.port, proxy.username, proxy.password);
  auto step = co_await write_all(stream, request.expose(), deadline);
  // The request can hold the proxy credentials, so it is wiped as soon as the write ends and
  // before any of the returns below.
  request.wipe();
  if (step.outcome == Outcome::cancelled) co_return fail(cancelled_error());
  if (step.outcome == Outcome::timed_out) co_return fail(step_timeout_error("tunnel error: timed out"));
  if (step.ec) {
    auto io = io_from(step.ec);
    co_return fail(tunnel_error("tunnel error: io error establishing tunnel", {link_of(io)},
                                "Tunnel(Io(" + io_error_diagnostic(io) + "))", ErrorKind::io));
  }
  std::string head;
  auto [outcome, result] =
      co_await run_step(asio::async_read_until(stream, asio::dynamic_buffer(head, http_connect::max_response_head),
                                               "\r\n\r\n", use_nothrow),
                        deadline);
  if (outcome == Outcome::cancelled) co_return fail(cancelled_error());
  if (outcome == Outcome::timed_out) co_return fail(step_timeout_error("tunnel error: timed out"));
  auto [ec, n] = result;
  // not_found means the buffer reached max_response_head without a blank line, which bounds how
  // much a proxy can make us store. An end of file, or an error in OpenSSL's category on an https
  // proxy, is reported as an early end; what remains is plain I/O.
  if (ec == asio::error::not_found)
    co_return fail(tunnel_error(std::string(texts::tunnel_headers_too_long), {}, "Tunnel(HeadersTooLong)"));
  if (ec == asio::error::eof || (ec && ec.category() == asio::error::get_ssl_category()))
    co_return fail(tunnel_error(std::string(texts::tunnel_eof), {}, "Tunnel(UnexpectedEof)"));
  if (ec) {
    auto io = io_from(ec);
    co_return fail(tunnel_error("tunnel error: io error establishing tunnel", {link_of(io)},
                                "Tunnel(Io(" + io_error_diagnostic(io) + "))", ErrorKind::io));
  }
  // `n` counts the bytes up to and including the blank line. `head` may be longer, since
  // async_read_until can read past the delimiter.
  if (auto ok = http_connect::check_response(head, n); !ok) co_return fail(ok.error());
  co_return Result<void>{};
}

// Must run before the handshake, which sends the name and checks against it. Server Name
// Indication carries host names only, so it is left out for address literals; it is sent even
// without verification, because a server may choose its certificate by it.
void configure_peer(SSL* ssl, const std::string& name, bool verify) {
  const bool ip = is_ip_literal(name);
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verify) return;
  // OpenSSL checks the name itself, so that a mismatch reads as one and not as an
  // unspecified failure of a verification callback.
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
  }
}

// A mismatch gets a text naming the host that was expected; other results use OpenSSL's wording.
std::string certificate_problem(long verify_result, const std::string& name) {
  if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH || verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "the certificate does not match the host name \"" + name + "\"";
  return X509_verify_cert_error_string(verify_result);
}

// Used for both the proxy and the origin, with `name` being the peer of that layer. A failure is
// sorted from the most specific cause down: certificate verification, then system errors, then the
// rest of the TLS errors.
template <class TlsStream>
asio::awaitable<Result<void>> tls_handshake(TlsStream& stream, const std::string& name, bool verify,
                                            Clock::time_point deadline, std::string_view timeout_text) {
  configure_peer(stream.native_handle(), name, verify);
  auto [outcome, result] = co_await run_step(stream.async_handshake(ssl::stream_base::client, use_nothrow), deadline);
  if (outcome == Outcome::cancelled) co_return fail(cancelled_error());
  if (outcome == Outcome::timed_out) co_return fail(step_timeout_error(timeout_text));
  auto [ec] = result;
  if (!ec) co_return Result<void>{};
  // The handshake error itself would only say that verification failed; the stored result says
  // why, so it is consulted first. With verification off it is skipped.
  long verify_result = SSL_get_verify_result(stream.native_handle());
  if (verify && verify_result != X509_V_OK) {
    const std::string problem = certificate_problem(verify_result, name);
    const bool mismatch =
        verify_result == X509_V_ERR_HOSTNAME_MISMATCH || verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH;
    co_return fail(Error(ErrorKind::connect, "TLS handshake failed",
                         {ErrorLink{"invalid peer certificate: " + problem, {}}},
                         mismatch ? std::string("Tls(InvalidCertificate(NotValidForName))")
                                  : "Tls(InvalidCertificate(\"" + problem + "\"))"));
  }
  if (ec.category() == boost::system::system_category()) {
    auto io = io_from(ec);
    co_return fail(
        Error(ErrorKind::io, "TLS handshake failed", {link_of(io)}, "Tls(Io(" + io_error_diagnostic(io) + "))"));
  }
  // A peer that closes may show as a plain end of file or as a truncated TLS stream, depending on
  // the layer; both get the same text.
  std::string detail = ec == asio::error::eof || ec == ssl::error::stream_truncated
                           ? std::string("connection closed during TLS handshake")
                           : ec.message();
  co_return fail(Error(ErrorKind::connect, "TLS handshake failed", {ErrorLink{detail, {}}}, "Tls(\"" + detail + "\")"));
}

// Takes the oldest queued error and drops the rest, since the queue belongs to the thread and
// leftovers could be blamed on a later OpenSSL call.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Builds a client context with TLS 1.2 as the lowest version. Failures are returned as
// invalid_request, so bad settings can be told from network trouble. The peer's name is not set
// here but for each stream, in configure_peer.
Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsConfig& tls) {
  auto invalid = [](std::string what) {
    return Error(ErrorKind::invalid_request, "invalid TLS configuration", {ErrorLink{std::move(what), {}}});
  };
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (tls.insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none, ec);
  } else {
    ctx->set_verify_mode(ssl::verify_peer, ec);
    // The two authority settings add up when both are given. Either one replaces the system trust
    // store, which is loaded only when neither is set.
    if (tls.ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*tls.ca_pem), ec);
      if (ec) return fail(invalid("failed to load the certificate authority data: " + ec.message()));
    }
    if (tls.ca_file) {
      ctx->load_verify_file(*tls.ca_file, ec);
      if (ec) return fail(invalid("failed to load the certificate authority file: " + ec.message()));
    }
    if (!tls.ca_pem && !tls.ca_file) {
      ctx->set_default_verify_paths(ec);
      if (ec) return fail(invalid("failed to load the system trust store: " + ec.message()));
    }
  }
  // Applies whether or not the peer is verified. Having one half without the other is refused
  // here, so the block below can use the key without testing for it.
  if (tls.client_cert_pem.has_value() != tls.client_key_pem.has_value())
    return fail(invalid("a client certificate needs both the certificate and its key"));
  if (tls.client_cert_pem) {
    ctx->use_certificate_chain(asio::buffer(*tls.client_cert_pem), ec);
    if (ec) return fail(invalid("failed to load the client certificate: " + ec.message()));
    auto key = tls.client_key_pem->expose();
    ctx->use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem, ec);
    if (ec) return fail(invalid("failed to load the client key: " + ec.message()));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
      return fail(invalid("the client key does not match the certificate: " + openssl_error_text()));
  }
  return ctx;
}

// Works in two stages. The first reaches the origin directly or through a proxy tunnel and leaves
// exactly one of `socket` and `proxy_tls` filled; the second moves that one into the result and
// adds TLS if the origin needs it. The deadline is fixed once at the start, so lookup, dialling,
// tunnel and handshakes draw on the same allowance.
asio::awaitable<Result<Connected>> connect(const HttpClientConfig& config,
                                           const std::shared_ptr<ssl::context>& tls_context) {
  const auto deadline = Clock::now() + config.timeouts.connect;
  Connected out;
  out.tls_context = tls_context;
  std::unique_ptr<TlsOverTcp> proxy_tls;
  std::optional<tcp::socket> socket;

  if (!config.proxy) {
    auto dialed = co_await dial_tcp(config, config.origin.host, config.origin.port, deadline);
    // Cancellation goes out as it is, since cancelled_error already has the outer text; other
    // failures get it from wrap_connect. The branches below follow the same rule.
    if (!dialed)
      co_return fail(dialed.error().kind() == ErrorKind::cancelled ? dialed.error() : wrap_connect(dialed.error()));
    socket.emplace(std::move(*dialed));
  } else if (config.proxy->is_socks()) {
    auto dialed = co_await dial_tcp(config, config.proxy->host, config.proxy->port, deadline);
    if (!dialed) {
      const Error& inner = dialed.error();
      if (inner.kind() == ErrorKind::cancelled) co_return fail(inner);
      // The chain ends at the SOCKS text; the cause shows in the diagnostic.
      co_return fail(wrap_connect(Error(inner.kind(), std::string(texts::socks_connect_failed), {},
                                        "Socks(ConnectFailed(" + inner.diagnostic() + "))")));
    }
    socket.emplace(std::move(*dialed));
    auto ok = co_await socks5_handshake(*socket, config, deadline);
    if (!ok) co_return fail(ok.error().kind() == ErrorKind::cancelled ? ok.error() : wrap_connect(ok.error()));
  } else {
    auto dialed = co_await dial_tcp(config, config.proxy->host, config.proxy->port, deadline);
    if (!dialed) {
      const Error& inner = dialed.error();
      if (inner.kind() == ErrorKind::cancelled) co_return fail(inner);
      co_return fail(wrap_connect(tunnel_connect_failed(inner)));
    }
    if (config.proxy->scheme == ProxyScheme::https) {
      // The proxy's TLS has its own trust settings, apart from those of the origin in config.tls.
      TlsConfig proxy_trust = config.proxy_tls;
      proxy_trust.server_name.reset();
      auto proxy_ctx = make_tls_context(proxy_trust);
      if (!proxy_ctx) co_return fail(proxy_ctx.error());
      // The context is kept in the result because the proxy layer stays in use as long as the
      // connection does.
      out.proxy_tls_context = *proxy_ctx;
      proxy_tls = std::make_unique<TlsOverTcp>(std::move(*dialed), **proxy_ctx);
      // The name checked is the proxy's host; the origin's name belongs to the handshake further
      // down.
      auto hs = co_await tls_handshake(*proxy_tls, config.proxy->host, true, deadline, "tunnel error: timed out");
      if (!hs) {
        const Error& inner = hs.error();
        if (inner.kind() == ErrorKind::cancelled) co_return fail(inner);
        co_return fail(wrap_connect(tunnel_connect_failed(inner)));
      }
      auto ok = co_await http_connect_handshake(*proxy_tls, config, deadline);
      if (!ok) co_return fail(ok.error().kind() == ErrorKind::cancelled ? ok.error() : wrap_connect(ok.error()));
    } else {
      socket.emplace(std::move(*dialed));
      auto ok = co_await http_connect_handshake(*socket, config, deadline);
      if (!ok) co_return fail(ok.error().kind() == ErrorKind::cancelled ? ok.error() : wrap_connect(ok.error()));
    }
  }

  const bool verify = !config.tls.insecure_skip_verify;
  // server_name changes only the name sent and checked in TLS. The address dialled, or asked of
  // the proxy, still comes from origin.host.
  const std::string name = config.tls.server_name.value_or(config.origin.host);
  if (!config.origin.is_tls()) {
    if (proxy_tls) {
      out.stream = std::make_unique<Transport>(std::in_place_type<TlsOverTcp>, std::move(*proxy_tls));
    } else {
      out.stream = std::make_unique<Transport>(std::in_place_type<tcp::socket>, std::move(*socket));
    }
    co_return out;
  }
  if (!tls_context) co_return fail(Error(ErrorKind::invalid_request, "invalid TLS configuration"));
  Result<void> hs;
  if (proxy_tls) {
    // The origin's TLS runs inside the proxy's, so the proxy stream becomes the lower layer of a
    // new one. The handshake then runs on the stream in its final place, and the type given to
    // std::get must match the one constructed here.
    out.stream = std::make_unique<Transport>(std::in_place_type<TlsOverTls>, std::move(*proxy_tls), *tls_context);
    hs = co_await tls_handshake(std::get<TlsOverTls>(*out.stream), name, verify, deadline, "TLS handshake timed out");
  } else {
    out.stream = std::make_unique<Transport>(std::in_place_type<TlsOverTcp>, std::move(*socket), *tls_context);
    hs = co_await tls_handshake(std::get<TlsOverTcp>(*out.stream), name, verify, deadline, "TLS handshake timed out");
  }
  if (!hs) co_return fail(hs.error().kind() == ErrorKind::cancelled ? hs.error() : wrap_connect(hs.error()));
  co_return out;
}

}  // namespace quelmar::net::detail
