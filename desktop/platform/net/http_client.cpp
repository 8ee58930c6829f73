// The HTTP/1.1 exchange over a connected transport, the connection pool and the client.
#include "net/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/detail/transport.hpp"
#include "net/http_response.hpp"

namespace quelmar::net {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using boost::system::error_code;
using detail::Clock;
using detail::use_nothrow;

// Compares names without regard to case and returns the first match, so a repeated header yields
// its earliest value. The view points into the given headers and is valid only while they stay
// unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<Origin> Origin::parse(std::string_view url) {
  Origin o;
  auto invalid = [&](std::string why) {
    return fail(Error(ErrorKind::invalid_request, "invalid URL: " + std::move(why)));
  };
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "http" && scheme != "https") return invalid("unsupported scheme \"" + scheme + "\"");
  o.scheme = scheme;
  // The scheme sets the port first; an explicit port replaces it further down.
  o.port = scheme == "https" ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters, or at the end of the URL when there is
  // none, so an '@' in the path does not trip the check below.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return invalid("user-info is not allowed in a server URL");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    o.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    o.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (o.host.empty()) return invalid("missing host");
  // "host:" with nothing after the colon keeps the scheme's port.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end pointer must reach the end of the text, which rejects "80x"; "70000" parses but
    // fails the range check.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return invalid("invalid port");
    o.port = static_cast<std::uint16_t>(value);
  }
  return o;
}

namespace {

Headers to_headers(const http::fields& fields) {
  Headers out;
  for (const auto& f : fields) out.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return out;
}

// What the parser still holds back after the head is an unfinished chunk-size line or, after
// the last chunk's line, unfinished trailers.
bool holds_trailers(std::string_view pending) {
  // The line break that closes the previous chunk's data may still be in front. For "\r\n0\r\nA:
  // b" it is removed, the size line is "0", and what follows counts as trailers; "10\r\n" does
  // not, because a digit other than 0 is present.
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  const auto eol = pending.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const auto size = pending.substr(0, std::min(eol, pending.find(';')));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

// Parsing state of one response. Bytes go from pending through the parser into scratch and from
// there to the caller's body; once failed is set, feed() refuses further input.
struct ResponseReader::Impl {
  http::response_parser<http::buffer_body> parser;
  std::string pending;  // received, not yet taken by the parser
  std::string surplus;  // received after the end of the message
  bool received = false;
  bool failed = false;
  char scratch[16 * 1024];
};

ResponseReader::ResponseReader(bool head_request) : m_impl(std::make_unique<Impl>()) {
  m_impl->parser.header_limit(static_cast<std::uint32_t>(max_response_head_bytes));
  // Beast caps a body's size by default; streams may run without end, so the cap is lifted here
  // and the limit for buffered bodies is kept in read_all().
  m_impl->parser.body_limit(boost::none);
  // Lets one put() go on from the head into the body instead of stopping after the head.
  m_impl->parser.eager(true);
  // The answer to a HEAD request may announce a length but carries no body; without this the
  // reader would wait for bytes that never come.
  if (head_request) m_impl->parser.skip(true);
}
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;
ResponseReader::~ResponseReader() = default;

// Appends the decoded body bytes to body and keeps whatever the parser cannot use yet. Input may
// be cut at any point: an incomplete line waits in pending and is parsed again, joined with the
// next bytes.
tl::expected<void, std::string> ResponseReader::feed(std::string_view bytes, std::string& body) {
  auto& m = *m_impl;
  if (m.failed) return tl::unexpected(std::string("the response was already refused"));
  if (bytes.empty()) return {};
  m.received = true;
  // Bytes after the end belong to no response of this exchange. They are kept apart so that
  // finish() can see them and not pool the connection.
  if (m.parser.is_done()) {
    m.surplus.append(bytes);
    return {};
  }
  m.pending.append(bytes);
  auto refuse = [&](std::string why) {
    m.failed = true;
    m.pending.clear();
    return tl::unexpected(std::move(why));
  };
  while (!m.pending.empty() && !m.parser.is_done()) {
    auto& out = m.parser.get().body();
    // The parser advances this buffer as it writes, so it must be set anew on each pass. The size
    // left over tells how much was written: 5 body bytes leave 16379 of 16384, so got is 5.
    out.data = m.scratch;
    out.size = sizeof m.scratch;
    out.more = true;
    error_code ec;
    const std::size_t used = m.parser.put(asio::buffer(m.pending.data(), m.pending.size()), ec);
    const std::size_t got = sizeof m.scratch - out.size;
    body.append(m.scratch, got);
    m.pending.erase(0, used);
    // The scratch buffer is full but input remains; the next pass offers it empty again.
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) return refuse(ec.message());
    // Without progress on either side another pass would repeat the same call forever.
    if (used == 0 && got == 0) break;
  }
  if (m.parser.is_done()) {
    m.surplus.append(m.pending);
    m.pending.clear();
  } else if (m.parser.is_header_done() && m.parser.chunked()) {
    // An unfinished line stays in pending across calls, so its length is bounded here; otherwise a
    // peer that never ends the line would make the buffer grow without limit. Trailers have their
    // own bound because they may span several lines.
    if (holds_trailers(m.pending)) {
      if (m.pending.size() > max_trailer_bytes) return refuse("trailers too long");
    } else if (m.pending.size() > max_chunk_line_bytes) {
      return refuse("chunk size line too long");
    }
  }
  return {};
}

// Decides whether the peer's close completes the message. A body with neither length nor chunking
// ends that way; one with bytes still owed, or with an unfinished line in pending, does not.
bool ResponseReader::finish_at_eof() {
  auto& m = *m_impl;
  if (m.failed || !m.received) return false;
  if (m.parser.is_done()) return true;
  if (!m.pending.empty()) return false;
  error_code ec;
  m.parser.put_eof(ec);
  return !ec && m.parser.is_done();
}

bool ResponseReader::received_any() const noexcept {
  return m_impl->received;
}
bool ResponseReader::header_done() const noexcept {
  return m_impl->parser.is_header_done();
}
bool ResponseReader::done() const noexcept {
  return m_impl->parser.is_done();
}
unsigned ResponseReader::status() const {
  return m_impl->parser.get().result_int();
}
Headers ResponseReader::headers() const {
  return to_headers(m_impl->parser.get().base());
}
bool ResponseReader::keep_alive() const {
  return m_impl->parser.keep_alive();
}
std::size_t ResponseReader::surplus() const noexcept {
  return m_impl->surplus.size();
}

namespace detail {

// A transport with its pooling data. It has one owner at a time: the pool while idle, an open()
// call while sending, then the response stream.
struct Connection {
  Connected link;
  Clock::time_point idle_since{};
  bool reused = false;

