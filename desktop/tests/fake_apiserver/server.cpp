// The fake server's network side: Beast over TLS or plain TCP on one thread.
#include "server.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/digest.hpp"
#include "json/nlohmann.hpp"
#include "net/percent.hpp"
#include "runtime/race.hpp"

namespace quelmar::fake_apiserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so a client that drops the connection is an ordinary branch in the coroutines below.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// What goes on the wire, made as text first: every write is then of one plain buffer, and
// Beast's write operations are not compiled once for each stream type the server speaks.
template <class Message>
std::string wire_text(const Message& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}
// Frames data as one HTTP chunk: the size in hex, then the data, each followed by CRLF, so "hello"
// becomes "5\r\nhello\r\n". The data must not be empty, because a chunk of size zero marks the end
// of the body.
std::string chunk_text(std::string_view data) {
  return beast::buffers_to_string(http::make_chunk(asio::buffer(data)));
}
const std::string last_chunk_text = beast::buffers_to_string(http::make_chunk_last());

// Compares without regard to case. The sizes are checked first so that std::equal cannot run past
// the end of b, and the casts are needed because std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// Wakes a waiting response coroutine from any thread without losing a signal.
struct Wake {
  // With the latest possible expiry the timer does not fire by itself; a wait on it ends when the
  // notify callback cancels it.
  explicit Wake(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // Remembers a wake-up that comes while nothing is waiting, since cancel() only ends waits
  // already pending. It is touched on the io thread alone and so has no lock.
  bool signaled = false;
};

// The callback only posts to the io thread, which is what allows calling it from any thread. It
// shares ownership of the Wake, so a late call still finds the timer alive after the response has
// ended.
std::function<void()> make_notify(const std::shared_ptr<Wake>& wake) {
  auto ex = wake->timer.get_executor();
  return [wake, ex]() {
    asio::post(ex, [wake]() {
      wake->signaled = true;
      wake->timer.cancel();
    });
  };
}

}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  // Keys are compared exactly, unlike header names; for a repeated key the first value is
  // returned.
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

void Gate::release() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(m_mutex);
    m_released = true;
    // The waiters are taken out under the lock and called after it is dropped, so a callback may
    // use the gate itself. A second release() finds the list empty and calls nothing.
    waiters.swap(m_waiters);
  }
  for (auto& w : waiters) w();
}

bool Gate::released() const {
  std::lock_guard lock(m_mutex);
  return m_released;
}

void Gate::on_change(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    // Testing the flag and adding the waiter happen under one lock, so a release() on another
    // thread cannot slip between them. If the gate is already open, the callback runs at once on
    // the calling thread.
    if (!m_released) {
      m_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ChunkFeed::push(std::string chunk) {
  std::function<void()> notify;
  {
    std::lock_guard lock(m_mutex);
    m_pending.push_back(std::move(chunk));
    // The callback is copied under the lock and called outside it. Before a response is attached
    // it is empty, and the chunk stays queued until serve() takes it.
    notify = m_notify;
  }
  if (notify) notify();
}

void ChunkFeed::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(m_mutex);
    // Chunks already queued are kept: serve() writes them before it ends the body.
    m_closed = true;
    notify = m_notify;
  }
  if (notify) notify();
}

void ChunkFeed::reset() {
  std::function<void()> notify;
  {
    std::lock_guard lock(m_mutex);
    // Queued chunks are written before the connection is reset, and a reset wins over a close()
    // seen in the same pass.
    m_reset = true;
    notify = m_notify;
  }
  if (notify) notify();
}

std::vector<std::string> ChunkFeed::queued() const {
  std::lock_guard lock(m_mutex);
  // A chunk leaves this list when serve() takes it for writing, so an empty result does not prove
  // that the client has received everything.
  return m_pending;
}

bool ChunkFeed::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Reply Reply::status_error(unsigned code, std::string reason, std::string message) {
  // The ordered variant keeps the keys in the order they are assigned. The code goes out twice, in
  // the body and as the HTTP status.
  nlohmann::ordered_json j;
  j["kind"] = "Status";
  j["apiVersion"] = "v1";
  j["metadata"] = nlohmann::json::object();
  j["status"] = "Failure";
  j["message"] = message;
  j["reason"] = reason;
  j["code"] = code;
  return json(j.dump(), code);
}

