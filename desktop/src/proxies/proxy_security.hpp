/// Access control shared by the local relays: the per-instance credential (user "quelmar" and
/// a 64-digit token, with its Basic authorization value) and the connection budget (128 open
/// connections per relay instance, 32 per client address), checked right after accept. The
/// relays' tasks call in from any worker thread; nothing here waits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/secret_string.hpp"
#include "runtime/semaphore.hpp"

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

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  static constexpr std::size_t total_limit = 128;
  static constexpr std::size_t per_ip_limit = 32;

  static std::shared_ptr<ConnectionBudget> production();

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
  void release(const boost::asio::ip::address& ip) noexcept;

  runtime::Semaphore m_total;
  mutable std::mutex m_per_ip_mutex;
  std::map<boost::asio::ip::address, std::size_t> m_per_ip;  // guarded by m_per_ip_mutex
  std::size_t m_per_ip_limit;
};

}  // namespace quelmar::proxy_security
