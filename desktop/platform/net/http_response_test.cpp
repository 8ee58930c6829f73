/*
 * Checks the response reader by itself and then behind the real client. A helper cuts a literal
 * response into pieces of a chosen size and reports what came out, so the same text can be tried
 * with different split points. One table of responses that never finish drives both limit tests:
 * the first feeds the reader directly, the second has a loopback server send the same bytes to the
 * client, buffered and streamed. Both look for the same reason text, which the client wraps in a
 * protocol error.
 */
#include "net/http_response.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/unique_fd.hpp"
#include "net/test_support.hpp"

namespace quelmar::net {
namespace {

using ::testing::HasSubstr;

// `body` keeps what was decoded before a failure, so it can be non-empty while `error` is set.
struct Parsed {
  std::string body;
  std::optional<std::string> error;
  bool done = false;
};

// Feeds `wire` in pieces of `step` bytes, then an end of stream when `close` is set.
Parsed read_response(std::string_view wire, std::size_t step, bool close = false, bool head = false) {
  ResponseReader reader(head);
  Parsed out;
  // `step` must not be zero, or the loop would never advance. The last piece may be shorter, since
  // substr stops at the end of the text.
  for (std::size_t at = 0; at < wire.size() && !out.error; at += step) {
    auto fed = reader.feed(wire.substr(at, step), out.body);
    if (!fed) out.error = fed.error();
  }
  // The end of the stream matters just for a message that is still open; one already complete by
  // its length or last chunk is not asked.
  if (!out.error && close && !reader.done() && !reader.finish_at_eof()) out.error = "cut short";
  out.done = reader.done();
  return out;
}

TEST(HttpResponseReader, BodiesComeOutWholeHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    bool close = false;
    bool head = false;
  };
  // The chunked case joins pieces of 5, 1 and 5 bytes into "hello world", while the extensions and
  // the trailer must leave no trace in the body.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0;x\r\nT: "
       "1\r\n\r\n",
       "hello world"},
      {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "to the end", true},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "", false, true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // Single bytes split every CR LF and size line across calls, 2 and 7 move the cuts elsewhere,
    // and the full size delivers everything in one call.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      auto r = read_response(c.wire, step, c.close, c.head);
      EXPECT_EQ(r.error, std::nullopt);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.body, c.body);
    }
  }
  ResponseReader reader;
  std::string body;
  // A length of 0 ends the message at the blank line, so the five letters of "extra" are surplus.
  ASSERT_TRUE(reader.feed("HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 0\r\n\r\nextra", body));
  EXPECT_EQ(reader.status(), 201u);
  EXPECT_EQ(find_header(reader.headers(), "x-a"), "1");
  EXPECT_EQ(reader.surplus(), 5u) << "bytes after the message are not a next response";
}

