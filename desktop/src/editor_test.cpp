/*
 * Pins down the exact JSON of the kubectl edit record, the messages for input that is refused, the
 * terminal id rule and the location of the edits directory. The texts are compared literally
 * because the record passes between two processes, so a renamed or reordered key shows up here.
 */
#include "editor.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace quelmar::editor {
namespace {

TEST(KubectlEditData, WritesCompactJsonInFixedOrder) {
  KubectlEditData pending{"/tmp/kubectl-edit-1.yaml", 4242, false, "t1", std::nullopt};
  EXPECT_EQ(write_kubectl_edit_data(pending),
            R"({"path":"/tmp/kubectl-edit-1.yaml","pid":4242,"readyToExit":false,"terminalId":"t1"})");
  KubectlEditData released{"/x", 7, true, "t2", "Ubuntu"};
  EXPECT_EQ(write_kubectl_edit_data(released),
            R"({"path":"/x","pid":7,"readyToExit":true,"terminalId":"t2","wslDistro":"Ubuntu"})");
  // The round trip compares whole records, so a field dropped on either side fails it.
  EXPECT_EQ(read_kubectl_edit_data(write_kubectl_edit_data(released)).value(), released);
}

TEST(KubectlEditData, ReadRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The cases that read show that a null wslDistro, an unknown key and a space after the object
  // are accepted. The pid cases sit on the edge of 32 bits: 4294967295 fits and 4294967296 is one
  // too many. In the last case the object takes 58 characters, so the stray x is at column 59.
  const Case cases[] = {
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t"})", nullptr},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t","wslDistro":null})", nullptr},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t","other":{}})", nullptr},
      {R"({"path":"/a","pid":4294967295,"readyToExit":false,"terminalId":"t"} )", nullptr},
      {R"({"path":"/a","pid":1,"terminalId":"t"})", "missing field `readyToExit`"},
      {R"({"path":"/a","path":"/b","pid":1,"readyToExit":false,"terminalId":"t"})", "duplicate field `path`"},
      {R"({"path":"/a","pid":-1,"readyToExit":false,"terminalId":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"({"path":"/a","pid":4294967296,"readyToExit":false,"terminalId":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"/a","pid":1,"readyToExit":false,"terminalId":"t"}x)", "trailing characters at line 1 column 59"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto r = read_kubectl_edit_data(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Has to stop the test here, because the next line reads an error that exists only when
      // reading failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(KubectlEditData, TerminalIdRule) {
  EXPECT_TRUE(valid_edit_terminal_id(std::string(128, 'a')));
  EXPECT_TRUE(valid_edit_terminal_id("term_1-A"));
  // 129 characters is one more than the longest id accepted above. The last entry is a single
  // letter outside ASCII, which UTF-8 stores as two bytes.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_edit_terminal_id(bad)) << bad;
  }
}

TEST(KubectlEditData, EditsDirectoryFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string euid = std::to_string(::geteuid());
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // Built from the running user's id, so the expectation holds for whoever runs the tests.
  EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid));
  EXPECT_EQ(get_kubectl_edit_tmp_path("t1"), std::filesystem::path("/var/tmp/x/quelmar-kubectl-edits-" + euid) / "t1.json");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(get_kubectl_edits_dir(), std::filesystem::path("/tmp/quelmar-kubectl-edits-" + euid));
  if (saved != nullptr) ::setenv("TMPDIR", saved, 1);
}

}  // namespace
}  // namespace quelmar::editor
