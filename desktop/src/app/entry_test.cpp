/*
 * Checks the WSLENV rebuild on a table of inputs, then the variables that prepare_environment
 * really sets in this process.
 */
#include "app/entry.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

extern char** environ;

namespace quelmar::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Wslenv, AppendsWhatIsMissing) {
  struct Case {
    std::optional<std::string> input;
    const char* expected;
  };
  // `a::b` keeps its empty entry, and `TERMX:` ends in one, hence the double colon in its result.
  // `term` and `TERMX` do not count as TERM, because names are compared whole and by case.
  const Case cases[] = {
      {std::nullopt, "TERM:COLORTERM:KUBECONFIG"},
      {"", "TERM:COLORTERM:KUBECONFIG"},
      {"FOO/u", "FOO/u:TERM:COLORTERM:KUBECONFIG"},
      {"TERM/u:COLORTERM", "TERM/u:COLORTERM:KUBECONFIG"},
      {"a::b", "a::b:TERM:COLORTERM:KUBECONFIG"},
      {"term", "term:TERM:COLORTERM:KUBECONFIG"},
      {"KUBECONFIG/p:TERM:COLORTERM", "KUBECONFIG/p:TERM:COLORTERM"},
      {"TERMX:", "TERMX::TERM:COLORTERM:KUBECONFIG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<unset>"));
    EXPECT_EQ(rebuild_wslenv(c.input), c.expected);
  }
}

TEST(Wslenv, PrepareEnvironmentSetsTheProcessVariables) {
  const test_support::ScopedEnv term("TERM", "dumb");
  const test_support::ScopedEnv wslenv("WSLENV", "FOO/u");
  const test_support::ScopedEnv colorterm("COLORTERM", std::nullopt);
  prepare_environment();
  EXPECT_STREQ(std::getenv("TERM"), "xterm-256color");
  EXPECT_STREQ(std::getenv("COLORTERM"), "truecolor");
  EXPECT_STREQ(std::getenv("WSLENV"), "FOO/u:TERM:COLORTERM:KUBECONFIG");
  ::setenv("WSLENV", "\xff", 1);
  // The byte 0xff never occurs in valid UTF-8, so the old value is dropped instead of extended.
  prepare_environment();
  EXPECT_STREQ(std::getenv("WSLENV"), "TERM:COLORTERM:KUBECONFIG");
}

}  // namespace
}  // namespace quelmar::entry