  Transport& stream() { return *link.stream; }
  void close() {
    if (!link.stream) return;
    // Shutting down a socket the peer has already dropped reports an error, which does not matter
    // when closing.
    error_code ignored;
    auto& sock = lowest_layer(*link.stream);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  /// An idle connection is still usable when the peer neither closed it nor sent
  /// anything unasked.
  bool looks_alive() {
    if (!link.stream) return false;
    auto& sock = lowest_layer(*link.stream);
    if (!sock.is_open()) return false;
    char byte;
    // Peeks without blocking or consuming. A result of 0 means the peer closed, 1 means unexpected
    // bytes are waiting, and only "would block" means the connection is open and quiet.
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

}  // namespace detail

// Idle connections grouped by key, with the newest at the back of each list. The mutex guards the
// map and the lists; a connection that was taken out belongs to the caller alone.
class ConnectionPool {
 public:
  // Tries the most recently used connection first, as it is the likeliest to be still open, and
  // closes each unusable one it meets. Null means the caller has to dial.
  std::unique_ptr<detail::Connection> take(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_idle.find(key);
    if (it == m_idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (Clock::now() - conn->idle_since < pool_idle_timeout && conn->looks_alive()) {
        conn->reused = true;
        return conn;
      }
      conn->close();
    }
    return nullptr;
  }
  void put(const std::string& key, std::unique_ptr<detail::Connection> conn) {
    conn->idle_since = Clock::now();
    std::lock_guard lock(m_mutex);
    auto& list = m_idle[key];
    list.push_back(std::move(conn));
    // The oldest connection goes first: adding a 17th to a list of 16 closes the one at the front.
    while (list.size() > max_idle_per_key) {
      list.front()->close();
      list.pop_front();
    }
  }
  // Includes connections past their idle time, since these are removed only when take() meets them
  // or put() pushes them out.
  std::size_t idle_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& [k, v] : m_idle) n += v.size();
    return n;
  }

