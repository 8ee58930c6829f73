// Admission cost of a local relay, per accepted connection: entering the handshake pool and
// moving to a counted slot once the credential checked out (with both releases), entering a
// full pool (which pushes out a waiting connection), the counted slot's try-acquire alone,
// and one token check. Prints nanoseconds per operation; no assertions.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proxies/proxy_security.hpp"

int main() {
  using namespace quelmar::proxy_security;
  using Clock = std::chrono::steady_clock;
  constexpr int rounds = 1'000'000;

  auto budget = ConnectionBudget::production();
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  auto start = Clock::now();
  std::size_t admitted = 0;
  for (int i = 0; i < rounds; ++i) {
    auto permit = budget->try_acquire(address);
    admitted += permit.has_value() ? 1 : 0;
  }
  const double admit_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;

  // Refusals: the address already holds its 32 connections.
  std::vector<ConnectionPermit> held;
  while (auto permit = budget->try_acquire(address)) held.push_back(std::move(*permit));
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) admitted += budget->try_acquire(address).has_value() ? 1 : 0;
  const double refuse_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;

  // The path of every client: the pool, then a counted slot, then both released.
  auto fresh = ConnectionBudget::production();
  std::size_t served = 0;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto pending = fresh->admit(address);
    served += pending.authenticated().has_value() ? 1 : 0;
  }
  const double pool_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;

  // A flood: the pool is full of idle connections, and each new one pushes out the oldest.
  std::deque<PendingConnection> idle;
  for (std::size_t i = 0; i < ConnectionBudget::handshake_limit; ++i) idle.push_back(fresh->admit(address));
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    idle.push_back(fresh->admit(address));  // pushes out the front one, which then goes
    idle.pop_front();
  }
  const double flood_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;

  auto credential = ProxyAccessCredential::generate();
  std::string wrong(credential->token().expose());
  wrong.front() = wrong.front() == 'a' ? 'b' : 'a';
  start = Clock::now();
  std::size_t matched = 0;
  for (int i = 0; i < rounds; ++i) matched += credential->matches_token(wrong) ? 1 : 0;
  const double token_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;

  std::printf("pool, then counted slot, both released: %.1f ns/connection (%zu served)\n", pool_ns, served);
  std::printf("full pool, pushing one out: %.1f ns/connection\n", flood_ns);
  std::printf("counted slot alone, admit+release: %.1f ns/connection (%zu admitted)\n", admit_ns, admitted);
  std::printf("refuse (address full): %.1f ns/connection\n", refuse_ns);
  std::printf("token check (64 bytes): %.1f ns/check (%zu matched)\n", token_ns, matched);
  return 0;
}