Reply Reply::text(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// Holds the state behind FakeApiServer and runs the network coroutines. One thread runs `io`, so
// coroutines never run in parallel with each other and share their own data without locks; a
// handler that blocks holds up all connections.
struct ServerImpl {
  ServerOptions options;
  CertificateAuthority ca = CertificateAuthority::create();
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Guards what the io thread shares with callers: routes, fallback, recorded requests, the token
  // table and both counters. `changed` is notified when a request is recorded or a response
  // abandoned, but not when a connection is accepted.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Handler fallback;
  std::vector<RecordedRequest> recorded;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::FILE* record_file = nullptr;  // options.record_path, opened at start

  // Caller holds `mutex`.
  void append_record(const RecordedRequest& rec) {
    if (record_file == nullptr) return;
    const auto ms = std::chrono::duration<double, std::milli>(rec.received_at - started).count();
    nlohmann::json line = {{"ms", ms}, {"method", rec.method}, {"target", rec.target}};
    // An indent of -1 keeps the record on one line. The replace mode matters because dump()
    // otherwise throws on invalid UTF-8, which a request target may contain.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), record_file);
    std::fflush(record_file);
  }
  std::size_t abandoned = 0;
  std::size_t accepted = 0;

  explicit ServerImpl(ServerOptions o) : options(std::move(o)) {
    if (!options.record_path.empty()) {
      record_file = std::fopen(options.record_path.c_str(), "a");
      if (record_file == nullptr) throw std::runtime_error("cannot open " + options.record_path);
    }
    // *.test.local: names that only a test name server knows (the DNS fallback tests).
    auto server_cert = ca.issue_server({"localhost", "*.test.local"}, {"127.0.0.1"});
    tls.use_certificate_chain(asio::buffer(server_cert.cert_pem));
    tls.use_private_key(asio::buffer(server_cert.key_pem), ssl::context::pem);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (options.auth.client_certificates) {
      tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
      // Without the flag that demands a certificate, verify_peer only asks for one, so clients
      // that use a token or password can still finish the handshake.
      tls.set_verify_mode(ssl::verify_peer);
      // Any certificate is accepted at the handshake; only one that verifies
      // against the run's CA authenticates.
      tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // With port 0 the system picks a free port at bind time, so the real number is read back here.
    // It is set before the thread starts and not changed later, so port() needs no lock.
    port = acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, because io.run() returns at once when it
    // has no work. The socket is already listening, so clients may connect as soon as the
    // constructor returns.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~ServerImpl() {
    // The thread must be joined before the file is closed and the members go away, since the
    // coroutines use both. A handler that is still running is waited for.
    io.stop();
    if (thread.joinable()) thread.join();
    if (record_file != nullptr) std::fclose(record_file);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        // A cancelled accept ends the loop; any other error concerns one attempt, and the server
        // goes on accepting.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      // Each connection gets its own coroutine, so a delayed or streamed answer on one does not
      // hold up the others.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!options.tls) {
      // Over plain TCP the same socket carries the HTTP bytes and serves as the raw socket for
      // resets and for noticing a departed client.
      co_await serve(socket, socket, std::nullopt, std::nullopt);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    // A failed handshake leaves no recorded request, though the connection has already been
    // counted as accepted.
    if (ec) co_return;
    std::optional<std::string> subject;
    std::optional<Identity> cert_identity;
    // This call returns a new reference, released by X509_free below, or null when the client
    // showed no certificate.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      Identity id;
      std::string cn;
      std::vector<std::string> orgs;
      X509_NAME* name = X509_get_subject_name(peer);
      for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        unsigned char* utf8 = nullptr;
        // Converts the entry to UTF-8 whatever its ASN.1 string type, into a buffer that OpenSSL
        // allocates and that must go back through OPENSSL_free. If CN occurs twice the last one
        // counts, while every O becomes a group.
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n < 0) continue;
        std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
        if (nid == NID_commonName) cn = value;
        if (nid == NID_organizationName) orgs.push_back(value);
      }
      // CN comes first whatever the order in the certificate, so alice in devs and ops gives
      // "CN=alice,O=devs,O=ops".
      std::string text = "CN=" + cn;
      for (const auto& o : orgs) text += ",O=" + o;
      subject = text;
      // The verify callback lets every certificate through, but OpenSSL keeps the verification
      // error, so the result is tested here. A certificate that fails still has its subject
      // recorded but gives no identity.
      if (SSL_get_verify_result(stream.native_handle()) == X509_V_OK && !cn.empty()) {
        id.user = cn;
        id.groups = orgs;
        cert_identity = id;
      }
      X509_free(peer);
    }
    co_await serve(stream, stream.next_layer(), subject, cert_identity);
    stream.next_layer().close(ignored);
  }

  // Tries the Authorization header first, then the client certificate, then anonymous access.
  // Credentials that match nothing do not end the search. With no identity at the end, dispatch()
  // answers 401.
  std::optional<Identity> authenticate(const RecordedRequest& rec, const std::optional<Identity>& cert_identity) {
    std::optional<Identity> id;
    if (auto auth = rec.header("Authorization")) {
      std::string_view v = *auth;
      std::lock_guard lock(mutex);
      // The length test requires at least one character after "Bearer ". The scheme ignores case;
      // the token must match exactly.
      if (v.size() > 7 && iequals(v.substr(0, 7), "Bearer ")) {
        auto it = options.auth.tokens.find(std::string(v.substr(7)));
        if (it != options.auth.tokens.end()) id = it->second;
      } else if (v.size() > 6 && iequals(v.substr(0, 6), "Basic ")) {
        const std::string decoded = digest::base64_decode(v.substr(6)).value_or(std::string());
        // Text that is not valid base64 becomes an empty string and stops here for lack of a
        // colon. The split is at the first colon, so "bob:a:b" means user "bob" with password
        // "a:b".
        auto colon = decoded.find(':');
        if (colon != std::string::npos) {
          auto it = options.auth.basic.find(decoded.substr(0, colon));
          if (it != options.auth.basic.end() && it->second.first == decoded.substr(colon + 1)) id = it->second.second;
        }
      }
    }
    if (!id && cert_identity && options.auth.client_certificates) id = cert_identity;
    if (id) {
      if (std::find(id->groups.begin(), id->groups.end(), "system:authenticated") == id->groups.end())
        id->groups.push_back("system:authenticated");
    } else if (options.auth.anonymous) {
      id = Identity{"system:anonymous", {"system:unauthenticated"}};
    }
    return id;
  }

  // The handler is copied under the lock and called without it, so it may call route() or
  // requests() itself, and clear_routes() cannot destroy it while it runs.
  Reply dispatch(const RecordedRequest& rec) {
    if (!rec.identity) return Reply::status_error(401, "Unauthorized", "Unauthorized");
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Searching from the back makes the latest matching route win, even when it is a prefix and
      // an earlier one matches exactly.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != "*" && it->method != rec.method) continue;
        // For "/api/v1/pods*" the first 12 characters are compared, so "/api/v1/pods" and
        // "/api/v1/pods/web" match and "/api" does not. A lone "*" compares nothing and matches
        // every path.
        bool match = !it->path.empty() && it->path.back() == '*'
                         ? rec.path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                         : rec.path == it->path;
        if (match) {
          handler = it->handler;
          break;
        }
      }
      if (!handler) handler = fallback;
    }
    if (!handler) return Reply::status_error(404, "NotFound", "the server could not find the requested resource");
    try {
      return handler(rec);
    } catch (const std::exception& e) {
      return Reply::status_error(500, "InternalError", std::string("fake server handler failed: ") + e.what());
    }
  }

  /// Waits for a wake-up or for the client to go away; true when the client is gone.
  asio::awaitable<bool> wait_or_gone(Wake& wake, tcp::socket& raw) {
    // A signal that came before this call is used up here; otherwise the coroutine would sleep
    // through it.
    if (wake.signaled) {
      wake.signaled = false;
      co_return false;
    }
    wake.timer.expires_at(asio::steady_timer::time_point::max());
    // The raw socket becomes readable on new data as well as on close, and waiting for that
    // consumes no bytes. A client that sends its next request before this answer is complete
    // therefore counts as gone.
    auto r = co_await runtime::first_of(wake.timer.async_wait(use_nothrow),
                                        raw.async_wait(tcp::socket::wait_read, use_nothrow));
    // Several signals may merge into one wake-up. Nothing is lost, because callers look at the
    // gate or the feed again after each return.
    wake.signaled = false;
    if (r.index() == 0) co_return false;
    co_return true;  // the client closed or sent something while we were answering
  }

  void mark_abandoned() {
    std::lock_guard lock(mutex);
    ++abandoned;
    changed.notify_all();
  }

  static void reset_socket(tcp::socket& raw) {
    error_code ignored;
    // With linger on and a timeout of zero, close() sends a TCP reset instead of an orderly end
    // and drops data not yet sent.
    raw.set_option(asio::socket_base::linger(true, 0), ignored);
    raw.close(ignored);
  }

  // Answers the requests of one connection in turn until an error, a reset or a reply without
  // keep-alive ends it. `stream` carries the HTTP bytes; `raw` is the TCP socket beneath it.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::optional<std::string> subject,
                              std::optional<Identity> cert_identity) {
    // Lives across requests because a read may already take in the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one. A body over 64 MiB
      // makes the read fail, which ends the connection unanswered.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec) co_return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto q = rec.target.find('?');
      // The target is split before decoding, so an encoded "%3F" stays part of the path. Without a
      // query q is npos and the whole target is taken; a path that cannot be decoded is kept as
      // sent.
      rec.path = net::percent_decode(std::string_view(rec.target).substr(0, q)).value_or(rec.target.substr(0, q));
      if (q != std::string::npos) rec.query = net::parse_query(std::string_view(rec.target).substr(q + 1));
      for (const auto& f : req.base()) rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      rec.body = req.body();
      rec.client_cert_subject = subject;
      rec.identity = authenticate(rec, cert_identity);
      rec.received_at = std::chrono::steady_clock::now();
      {
        // Recording comes before dispatch, so requests answered with 401 or 404 are listed too,
        // and wait_for_requests() may return before the answer is sent.
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
        append_record(rec);
        changed.notify_all();
      }
      Reply reply = dispatch(rec);
      if (reply.latency.count() > 0) {
        // The deadline counts from the request's arrival, so time spent in the handler is
        // included: with 100 ms latency and a 30 ms handler, about 70 ms remain.
        asio::steady_timer latency(stream.get_executor(), rec.received_at + reply.latency);
        co_await latency.async_wait(use_nothrow);
      }
      const bool keep_alive = req.keep_alive() && header_value(reply.headers, "Connection") != "close";

      if (reply.delay) {
        auto wake = std::make_shared<Wake>(stream.get_executor());
        // Registering first and then testing released() leaves no gap in which a release could be
        // missed. A gate that is already open causes no wait.
        reply.delay->on_change(make_notify(wake));
        bool gone = false;
        while (!reply.delay->released() && !gone) gone = co_await wait_or_gone(*wake, raw);
        if (gone) {
          mark_abandoned();
          co_return;
        }
      }
      // Tested after the gate, so a reply with both a delay and a reset holds the client until the
      // release and then cuts it off.
      if (reply.reset) {
        reset_socket(raw);
        co_return;
      }

      if (!reply.stream) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& h : reply.headers) res.insert(h.name, h.value);
        res.body() = std::move(reply.body);
        res.keep_alive(keep_alive);
        // Sets Content-Length from the body, so the body must be in place by now.
        res.prepare_payload();
        const std::string wire = wire_text(res);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(wire), use_nothrow);
        if (wec || !keep_alive) co_return;
        continue;
      }

      http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& h : reply.headers) res.insert(h.name, h.value);
      res.keep_alive(keep_alive);
      res.chunked(true);
      // Only the head is sent here, so the client sees the status before the feed has produced
      // anything.
      const std::string head = wire_text(res.base());
      auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_nothrow);
      if (hec) co_return;
      if (!reply.body.empty()) {
        const std::string first = chunk_text(reply.body);
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(first), use_nothrow);
        if (bec) co_return;
      }
      auto wake = std::make_shared<Wake>(stream.get_executor());
      auto& feed = *reply.stream;
      {
        // The hook is set before the queue is first read: earlier chunks are found there and later
        // ones cause a wake-up. There is one callback slot, so a feed serves one response at a
        // time.
        std::lock_guard lock(feed.m_mutex);
        feed.m_notify = make_notify(wake);
      }
      // Clears the hook on every way out, including each co_return. It is declared after `reply`,
      // so it is destroyed while the feed still exists.
      struct Unhook {
        ChunkFeed& f;
        ~Unhook() {
          std::lock_guard lock(f.m_mutex);
          f.m_notify = nullptr;
        }
      } unhook{feed};
      bool finished = false;
      while (!finished) {
        std::vector<std::string> pending;
        bool closed = false, reset = false;
        {
          // The chunks and both flags are taken in one locked step, so whatever was pushed before
          // close() is in this batch or an earlier one. The lock is dropped before the writes,
          // which suspend.
          std::lock_guard lock(feed.m_mutex);
          pending.swap(feed.m_pending);
          closed = feed.m_closed;
          reset = feed.m_reset;
        }
        for (const auto& chunk : pending) {
          if (chunk.empty()) continue;
          const std::string framed = chunk_text(chunk);
          auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(framed), use_nothrow);
          if (cec) {
            mark_abandoned();
            co_return;
          }
        }
        if (reset) {
          reset_socket(raw);
          co_return;
        }
        if (closed) {
          auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(last_chunk_text), use_nothrow);
          if (lec) co_return;
          finished = true;
          break;
        }
        if (co_await wait_or_gone(*wake, raw)) {
          mark_abandoned();
          co_return;
        }
      }
      if (!keep_alive) co_return;
    }
  }
};