 private:
  static constexpr std::size_t max_idle_per_key = 16;
  mutable std::mutex m_mutex;
  std::map<std::string, std::deque<std::unique_ptr<detail::Connection>>> m_idle;
};

std::shared_ptr<ConnectionPool> make_connection_pool() {
  return std::make_shared<ConnectionPool>();
}
std::size_t idle_connection_count(const ConnectionPool& pool) {
  return pool.idle_count();
}

namespace detail {
namespace {

IoError send_io_error(const error_code& ec) {
  // Only these categories carry errno values; the numbers of others, such as TLS errors, would be
  // misread as errno.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return IoError::from_errno(ec.value());
  return IoError::custom(IoErrorKind::other, ec.message());
}

// Puts the common outer text and diagnostic frame around a failure of the exchange; a cancelled
// one gets the diagnostic "Error(SendRequest, Canceled)".
Error send_error(ErrorKind kind, std::vector<ErrorLink> links, std::string diag) {
  return Error(kind, std::string(texts::client_send), std::move(links), "Error(SendRequest, " + diag + ")");
}

Error cancelled_send() {
  return send_error(ErrorKind::cancelled, {ErrorLink{std::string(texts::cancelled), {}}}, "Canceled");
}

Error timed_out_send() {
  auto io = IoError::custom(IoErrorKind::timed_out, std::string(texts::timed_out));
  return send_error(ErrorKind::timed_out, {ErrorLink{io.message, IoErrorKind::timed_out}},
                    "Io(" + io_error_diagnostic(io) + ")");
}

// Sorts a transport failure into three cases: an early end of the stream, a system error with its
// I/O kind, and everything else as a malformed message. The early end is tested first so that it
// keeps its own text.
Error io_send_error(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == ssl::error::stream_truncated)
    return send_error(ErrorKind::protocol, {ErrorLink{std::string(texts::closed_early), {}}}, "IncompleteMessage");
  if (ec.category() == boost::system::system_category()) {
    auto io = send_io_error(ec);
    return send_error(ErrorKind::io, {ErrorLink{"connection error", {}}, ErrorLink{io.message, io.kind}},
                      "Io(" + io_error_diagnostic(io) + ")");
  }
  std::string what = ec.message();
  return send_error(ErrorKind::protocol, {ErrorLink{"invalid HTTP message: " + what, {}}}, "Parse(\"" + what + "\")");
}

// The codes seen when the server closed a connection while it sat idle. open() combines this with
// the reused flag, because on a fresh connection the same codes are a real failure.
bool is_stale_failure(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

Error parse_error(const std::string& what) {
  return send_error(ErrorKind::protocol, {ErrorLink{"invalid HTTP message: " + what, {}}}, "Parse(\"" + what + "\")");
}

// An exception out of the reading (memory, a library's own throw) ends the exchange, never
// the caller.
Error read_fault(const char* what) {
  return send_error(ErrorKind::io, {ErrorLink{std::string("failed to read the response: ") + what, {}}},
                    "Io(Custom { kind: Other, error: \"" + std::string(what) + "\" })");
}

constexpr std::size_t read_chunk_size = 16 * 1024;

}  // namespace

// What a client's copies and their open streams share. Each stream holds a reference, so the pool
// and key are still there when a body ends after the client itself is gone.
struct ClientState : std::enable_shared_from_this<ClientState> {
  asio::any_io_executor executor;
  HttpClientConfig config;
  std::shared_ptr<ConnectionPool> pool;
  std::string key;
  std::mutex tls_mutex;
  std::shared_ptr<ssl::context> tls_context;  // built on first TLS connect

  Result<std::shared_ptr<ssl::context>> tls() {
    // The lock is held while the context is built, so simultaneous first connections build it
    // once. A failure is not stored, and the next connection tries again.
    std::lock_guard lock(tls_mutex);
    if (!tls_context) {
      auto ctx = make_tls_context(config.tls);
      if (!ctx) return fail(ctx.error());
      tls_context = *ctx;
    }
    return tls_context;
  }

