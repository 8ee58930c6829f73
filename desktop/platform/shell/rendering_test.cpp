/*
 * Checks gl_is_software against a table of made-up device folders and environments, so that
 * neither the machine's real /dev nor its variables affect the result.
 */
#include "shell/rendering.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace quelmar::shell {
namespace {

TEST(Rendering, GlIsSoftwareWithoutARenderNodeOrWhenMesaIsToldTo) {
  struct Case {
    const char* what;
    std::vector<std::string> dev_files;
    std::map<std::string, std::string> env;
    bool software;
  };
  // The last three rows share one render node and differ only in the variable: 1 makes the answer
  // true, while 0 and an empty value leave it to the device check.
  const std::vector<Case> cases{
      {"no /dev/dri at all (container, virtual X server)", {}, {}, true},
      {"a display card but no render node", {"dri/card0"}, {}, true},
      {"a render node", {"dri/card0", "dri/renderD128"}, {}, false},
      {"NVIDIA's own device without a render node", {"nvidia0", "nvidiactl"}, {}, false},
      {"a render node, Mesa told to draw in software", {"dri/renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"a render node, the variable set to 0", {"dri/renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
      {"a render node, the variable empty", {"dri/renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    for (const auto& f : c.dev_files) (void)dir.file(f, "");
    // A name absent from the row gives nullopt, as an unset variable would, which keeps it apart
    // from a variable set to an empty value.
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(gl_is_software(dir.path(), env), c.software);
  }
}

}  // namespace
}  // namespace quelmar::shell
