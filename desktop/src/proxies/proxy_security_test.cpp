#include "proxies/proxy_security.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/digest.hpp"

namespace quelmar::proxy_security {
namespace {

namespace ip = boost::asio::ip;

TEST(ProxyAccessCredentialTest, FreshTokensAndTheirBasicValue) {
  auto a = ProxyAccessCredential::generate();
  auto b = ProxyAccessCredential::generate();
  EXPECT_NE(a->token().expose(), b->token().expose());
  for (const auto& credential : {a, b}) {
    const auto token = credential->token().expose();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string_view::npos) << token;
    const auto basic = credential->basic_authorization().expose();
    ASSERT_EQ(basic.size(), 102u);
    ASSERT_TRUE(basic.starts_with("Basic "));
    EXPECT_EQ(digest::base64_decode(basic.substr(6)), "quelmar:" + std::string(token));
  }
}

TEST(ProxyAccessCredentialTest, MatchesOnlyTheExactToken) {
  auto credential = ProxyAccessCredential::generate();
  const std::string token(credential->token().expose());
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_changed = token;
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string presented;
    bool matches;
  };
  const Case cases[] = {
      {token, true},  {"", false},           {token + "0", false},           {token.substr(0, 63), false},
      {upper, false}, {last_changed, false}, {std::string(64, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presented.size());
    EXPECT_EQ(credential->matches_token(c.presented), c.matches);
  }
}

TEST(ConnectionBudgetTest, PerAddressAndTotalLimits) {
  auto budget = ConnectionBudget::production();
  const auto v4 = ip::make_address("127.0.0.1");
  const auto v6 = ip::make_address("::1");
  std::vector<ConnectionPermit> open;
  for (int i = 0; i < 32; ++i) {
    auto permit = budget->try_acquire(v4);
    ASSERT_TRUE(permit) << i;
    open.push_back(std::move(*permit));
  }
  EXPECT_FALSE(budget->try_acquire(v4)) << "the 33rd from one address";
  EXPECT_TRUE(budget->try_acquire(ip::make_address("::ffff:127.0.0.1"))) << "the IPv6-mapped form counts apart";
  auto from_v6 = budget->try_acquire(v6);
  ASSERT_TRUE(from_v6);
  open.pop_back();
  EXPECT_EQ(budget->open_from(v4), 31u);
  auto again = budget->try_acquire(v4);
  ASSERT_TRUE(again) << "admitted again after one ended";
  open.push_back(std::move(*again));
  open.push_back(std::move(*from_v6));

  // Fill the rest of the 128 from other addresses; then nobody is admitted.
  for (int i = 0; open.size() < 128; ++i) {
    auto permit = budget->try_acquire(ip::make_address("127.0.1." + std::to_string(i / 30)));
    ASSERT_TRUE(permit) << open.size();
    open.push_back(std::move(*permit));
  }
  EXPECT_FALSE(budget->try_acquire(ip::make_address("127.0.9.9")));
  EXPECT_FALSE(budget->try_acquire(v6));

  open.clear();
  EXPECT_EQ(budget->tracked_addresses(), 0u) << "no entry once an address has no open connection";
  EXPECT_TRUE(budget->try_acquire(ip::make_address("127.0.9.9")));
}

TEST(ConnectionBudgetTest, WaitingForTheCredentialTakesNoCountedSlot) {
  auto budget = ConnectionBudget::production();
  const auto v4 = ip::make_address("127.0.0.1");
  std::vector<ConnectionPermit> open;
  std::vector<PendingConnection> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(budget->admit(v4));
  EXPECT_EQ(budget->pending_from(v4), 40u) << "the pool has no per-address cap";
  EXPECT_EQ(budget->open_from(v4), 0u);
  for (int i = 0; i < 32; ++i) {
    auto permit = waiting[i].authenticated();
    ASSERT_TRUE(permit) << i;
    open.push_back(std::move(*permit));
  }
  EXPECT_EQ(budget->pending_from(v4), 8u) << "an authenticated connection leaves the pool";
  EXPECT_EQ(budget->open_from(v4), 32u);
  EXPECT_FALSE(waiting[32].authenticated()) << "the 33rd authenticated from one address";
  EXPECT_EQ(budget->pending_from(v4), 7u) << "a refused one has left the pool too";
  waiting.clear();
  EXPECT_EQ(budget->pending(), 0u);
  open.clear();
  EXPECT_EQ(budget->tracked_addresses(), 0u);
}

TEST(ConnectionBudgetTest, AFullPoolPushesOutTheOldestOfTheBusiestAddress) {
  auto budget = ConnectionBudget::production();
  const auto user = ip::make_address("127.0.0.1");
  const auto flood = ip::make_address("127.0.0.2");
  std::vector<PendingConnection> waiting;
  waiting.push_back(budget->admit(user));
  for (std::size_t i = 1; i < ConnectionBudget::handshake_limit; ++i) waiting.push_back(budget->admit(flood));
  EXPECT_EQ(budget->pending(), ConnectionBudget::handshake_limit);
  for (const auto& w : waiting) EXPECT_FALSE(w.pushed_out().stop_requested());

  // More from the flooding address and from a third one: each pushes out the flood's oldest.
  for (int i = 0; i < 100; ++i) {
    waiting.push_back(budget->admit(i % 2 == 0 ? flood : ip::make_address("::1")));
    EXPECT_EQ(budget->pending(), ConnectionBudget::handshake_limit) << i;
  }
  EXPECT_FALSE(waiting[0].pushed_out().stop_requested()) << "a flood from elsewhere never pushes out the user";
  EXPECT_TRUE(waiting[1].pushed_out().stop_requested()) << "the flood's oldest went first";
  EXPECT_TRUE(waiting[0].authenticated()) << "and the user is served";

  // When the user's own address floods, the newest of its connections outlasts the older ones.
  std::vector<PendingConnection> own;
  for (std::size_t i = 0; i < 2 * ConnectionBudget::handshake_limit; ++i) own.push_back(budget->admit(user));
  auto newest = budget->admit(user);
  EXPECT_FALSE(newest.pushed_out().stop_requested());
  EXPECT_TRUE(own.front().pushed_out().stop_requested());
  EXPECT_TRUE(newest.authenticated());
  EXPECT_FALSE(own.front().authenticated()) << "a pushed-out connection gets no slot";
  own.clear();
  waiting.clear();
  EXPECT_EQ(budget->pending(), 0u);
}

TEST(ConnectionBudgetTest, PermitOutlivesItsRelaysHandle) {
  std::optional<ConnectionPermit> permit;
  {
    auto budget = ConnectionBudget::production();
    permit = budget->try_acquire(ip::make_address("127.0.0.1"));
    ASSERT_TRUE(permit);
  }
  permit.reset();  // the budget was kept alive by the permit; releasing it is safe
}

}  // namespace
}  // namespace quelmar::proxy_security