  asio::awaitable<Result<ResponseStream>> open(HttpRequest request);
};

}  // namespace detail

// The reading side of a stream: the connection, the parser and the decoded bytes not yet handed
// out. The connection pointer becomes null once it has been pooled or closed.
struct ResponseStream::Impl {
  std::shared_ptr<detail::ClientState> state;
  std::unique_ptr<detail::Connection> conn;
  ResponseReader reader;
  std::string body;  // read, not yet handed out
  std::optional<std::chrono::milliseconds> read_timeout;
  boost::system::error_code read_error;  // of the last read that failed
  bool done = false;
  char buf[detail::read_chunk_size];

  explicit Impl(bool head_request) : reader(head_request) {}

  /// One read off the connection, fed to the reader; the error code of the read (end of
  /// stream included) or of the reader's refusal.
  asio::awaitable<std::optional<Error>> read_more(std::optional<Clock::time_point> deadline) {
    auto r = co_await detail::before(
        std::visit([&](auto& s) { return s.async_read_some(asio::buffer(buf), use_nothrow); }, conn->stream()),
        deadline);
    // Tested before the result, so that a cancelled read is reported as cancelled and not as a
    // time-out or a transport error.
    if (co_await detail::is_cancelled()) co_return detail::cancelled_send();
    if (!r) co_return detail::timed_out_send();
    auto [ec, n] = *r;
    read_error = ec == asio::error::eof ? error_code(http::error::end_of_stream) : ec;
    // A read can deliver bytes together with an error, so the bytes are parsed before the error is
    // looked at.
    if (n > 0) {
      auto fed = reader.feed(std::string_view(buf, n), body);
      if (!fed) co_return detail::parse_error(fed.error());
    }
    if (ec == asio::error::eof) {
      if (reader.finish_at_eof()) co_return std::nullopt;
      // Both codes give the caller the same error; open() tells the cases apart through
      // received_any() and read_error.
      co_return detail::io_send_error(reader.received_any() ? error_code(http::error::partial_message)
                                                            : error_code(http::error::end_of_stream));
    }
    if (ec) co_return detail::io_send_error(ec);
    co_return std::nullopt;
  }

  void finish() {
    done = true;
    // The connection is reusable only if the message is complete, both sides keep it open and
    // nothing follows it; leftover bytes would be taken for the start of the next response. Moving
    // it out leaves conn null, so a later drop() cannot close a connection that is already pooled.
    if (conn && reader.done() && reader.keep_alive() && reader.surplus() == 0) {
      state->pool->put(state->key, std::move(conn));
    } else if (conn) {
      conn->close();
      conn.reset();
    }
  }
  void drop() {
    done = true;
    body.clear();
    if (conn) {
      conn->close();
      conn.reset();
    }
  }
};

// The special members are defined here, where Impl is complete, because unique_ptr needs the full
// type to destroy it.
ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    // The old response's connection is closed before its state is replaced; the self-check above
    // keeps a stream from closing itself.
    close();
    m_status = other.m_status;
    m_headers = std::move(other.m_headers);
    m_impl = std::move(other.m_impl);
  }
  return *this;
}
ResponseStream::~ResponseStream() {
  close();
}

void ResponseStream::close() {
  if (m_impl) m_impl->drop();
}

// Hands out buffered bytes first, then reports the end, and only then reads. A read that yields
// just framing produces no piece and the loop goes on, so callers never receive an empty one.
asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next() {
  if (!m_impl) co_return std::optional<std::string>{};
  auto& impl = *m_impl;
  try {
    for (;;) {
      if (!impl.body.empty()) {
        std::string piece = std::move(impl.body);
        impl.body.clear();
        if (impl.reader.done() && !impl.done) impl.finish();
        co_return std::optional<std::string>(std::move(piece));
      }
      if (impl.done) co_return std::optional<std::string>{};
      if (impl.reader.done()) {
        impl.finish();
        co_return std::optional<std::string>{};
      }
      std::optional<Clock::time_point> deadline;
      // Computed anew for each read, so the time-out limits the silence between pieces and not the
      // length of the whole body.
      if (impl.read_timeout) deadline = Clock::now() + *impl.read_timeout;
      auto failure = co_await impl.read_more(deadline);
      if (failure) {
        impl.drop();
        co_return fail(std::move(*failure));
      }
      if (impl.reader.done()) impl.finish();
    }
  } catch (const boost::system::system_error&) {
    // Asio ends a cancelled coroutine by throwing system_error from co_await, hence the cancelled
    // error here.
    impl.drop();
    co_return fail(detail::cancelled_send());
  } catch (const std::exception& ex) {
    impl.drop();
    co_return fail(detail::read_fault(ex.what()));
  } catch (...) {
    impl.drop();
    co_return fail(detail::read_fault("unknown exception"));
  }
}

