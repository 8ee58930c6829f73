/// Access control shared by the local relays: the per-instance credential (user "quelmar" and
/// a 64-digit token, with its Basic authorization value) and the connection budget. An
/// accepted connection that has sent nothing yet waits in its listener's quiet pool; once it
/// speaks it enters the handshake pool, and only once its credential checked out does it take
/// one of the 128 counted slots (32 per client address). Each stage is bounded on its own, so
/// clients that never authenticate cannot shut out those that do, and a flood of silent
/// connections never pushes out a client that is mid-handshake. The relays' tasks call in from
/// any worker thread; nothing here waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/secret_string.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stop.hpp"

namespace quelmar::proxy_security {

class ProxyAccessCredential {
 public:
  static constexpr std::string_view USER_NAME = "quelmar";
  static constexpr std::size_t token_length = 64;

  /// Two random version-4 UUIDs as 64 lower-case hexadecimal digits.
  static std::shared_ptr<const ProxyAccessCredential> generate();

  [[nodiscard]] const SecretString& token() const noexcept { return m_token; }
  /// "Basic " + Base64("quelmar:" + token).
  [[nodiscard]] const SecretString& basic_authorization() const noexcept { return m_basic_authorization; }
  /// Constant time in the presented bytes: the time depends only on the token's length.
  [[nodiscard]] bool matches_token(std::string_view presented) const noexcept;

 private:
  ProxyAccessCredential(SecretString token, SecretString basic) noexcept
      : m_token(std::move(token)), m_basic_authorization(std::move(basic)) {}
  SecretString m_token;
  SecretString m_basic_authorization;
};

class ConnectionBudget;

/// One admitted connection; gives its counts back when destroyed (also after the relay has
/// stopped: it keeps the budget alive).
class ConnectionPermit {
 public:
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit();

  [[nodiscard]] const boost::asio::ip::address& ip() const noexcept { return m_ip; }

 private:
  friend class ConnectionBudget;
  ConnectionPermit(runtime::SemaphorePermit total, std::shared_ptr<ConnectionBudget> budget,
                   boost::asio::ip::address ip) noexcept
      : m_budget(std::move(budget)), m_total(std::move(total)), m_ip(std::move(ip)) {}

  // The budget is declared first so that it outlives the permit of its semaphore.
  std::shared_ptr<ConnectionBudget> m_budget;
  runtime::SemaphorePermit m_total;
  boost::asio::ip::address m_ip;
};

/// The failure text of a client whose credential checked out while its relay, or its
/// address, had no counted slot left.
inline constexpr std::string_view budget_exhausted_text = "connection budget exhausted";

/// An accepted connection that has not presented its credential yet: it holds a place in the
/// handshake pool, never a counted slot. Leaves the pool when destroyed.
class PendingConnection {
 public:
  PendingConnection(PendingConnection&& other) noexcept;
  PendingConnection& operator=(PendingConnection&&) = delete;
  PendingConnection(const PendingConnection&) = delete;
  PendingConnection& operator=(const PendingConnection&) = delete;
  ~PendingConnection();

  [[nodiscard]] const boost::asio::ip::address& ip() const noexcept { return m_ip; }
  /// When the connection was accepted: its handshake time counts from here.
  [[nodiscard]] std::chrono::steady_clock::time_point accepted() const noexcept { return m_accepted; }
  /// Raised when newer connections pushed this one out of the full pool.
  [[nodiscard]] const runtime::StopToken& pushed_out() const noexcept { return m_pushed_out; }
  /// The credential checked out: leaves the pool and takes a counted slot; nothing when the
  /// relay or the address has none left, or when the connection was pushed out. Call once.
  std::optional<ConnectionPermit> authenticated();

 private:
  friend class ConnectionBudget;
  PendingConnection(std::shared_ptr<ConnectionBudget> budget, std::uint64_t id, boost::asio::ip::address ip,
                    std::chrono::steady_clock::time_point accepted, runtime::StopToken pushed_out) noexcept
      : m_budget(std::move(budget)),
        m_id(id),
        m_ip(std::move(ip)),
        m_accepted(accepted),
        m_pushed_out(std::move(pushed_out)) {}
  void leave() noexcept;

  std::shared_ptr<ConnectionBudget> m_budget;  // empty once the pool was left
  std::uint64_t m_id;
  boost::asio::ip::address m_ip;
  std::chrono::steady_clock::time_point m_accepted;
  runtime::StopToken m_pushed_out;
};

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  static constexpr std::size_t total_limit = 128;
  static constexpr std::size_t per_ip_limit = 32;
  /// Connections that may wait for their credential at once, once they have sent their first
  /// bytes, apart from the counted ones.
  static constexpr std::size_t handshake_limit = 64;
  /// Connections per listener that may wait for their first byte at once.
  static constexpr std::size_t quiet_limit = 128;
  /// How long a connection may wait in the pool before its credential has checked out.
  static constexpr auto handshake_time_limit = std::chrono::seconds{1};

  static std::shared_ptr<ConnectionBudget> production();

  /// Every connection that has spoken enters the handshake pool. When the pool is full, the oldest
  /// waiting connection of the address with the most waiting ones is pushed out to make room:
  /// a flood from some addresses never pushes out another address's client, and a client that
  /// authenticates at once outlasts a flood of idle connections. Never waits, never refuses.
  PendingConnection admit(const boost::asio::ip::address& ip,
                          std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());
  /// Connections waiting for their credential, in all and from `ip`.
  [[nodiscard]] std::size_t pending() const;
  [[nodiscard]] std::size_t pending_from(const boost::asio::ip::address& ip) const;

  /// The listeners' count of accepted connections that have not sent a byte yet.
  void quiet_entered() noexcept { m_quiet.fetch_add(1); }
  void quiet_left() noexcept { m_quiet.fetch_sub(1); }
  [[nodiscard]] std::size_t quiet() const noexcept { return m_quiet.load(); }

  /// A permit, or nothing when the relay is full or the address has 32 open connections.
  /// An IPv4 address and its IPv6-mapped form count apart.
  std::optional<ConnectionPermit> try_acquire(const boost::asio::ip::address& ip);

  /// Open connections of `ip` right now, and the number of addresses with an entry.
  [[nodiscard]] std::size_t open_from(const boost::asio::ip::address& ip) const;
  [[nodiscard]] std::size_t tracked_addresses() const;

  struct Private {};
  ConnectionBudget(Private, std::size_t total, std::size_t per_ip) : m_total(total), m_per_ip_limit(per_ip) {}

 private:
  friend class ConnectionPermit;
  friend class PendingConnection;
  void release(const boost::asio::ip::address& ip) noexcept;
  void leave_handshake(std::uint64_t id) noexcept;

  struct Waiting {
    boost::asio::ip::address ip;
    runtime::StopSource push_out;
  };

  runtime::Semaphore m_total;
  mutable std::mutex m_per_ip_mutex;
  std::map<boost::asio::ip::address, std::size_t> m_per_ip;  // guarded by m_per_ip_mutex
  std::size_t m_per_ip_limit;

  mutable std::mutex m_pending_mutex;
  std::map<std::uint64_t, Waiting> m_pending;                        // oldest first; guarded by m_pending_mutex
  std::map<boost::asio::ip::address, std::size_t> m_pending_per_ip;  // guarded by m_pending_mutex
  std::uint64_t m_next_pending = 0;                                  // guarded by m_pending_mutex

  std::atomic<std::size_t> m_quiet{0};
};

}  // namespace quelmar::proxy_security
