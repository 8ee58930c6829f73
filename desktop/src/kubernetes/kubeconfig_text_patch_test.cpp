/*
 * Tests the layout-keeping edits on real files and in memory. The folder-driven test sends each
 * selection through kubeconfig_snapshot::write_selection_to_source and checks the resulting bytes,
 * file mode, link and directory contents. The other tests call the text functions directly,
 * covering line endings, quoting, the fallback to the emitter and appended entries.
 */
#include "kubernetes/kubeconfig_text_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kubernetes/kubeconfig_snapshot.hpp"
#include "testing/recording_app.hpp"
#include "yaml/emit.hpp"
#include "yaml/parse.hpp"

namespace quelmar::kubeconfig_text_patch {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Each folder holds input.yaml (the file as the user keeps it), selection.yaml (context,
// optional namespace, optional file mode, whether the file is reached through a link, and
// whether a write is expected) and expected.yaml (the file afterwards, byte for byte).
TEST(SelectionWriteCases, KeepTheFileLayout) {
  const fs::path root = QUELMAR_TEXT_PATCH_CASES;
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    ++seen;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    auto selection = yaml::parse(read_file(entry.path() / "selection.yaml"));
    // A failed assertion ends the whole test, so later folders are not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(selection) << selection.error().message;
    const auto& sel = *selection->mapping();
    const std::string context = *sel.find("context")->as_string();
    std::optional<std::string> ns;
    if (const auto* n = sel.find("namespace")) ns = *n->as_string();
    // Read as octal: "640" becomes 0640, which is 416 in decimal. Without a mode the file gets
    // 0600.
    const unsigned mode = sel.find("mode") ? std::stoul(*sel.find("mode")->as_string(), nullptr, 8) : 0600;
    const bool through_link = sel.find("link") != nullptr && *sel.find("link")->scalar()->as_bool();
    // An absent "written" or "found" means true, while an absent "link" means false, so a folder
    // names only what departs from the plain case.
    const bool written = sel.find("written") == nullptr || *sel.find("written")->scalar()->as_bool();
    const bool found = sel.find("found") == nullptr || *sel.find("found")->scalar()->as_bool();

    TempDir dir;
    const auto file = dir / "config";
    write_file(file, read_file(entry.path() / "input.yaml"));
    // Set explicitly so that the comparison after the write does not depend on the umask.
    fs::permissions(file, static_cast<fs::perms>(mode));
    fs::path given = file;
    if (through_link) {
      given = dir / "link";
      fs::create_symlink(file, given);
    }

    auto result = kubeconfig_snapshot::write_selection_to_source(given.string(), context, ns);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->context_found, found);
    EXPECT_EQ(result->text.has_value(), written);
    const std::string expected = read_file(entry.path() / "expected.yaml");
    // Reads the target rather than the given path: if the link itself were replaced by a regular
    // file, the target would still hold the old text.
    EXPECT_EQ(read_file(file), expected);
    if (result->text) {
      EXPECT_EQ(*result->text, expected);
    }
    EXPECT_EQ(file_mode(file), mode);
    if (through_link) {
      EXPECT_TRUE(fs::is_symlink(given));
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
    // The link lives in the same directory as the file, hence two entries in that case.
    EXPECT_EQ(files, through_link ? 2u : 1u) << "a temporary file was left behind";

    // what was written reads back as the selected context and namespace
    auto back = yaml::parse(read_file(file));
    ASSERT_TRUE(back);
    // When the context is not found, nothing is claimed about the current context; the byte
    // comparison above still applies.
    if (found) {
      EXPECT_EQ(*back->mapping()->find("current-context")->as_string(), context);
      if (ns) {
        EXPECT_EQ(context_namespaces(*back).at(context), ns);
      }
    }
  }
  // Keeps a nearly empty case folder from passing with hardly anything checked.
  EXPECT_GE(seen, 10u);
}

TEST(TextPatch, LineEndingsAndScalars) {
  EXPECT_EQ(line_ending("a\r\n"), "\r\n");
  EXPECT_EQ(line_ending("a\n"), "\n");
  // A lone carriage return does not end a line here.
  EXPECT_EQ(line_ending("a\r"), "");
  EXPECT_EQ(line_ending(""), "");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Quotes are expected where the bare form would read as another type, a mapping or the start of
  // a comment; a string with a line feed has no one-line form.
  const Case cases[] = {
      {"prod", "prod"},     {"yes", "\"yes\""},   {"007", "\"007\""},           {"null", "\"null\""},
      {"a: b", "\"a: b\""}, {"x #y", "\"x #y\""}, {"two\nlines", std::nullopt}, {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scalar(c.in), c.out);
  }
  const auto lines = split_lines("a\r\nb\nc");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(join_lines(lines), "a\r\nb\nc");
}

TEST(TextPatch, FullRewriteKeepsEveryValueType) {
  // A change the text patch does not make (a server edited) falls back to the emitter; the
  // strings that read as other types stay strings.
  const std::string text =
      "apiVersion: v1\n"
      "clusters:\n"
      "- name: c\n"
      "  cluster: {server: 'https://a:6443', tls-server-name: \"0x1F\"}\n"
      "contexts:\n"
      "- name: \"on\"\n"
      "  context: {cluster: c, user: \"true\", namespace: \"1e3\"}\n"
      "current-context: \"on\"\n"
      "preferences: {extensions: [\"~\", \"null\", yes, 0o17]}\n";
  auto as_read = yaml::parse(text);
  ASSERT_TRUE(as_read);
  yaml::Value updated = *as_read;
  // Only the server changes, so no section has a tail, and the namespaces and current context are
  // equal. No line is edited, the patched text equals the input, and just the final tree
  // comparison sends this to the emitter.
  auto& cluster = *updated.mapping()->find("clusters")->sequence()->front().mapping()->find("cluster")->mapping();
  cluster.set("server", yaml::Value::string("https://b:6443"));
  auto rendered = render_preserving_text(text, *as_read, updated);
  ASSERT_TRUE(rendered) << rendered.error().message;
  EXPECT_NE(*rendered, text);
  auto back = yaml::parse(*rendered);
  ASSERT_TRUE(back);
  EXPECT_TRUE(yaml::same_tree(*back, updated)) << *rendered;
}

TEST(TextPatch, AppendedEntriesKeepTheLayout) {
  const std::string text =
      "# mine\r\n"
      "contexts:\r\n"
      "    - name: a   # first\r\n"
      "      context:\r\n"
      "          cluster: c\r\n"
      "\r\n"
      "# users below\r\n"
      "users: []\r\n";
  auto as_read = yaml::parse(text);
  ASSERT_TRUE(as_read);
  yaml::Value updated = *as_read;
  yaml::Mapping ctx;
  ctx.append("cluster", yaml::Value::string("c"));
  yaml::Mapping item;
  item.append("context", yaml::Value{ctx});
  // A name that needs quoting, so both the appended item and the current-context line must show it
  // quoted.
  item.append("name", yaml::Value::string("yes"));
  updated.mapping()->find("contexts")->sequence()->push_back(yaml::Value{item});
  updated.mapping()->set("current-context", yaml::Value::string("yes"));
  // The contexts tail is one item. The current-context line is added first, at the end, with the
  // "\r\n" of the first line; the item then goes in after "cluster: c", indented by 4 like the
  // existing dash.
  auto rendered = render_preserving_text(text, *as_read, updated);
  ASSERT_TRUE(rendered);
  // The blank line and the comment stay below the new item, since they follow the section's last
  // content line. The unchanged "users: []" has no tail and is not touched.
  EXPECT_EQ(*rendered,
            "# mine\r\n"
            "contexts:\r\n"
            "    - name: a   # first\r\n"
            "      context:\r\n"
            "          cluster: c\r\n"
            "    - context:\r\n"
            "        cluster: c\r\n"
            "      name: \"yes\"\r\n"
            "\r\n"
            "# users below\r\n"
            "users: []\r\n"
            "current-context: \"yes\"\r\n");
}

}  // namespace
}  // namespace quelmar::kubeconfig_text_patch