TEST(HttpResponseReader, MalformedOrCutShortResponsesFail) {
  struct Case {
    const char* wire;
    bool close;
  };
  // The first two must fail on their bytes alone. The other three are valid as far as they go, and
  // it is the close that makes them errors.
  for (const auto& c : {Case{"SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
                        Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
                        Case{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true},
                        Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
                        Case{"HTTP/1.1 200 OK\r\nContent-Len", true}}) {
    SCOPED_TRACE(c.wire);
    EXPECT_TRUE(read_response(c.wire, 3, c.close).error);
  }
}

// What a hostile or broken server can make the reader hold back is bounded.
struct Endless {
  const char* name;
  // Must be accepted when fed alone; `repeat` then extends an element that never reaches its end.
  std::string start;
  std::string repeat;
  const char* error;
};
// The second entry grows the size number itself, 1000 and so on, and must be refused for its
// length. It follows a complete chunk, so the limit has to hold for later size lines too.
const Endless endless_cases[] = {
    {"chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x", "chunk size line too long"},
    {"chunk-size line after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1", "0",
     "chunk size line too long"},
    {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X-Trailer: value\r\n",
     "trailers too long"},
    {"head", "HTTP/1.1 200 OK\r\n", "X-Header: value\r\n", "header limit exceeded"},
};

TEST(HttpResponseReader, EndlessLinesAreRefusedWithinTheLimits) {
  for (const auto& c : endless_cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader;
    std::string body;
    // Whole copies of `repeat`, at least 16 KiB: the 18-byte trailer line gives 911 copies, or
    // 16398 bytes.
    std::string piece;
    while (piece.size() < 16384) piece += c.repeat;
    ASSERT_TRUE(reader.feed(c.start, body));
    std::size_t fed = c.start.size();
    // Default-constructed it holds success, which lets the loop start.
    tl::expected<void, std::string> r;
    // The 64 MiB stop makes a reader without limits fail the assertion below instead of running
    // on.
    while (r && fed < std::size_t{64} * 1024 * 1024) {
      r = reader.feed(piece, body);
      fed += piece.size();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The largest limit is 64 KiB, so for a one-byte `repeat` the refusal must come before 65536 +
    // 2 * 16384 = 98304 bytes.
    EXPECT_LT(fed, max_trailer_bytes + 2 * piece.size());
  }
}

// A plain-TCP server that answers any request with `start` and then `repeat` until the
// client goes away or `cap` bytes are sent.
class EndlessServer {
 public:
  // Listening starts before the constructor returns, so a client may connect at once and wait in
  // the backlog until the thread accepts it.
  EndlessServer(std::string start, std::string repeat) {
    m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port asks the kernel for a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_listener.get(), 4) != 0 ||
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    m_port = ntohs(addr.sin_port);
    // Started last, because it uses the listener through `this`. It serves a single connection.
    m_thread = std::thread([this, start = std::move(start), repeat = std::move(repeat)] {
      UniqueFd conn(::accept(m_listener.get(), nullptr, nullptr));
      if (!conn) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string block;
      while (block.size() < 65536) block += repeat;
      // MSG_NOSIGNAL turns a client that has hung up into an error return; a SIGPIPE would end the
      // whole test process.
      if (::send(conn.get(), start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
      for (std::size_t sent = 0; sent < cap;) {
        const ssize_t n = ::send(conn.get(), block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept, without which the join could hang. The
  // listener is closed after the join.
  ~EndlessServer() {
    ::shutdown(m_listener.get(), SHUT_RDWR);
    m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

  // Far above the reader's limits, so the client has to stop because of them and not because the
  // data ran out.
  static constexpr std::size_t cap = std::size_t{16} * 1024 * 1024;

 private:
  UniqueFd m_listener;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

TEST(LiveHttpClient, EndlessChunkLinesAndTrailersAreAnsweredAsProtocolErrors) {
  for (const auto& c : endless_cases) {
    SCOPED_TRACE(c.name);
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(streaming ? "stream" : "buffered");
      EndlessServer server(c.start, c.repeat);
      boost::asio::io_context io;
      HttpClientConfig cfg;
      cfg.origin.scheme = "http";
      cfg.origin.host = "127.0.0.1";
      cfg.origin.port = server.port();
      cfg.timeouts.read = std::chrono::seconds{10};
      HttpClient client(io.get_executor(), cfg);
      Result<std::string> body = std::string();
      // An endless head already fails in send_streaming, before there is a stream to read, so
      // errors from both steps are folded into `body`.
      if (streaming) {
        auto stream = testing::run(io, client.send_streaming(testing::get("/")));
        body = stream ? testing::run(io, stream->read_all()) : tl::unexpected(stream.error());
      } else {
        auto res = testing::run(io, client.send(testing::get("/")));
        body = res ? Result<std::string>(res->body) : tl::unexpected(res.error());
      }
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), ErrorKind::protocol);
      EXPECT_THAT(body.error().to_string(), HasSubstr(std::string("invalid HTTP message: ") + c.error));
    }
  }
}

}  // namespace
}  // namespace quelmar::net
