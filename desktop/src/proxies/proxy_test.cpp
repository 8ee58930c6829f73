#include "proxies/proxy.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "kubernetes/kubernetes.hpp"
#include "testing/command_harness.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::kubernetes::proxy {
namespace {

using Json = nlohmann::json;

TEST(ContextProxyPlanTest, DecodesTheModeTag) {
  struct Case {
    const char* plan;
    std::optional<ContextProxyPlan::Mode> mode;  // none: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {R"({"mode":"deferred"})", ContextProxyPlan::Mode::deferred, ""},
      {R"({"mode":"none","anything":1})", ContextProxyPlan::Mode::none, ""},
      {R"({"mode":"invalid","message":"no bastion"})", ContextProxyPlan::Mode::invalid, ""},
      {R"({"mode":"None"})", std::nullopt,
       "unknown variant `None`, expected one of `deferred`, `none`, `directSocks`, `httpHeaders`, `sshSocks`, `invalid`"},
      {R"({"kind":"none"})", std::nullopt, "missing field `mode`"},
      {R"("none")", std::nullopt, "invalid type: string \"none\", expected internally tagged enum ContextProxyPlan"},
      {R"({"mode":"invalid"})", std::nullopt, "missing field `message`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    auto decoded = json::decode<ContextProxyPlan>(Json::parse(c.plan));
    if (c.mode) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(decoded->mode, *c.mode);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
}

TEST(ContextProxyPlanTest, ReportsOfEachModeAndTheTransactionCheck) {
  dispatcher::Registry registry;
  dispatcher::Harness harness(registry);
  KubeState kube;
  ProxyState proxies;
  context_transaction::ContextTransactionState transactions;
  ActivationProxyPlans plans(kube, proxies, transactions);
  const std::string context = "c";
  ASSERT_TRUE(test_support::run_coroutine(harness.executor(), [&] { return transactions.begin(7); }));

  struct Case {
    const char* plan;
    const char* report;
  };
  const Case cases[] = {
      {R"({"mode":"deferred"})", R"({"status":"deferred","kind":"none","message":null})"},
      {R"({"mode":"none"})", R"({"status":"settled","kind":"none","message":null})"},
      {R"({"mode":"directSocks"})", R"({"status":"settled","kind":"directSocks","message":null})"},
      {R"({"mode":"invalid","message":"M"})", R"({"status":"error","kind":"none","message":"M"})"},
      {R"({"mode":"sshSocks"})",
       R"({"status":"error","kind":"socks","message":"SSH tunnels are not available in this build"})"},
      {R"({"mode":"httpHeaders"})",
       R"({"status":"error","kind":"httpHeaders","message":"HTTP header proxies are not available in this build"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    const Json plan = Json::parse(c.plan);
    auto report = test_support::run_coroutine(harness.executor(), [&] { return plans.apply_plan(plan, context, 7); });
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(json::dump_compact(*report), c.report);
  }
  // an older transaction changes nothing and answers the sentinel
  const Json none = Json::parse(R"({"mode":"none"})");
  auto stale = test_support::run_coroutine(harness.executor(), [&] { return plans.apply_plan(none, context, 6); });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "__CONTEXT_TRANSACTION_SUPERSEDED__");
}

}  // namespace
}  // namespace quelmar::kubernetes::proxy
