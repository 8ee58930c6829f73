/// The fake Kubernetes API server for tests and the demo: HTTPS on 127.0.0.1 with a
/// per-run certificate authority, bearer/basic/client-certificate authentication, a
/// route table a test scripts (JSON, Status errors, delays released by the test,
/// chunked streams, connection resets) and a record of every request. It runs on its
/// own thread; handlers run there too, everything else may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cert_authority.hpp"

namespace quelmar::fake_apiserver {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

struct Identity {
  std::string user;
  std::vector<std::string> groups;
};

struct RecordedRequest {
  std::string method;
  std::string target;                                      // as sent: path and query
  std::string path;                                        // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  Headers headers;
  std::string body;
  std::optional<std::string> client_cert_subject;     // "CN=alice,O=devs", when a client certificate was shown
  std::optional<Identity> identity;                   // who authenticated, if anyone
  std::chrono::steady_clock::time_point received_at;  // when its head had been read

  [[nodiscard]] std::optional<std::string> query_value(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
};

/// Released once by a test; anything waiting on it then goes on.
class Gate {
 public:
  void release();
  [[nodiscard]] bool released() const;

 private:
  friend class FakeApiServer;
  friend struct ServerImpl;
  mutable std::mutex m_mutex;
  bool m_released = false;
  std::vector<std::function<void()>> m_waiters;
  void on_change(std::function<void()> fn);
};

/// The body of a chunked response, fed while the response is open.
class ChunkFeed {
 public:
  void push(std::string chunk);
  /// Ends the body normally.
  void close();
  /// Ends the connection with a TCP reset.
  void reset();
  /// What is queued and not sent yet, and whether the body was ended.
  [[nodiscard]] std::vector<std::string> queued() const;
  [[nodiscard]] bool closed() const;

 private:
  friend struct ServerImpl;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_pending;
  bool m_closed = false;
  bool m_reset = false;
  std::function<void()> m_notify;
};

struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<Gate> delay;           // wait for the gate before answering
  std::shared_ptr<ChunkFeed> stream;     // chunked body from the feed (body is sent first, if any)
  bool reset = false;                    // answer nothing, reset the connection
  std::chrono::milliseconds latency{0};  // answer this long after the request arrived

  static Reply json(std::string body, unsigned status = 200);
  /// A Kubernetes Status object: {"kind":"Status",...,"status":"Failure","message":...,
  /// "reason":...,"code":...}.
  static Reply status_error(unsigned code, std::string reason, std::string message);
  static Reply text(std::string body, unsigned status = 200);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct AuthConfig {
  std::map<std::string, Identity> tokens;                         // bearer token -> identity
  std::map<std::string, std::pair<std::string, Identity>> basic;  // user -> (password, identity)
  bool client_certificates = true;  // certificates signed by the run's CA authenticate CN/O
  bool anonymous = false;           // unauthenticated requests pass as system:anonymous
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port on 127.0.0.1
  bool tls = true;
  AuthConfig auth;
  /// Appends one JSON line per request ({"ms","method","target"}, ms since the server
  /// started) to this file, flushed at once, for tests that watch a standalone server.
  std::string record_path;
};

struct ServerImpl;

class FakeApiServer {
 public:
  explicit FakeApiServer(ServerOptions options = {});
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  /// "https://127.0.0.1:PORT" (or http://).
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const CertificateAuthority& ca() const;

  /// Scripted answers, matched before the fallback: the method ("*" for any) and the
  /// path, exact or ending in "*" for a prefix. A later route for the same key wins.
  void route(std::string method, std::string path, Handler handler);
  void clear_routes();
  /// What answers requests no route matches (the fixture cluster, for example).
  void set_fallback(Handler handler);

  void add_token(std::string token, Identity identity);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clear_requests();
  /// Waits until `count` requests have been recorded (or the time passes).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  /// Streamed or delayed responses whose client went away before they finished.
  [[nodiscard]] std::size_t abandoned_responses() const;
  bool wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) const;
  /// Connections accepted so far.
  [[nodiscard]] std::size_t accepted_connections() const;

 private:
  std::unique_ptr<ServerImpl> m_impl;
};

}  // namespace quelmar::fake_apiserver
