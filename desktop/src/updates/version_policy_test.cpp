#include "updates/version_policy.hpp"

#include <gtest/gtest.h>

#include "testing/command_harness.hpp"

namespace quelmar::version_policy {
namespace {

TEST(VersionPolicy, WithoutAServiceNoDecisionIsAvailable) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands()));
  dispatcher::Harness h(registry);
  const auto a = h.invoke("check_app_version");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"kind":"unavailable"})");
}

}  // namespace
}  // namespace quelmar::version_policy
