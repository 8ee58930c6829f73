#include "proxies/proxy_security.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <openssl/crypto.h>
#include <uuid/uuid.h>

#include "base/digest.hpp"

namespace quelmar::proxy_security {
namespace {

void append_uuid_hex(std::string& out) {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char byte : id) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  OPENSSL_cleanse(id, sizeof id);
}

/// One connection of `ip` fewer; an address without any keeps no entry.
void count_down(std::map<boost::asio::ip::address, std::size_t>& counts, const boost::asio::ip::address& ip) noexcept {
  auto it = counts.find(ip);
  if (it == counts.end()) return;
  if (it->second <= 1) {
    counts.erase(it);
  } else {
    --it->second;
  }
}

}  // namespace

std::shared_ptr<const ProxyAccessCredential> ProxyAccessCredential::generate() {
  std::string token;
  token.reserve(token_length);
  append_uuid_hex(token);
  append_uuid_hex(token);
  std::string user_and_token;
  user_and_token.reserve(USER_NAME.size() + 1 + token_length);
  user_and_token.append(USER_NAME).append(":").append(token);
  std::string basic = "Basic " + digest::base64_encode(user_and_token);
  OPENSSL_cleanse(user_and_token.data(), user_and_token.capacity());
  return std::shared_ptr<const ProxyAccessCredential>(
      new ProxyAccessCredential(SecretString(std::move(token)), SecretString(std::move(basic))));
}

bool ProxyAccessCredential::matches_token(std::string_view presented) const noexcept {
  const std::string_view token = m_token.expose();
  // A presented text of another length is compared as the token against itself, so the work
  // done never depends on the presented bytes; the length check decides the answer.
  const bool same_length = presented.size() == token.size();
  const char* compared = same_length ? presented.data() : token.data();
  const int differs = CRYPTO_memcmp(compared, token.data(), token.size());
  return same_length && differs == 0 && !token.empty();
}

ConnectionPermit::~ConnectionPermit() {
  if (m_budget) m_budget->release(m_ip);
  // m_total gives its permit back when it is destroyed, after the per-address count.
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::production() {
  return std::make_shared<ConnectionBudget>(Private{}, total_limit, per_ip_limit);
}

std::optional<ConnectionPermit> ConnectionBudget::try_acquire(const boost::asio::ip::address& ip) {
  auto total = m_total.try_acquire();
  if (!total) return std::nullopt;
  {
    std::lock_guard lock(m_per_ip_mutex);
    auto& count = m_per_ip[ip];
    if (count >= m_per_ip_limit) return std::nullopt;  // the total permit goes back
    ++count;
  }
  return ConnectionPermit(std::move(total), shared_from_this(), ip);
}

void ConnectionBudget::release(const boost::asio::ip::address& ip) noexcept {
  std::lock_guard lock(m_per_ip_mutex);
  count_down(m_per_ip, ip);
}

PendingConnection::PendingConnection(PendingConnection&& other) noexcept
    : m_budget(std::move(other.m_budget)),
      m_id(other.m_id),
      m_ip(other.m_ip),
      m_accepted(other.m_accepted),
      m_pushed_out(std::move(other.m_pushed_out)) {}

PendingConnection::~PendingConnection() {
  leave();
}

void PendingConnection::leave() noexcept {
  if (auto budget = std::move(m_budget)) budget->leave_handshake(m_id);
}

std::optional<ConnectionPermit> PendingConnection::authenticated() {
  auto budget = m_budget;
  leave();
  if (!budget || m_pushed_out.stop_requested()) return std::nullopt;
  return budget->try_acquire(m_ip);
}

PendingConnection ConnectionBudget::admit(const boost::asio::ip::address& ip,
                                          std::chrono::steady_clock::time_point accepted) {
  std::optional<runtime::StopSource> pushed_out;
  runtime::StopSource push_out;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_pending_mutex);
    if (m_pending.size() >= handshake_limit) {
      std::size_t most = 0;
      for (const auto& [address, count] : m_pending_per_ip) most = std::max(most, count);
      // The oldest waiting connection of an address that has the most waiting.
      auto victim = std::find_if(m_pending.begin(), m_pending.end(), [&](const auto& entry) {
        return m_pending_per_ip.find(entry.second.ip)->second == most;
      });
      if (victim != m_pending.end()) {
        count_down(m_pending_per_ip, victim->second.ip);
        pushed_out = std::move(victim->second.push_out);
        m_pending.erase(victim);
      }
    }
    id = m_next_pending++;
    m_pending.emplace(id, Waiting{ip, push_out});
    ++m_pending_per_ip[ip];
  }
  // Raised outside the lock: the pushed-out task may leave the pool from the waking thread.
  if (pushed_out) pushed_out->request_stop();
  return PendingConnection(shared_from_this(), id, ip, accepted, push_out.token());
}

void ConnectionBudget::leave_handshake(std::uint64_t id) noexcept {
  std::lock_guard lock(m_pending_mutex);
  auto it = m_pending.find(id);
  if (it == m_pending.end()) return;  // pushed out already
  count_down(m_pending_per_ip, it->second.ip);
  m_pending.erase(it);
}

std::size_t ConnectionBudget::pending() const {
  std::lock_guard lock(m_pending_mutex);
  return m_pending.size();
}

std::size_t ConnectionBudget::pending_from(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(m_pending_mutex);
  auto it = m_pending_per_ip.find(ip);
  return it == m_pending_per_ip.end() ? 0 : it->second;
}

std::size_t ConnectionBudget::open_from(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(m_per_ip_mutex);
  auto it = m_per_ip.find(ip);
  return it == m_per_ip.end() ? 0 : it->second;
}

std::size_t ConnectionBudget::tracked_addresses() const {
  std::lock_guard lock(m_per_ip_mutex);
  return m_per_ip.size();
}

}  // namespace quelmar::proxy_security
