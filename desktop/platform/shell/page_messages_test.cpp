/*
 * Runs shows_app_origin over a table of addresses and accepts just the exact origin followed by a
 * slash, so similar host names, ports, other schemes and a missing address must all be refused.
 */
#include "shell/page_messages.hpp"

#include <gtest/gtest.h>

namespace quelmar::shell {
namespace {

TEST(PageMessages, OnlyPagesOfTheAppsOwnOriginCountAsOurs) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"quelmar://localhost/index.html", true},
      {"quelmar://localhost/", true},
      {"quelmar://localhost", false},  // no path: not a page
      {"quelmar://localhost.evil.example/index.html", false},
      {"quelmar://localhost:8080/index.html", false},
      {"quelmar://localhostx/", false},
      {"https://localhost/index.html", false},
      {"QUELMAR://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Names the failing address in the output; null is replaced first because it cannot be printed
    // as text.
    SCOPED_TRACE(c.uri == nullptr ? "(none)" : c.uri);
    EXPECT_EQ(shows_app_origin(c.uri), c.ours);
  }
}

}  // namespace
}  // namespace quelmar::shell