FakeApiServer::FakeApiServer(ServerOptions options) : m_impl(std::make_unique<ServerImpl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete ServerImpl to delete it, and the header only
// declares that type.
FakeApiServer::~FakeApiServer() = default;

std::uint16_t FakeApiServer::port() const {
  return m_impl->port;
}
std::string FakeApiServer::url() const {
  return std::string(m_impl->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_impl->port);
}
const CertificateAuthority& FakeApiServer::ca() const {
  return m_impl->ca;
}

void FakeApiServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  // Adding a route for the same key replaces nothing; the older one stays in the list, hidden by
  // the search order in dispatch().
  m_impl->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}
void FakeApiServer::clear_routes() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->routes.clear();
}
void FakeApiServer::set_fallback(Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->fallback = std::move(handler);
}
void FakeApiServer::add_token(std::string token, Identity identity) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->options.auth.tokens[std::move(token)] = std::move(identity);
}
std::vector<RecordedRequest> FakeApiServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  // Returns a copy, so the caller can read it while further requests are being recorded.
  return m_impl->recorded;
}
void FakeApiServer::clear_requests() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->recorded.clear();
}
bool FakeApiServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_impl->mutex);
  // Counts everything recorded since the last clear_requests(), not since this call, and returns
  // false if the limit passes first.
  return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->recorded.size() >= count; });
}
std::size_t FakeApiServer::abandoned_responses() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->abandoned;
}
bool FakeApiServer::wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_impl->mutex);
  // This counter is not reset by clear_requests(), so `count` is a total since the server started.
  return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->abandoned >= count; });
}
std::size_t FakeApiServer::accepted_connections() const {
  // Counts connections, not requests: several requests over one keep-alive connection add one.
  std::lock_guard lock(m_impl->mutex);
  return m_impl->accepted;
}

}  // namespace quelmar::fake_apiserver
