#include "proxies/proxy_security.hpp"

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
  auto it = m_per_ip.find(ip);
  if (it == m_per_ip.end()) return;
  if (it->second <= 1) {
    m_per_ip.erase(it);
  } else {
    --it->second;
  }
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