asio::awaitable<Result<std::string>> ResponseStream::read_all() {
  std::string out;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return out;
    // Checked before appending, so the text never exceeds the limit; a body of exactly 536870912
    // bytes (512 MiB) is still accepted.
    if (out.size() + (*piece)->size() > max_buffered_body) {
      close();
      co_return fail(
          detail::send_error(ErrorKind::protocol, {ErrorLink{"response body too large", {}}}, "BodyTooLarge"));
    }
    try {
      out += **piece;
    } catch (const std::exception& ex) {
      close();
      co_return fail(detail::read_fault(ex.what()));
    }
  }
}

namespace detail {

asio::awaitable<Result<ResponseStream>> ClientState::open(HttpRequest request) {
  // A space or line break in the target would end it early in the request line, so control
  // characters and spaces are refused; they must arrive percent-encoded.
  if (request.target.empty() || request.target.front() != '/' ||
      std::any_of(request.target.begin(), request.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    co_return fail(Error(ErrorKind::invalid_request, "invalid request target"));
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                             [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
    co_return fail(Error(ErrorKind::invalid_request, "invalid request method"));
  http::request<http::string_body> req;
  // Methods Beast does not know, such as "PURGEALL", must be set as text, because its enum setter
  // does not accept unknown.
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(request.target);
  req.version(11);
  bool default_port =
      (config.origin.is_tls() && config.origin.port == 443) || (!config.origin.is_tls() && config.origin.port == 80);
  // The origin stores IPv6 addresses without brackets, so they are put back here: "fd00::1" with
  // port 6443 gives "[fd00::1]:6443", while port 443 over https adds no port.
  std::string host =
      config.origin.host.find(':') != std::string::npos ? "[" + config.origin.host + "]" : config.origin.host;
  if (!default_port) host += ":" + std::to_string(config.origin.port);
  req.set(http::field::host, host);
  for (const auto& h : request.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      co_return fail(Error(ErrorKind::invalid_request, "invalid request header \"" + h.name + "\""));
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    req.insert(h.name, h.value);
  }
  req.body() = std::move(request.body);
  // Adds the Content-Length. An empty POST still states a length of 0, while a GET without a body
  // states none.
  if (!req.body().empty() || (verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch))
    req.prepare_payload();

  // The request as Beast writes it, made once: each attempt writes the one buffer to whichever
  // stream the connection is. Beast's own write operation, compiled for each of the three stream
  // types, was half of this file's compile time and code.
  std::string wire;
  {
    std::ostringstream out;
    out << req;
    wire = std::move(out).str();
  }
  // The body is already in wire, so the second copy is released; req itself is still needed for
  // its method.
  req.body() = {};

  std::shared_ptr<ssl::context> ctx;
  if (config.origin.is_tls()) {
    auto t = tls();
    if (!t) co_return fail(t.error());
    ctx = *t;
  }

  // Runs at most twice. Only a pooled connection counts as reused, and only a reused one leads to
  // another round, which then dials and must succeed or fail for good.
  for (int attempt = 0;; ++attempt) {
    // The retry after a stale pooled connection always dials afresh.
    auto conn = attempt == 0 ? pool->take(key) : nullptr;
    if (!conn) {
      auto connected = co_await connect(config, ctx);
      if (!connected) co_return fail(connected.error());
      conn = std::make_unique<Connection>();
      conn->link = std::move(*connected);
    }
    // Copied now because conn is moved into the stream state before the last use.
    const bool reused = conn->reused;

    auto w = co_await before(
        std::visit([&](auto& s) { return asio::async_write(s, asio::buffer(wire), use_nothrow); }, conn->stream()),
        Clock::now() + config.timeouts.write);
    if (co_await is_cancelled()) {
      conn->close();
      co_return fail(cancelled_send());
    }
    if (!w) {
      conn->close();
      co_return fail(timed_out_send());
    }
    if (auto [ec, n] = *w; ec) {
      conn->close();
      if (reused && is_stale_failure(ec)) continue;
      co_return fail(io_send_error(ec));
    }

    auto impl = std::make_unique<ResponseStream::Impl>(req.method() == http::verb::head);
    impl->state = shared_from_this();
    impl->read_timeout = config.timeouts.read;
    impl->conn = std::move(conn);
    std::optional<Clock::time_point> deadline;
    // One deadline covers the whole head, however many reads it takes, unlike the body, where each
    // read gets its own.
    if (config.timeouts.read) deadline = Clock::now() + *config.timeouts.read;
    std::optional<Error> failure;
    while (!failure && !impl->reader.header_done()) failure = co_await impl->read_more(deadline);
    if (failure) {
      impl->conn->close();
      if (failure->kind() == ErrorKind::cancelled || failure->kind() == ErrorKind::timed_out) co_return fail(*failure);
      // A reused connection the server dropped before answering: send again on a new
      // one, for requests that may be repeated.
      const bool repeatable = verb == http::verb::get || verb == http::verb::head || verb == http::verb::options ||
                              verb == http::verb::put || verb == http::verb::delete_;
      // The request is repeated only if not a single byte of an answer arrived. POST and PATCH are
      // left out because the server may have acted on them before closing. The raw read_error is
      // tested, as the Error no longer holds the code.
      if (reused && repeatable && !impl->reader.received_any() && is_stale_failure(impl->read_error)) continue;
      co_return fail(*failure);
    }
    ResponseStream stream;
    stream.m_status = impl->reader.status();
    stream.m_headers = impl->reader.headers();
    stream.m_impl = std::move(impl);
    // A short or empty body may have arrived with the head. The connection is then pooled at once,
    // and the bytes stay buffered for next().
    if (stream.m_impl->reader.done()) stream.m_impl->finish();
    co_return stream;
  }
}

}  // namespace detail

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientConfig config, std::shared_ptr<ConnectionPool> pool)
    : m_state(std::make_shared<detail::ClientState>()) {
  m_state->executor = std::move(executor);
  m_state->config = std::move(config);
  m_state->pool = pool ? std::move(pool) : make_connection_pool();
  const auto& c = m_state->config;
  // Connections are shared only between clients whose key matches in full, so one opened with a
  // different proxy or TLS identity is never picked up. The proxy's TLS settings count only when
  // there is a proxy.
  m_state->key = c.origin.scheme + "://" + authority_text(c.origin.host, c.origin.port) + "|" +
                 (c.proxy ? c.proxy->identity() + "|" + c.proxy_tls.identity() : std::string("direct")) + "|" +
                 c.tls.identity();
}

asio::awaitable<Result<ResponseStream>> HttpClient::send_streaming(HttpRequest request) const {
  // The coroutine's own reference keeps the state alive while suspended. The client must exist
  // until the coroutine first runs, since an Asio awaitable does not start before it is awaited.
  auto state = m_state;
  try {
    co_return co_await state->open(std::move(request));
  } catch (const boost::system::system_error&) {
    co_return fail(detail::cancelled_send());
  } catch (const std::exception& ex) {
    co_return fail(detail::read_fault(ex.what()));
  } catch (...) {
    co_return fail(detail::read_fault("unknown exception"));
  }
}

// Built on the streaming path. If the body fails, the status and headers are dropped too and only
// the error is returned, so a caller never sees a partial response.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto stream = co_await send_streaming(std::move(request));
  if (!stream) co_return fail(stream.error());
  auto body = co_await stream->read_all();
  if (!body) co_return fail(body.error());
  HttpResponse response;
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = std::move(*body);
  co_return response;
}

// The reference points into the shared state and stays valid only while a client copy or an open
// stream holds it.
const HttpClientConfig& HttpClient::config() const noexcept {
  return m_state->config;
}
const std::shared_ptr<ConnectionPool>& HttpClient::pool() const noexcept {
  return m_state->pool;
}

}  // namespace quelmar::net
