/*
 * Checks the built application context against exact expectations: the policy text, the script
 * hashes, the embedded pages, the window, the updater settings and the command permissions. The
 * tests share one context, built on first use, and only read it, so they can run in any order.
 * Some expected values are written out and must change with the configuration; others are
 * recomputed from the embedded assets or the command catalogue and follow them by themselves.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "app/commands.hpp"
#include "app/embedded_assets.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"

namespace quelmar::app_context {
namespace {

const AppContext& context() {
  static const AppContext ctx = [] {
    auto built = build();
    // A throw inside the initialiser leaves the static unset, so the next test that asks for the
    // context builds again and fails with the same message.
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(*built);
  }();
  return ctx;
}

TEST(AppContext, PolicyStringByteForByte) {
  const auto& ctx = context();
  std::string hashes;
  // A space goes before each hash, so the text joins directly onto 'self' and needs no trimming.
  for (const auto& h : ctx.script_hashes) hashes += " " + h;
  EXPECT_EQ(ctx.content_security_policy,
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self' 'unsafe-inline'; font-src 'self'; worker-src 'self' blob:; "
                "img-src 'self' asset: data: blob:; connect-src 'self' ipc: http://ipc.localhost; "
                "media-src 'self' data: blob:; frame-src 'none'; object-src 'none'; base-uri 'self'; "
                "form-action 'self'");
  // No inline script and no string evaluation.
  EXPECT_EQ(ctx.content_security_policy.find("unsafe-eval"), std::string::npos);
  // find returns the first occurrence. "style-src " takes 10 characters and "'self' " takes 7,
  // hence 17; an 'unsafe-inline' in script-src, which comes earlier in the text, would be found
  // first and fail this.
  EXPECT_EQ(ctx.content_security_policy.find("'unsafe-inline'"), ctx.content_security_policy.find("style-src") + 17);
  ASSERT_EQ(ctx.headers.size(), 1U);
  EXPECT_EQ(ctx.headers[0].first, "Permissions-Policy");
  EXPECT_EQ(ctx.headers[0].second, "local-fonts=(self), clipboard-read=(self), clipboard-write=(self)");
}

TEST(AppContext, ScriptHashesCoverEveryEmbeddedScript) {
  const auto& ctx = context();
  ASSERT_FALSE(ctx.script_hashes.empty());
  // A fixed order keeps the policy text independent of the order in which the assets are embedded.
  EXPECT_TRUE(std::is_sorted(ctx.script_hashes.begin(), ctx.script_hashes.end()));
  std::set<std::string> expected;
  for (const auto& a : ctx.assets.entries()) {
    if (!a.path.ends_with(".js")) continue;
    auto plain = shell::decompress(a.compressed);
    ASSERT_TRUE(plain) << a.path;
    expected.insert(shell::script_hash_source(*plain));
  }
  // Comparing as sets lets two scripts with equal text share one hash, while a missing or a
  // surplus hash still fails.
  EXPECT_EQ(std::set<std::string>(ctx.script_hashes.begin(), ctx.script_hashes.end()), expected);
  // "sha256-" has 7 characters, the base64 of a 32-byte digest 44, and the two quotes bring it to
  // 53.
  for (const auto& h : ctx.script_hashes) EXPECT_EQ(h.size(), 53U) << h;
}

TEST(AppContext, EmbeddedPageIsServedDecompressed) {
  const auto& ctx = context();
  // The root path has to resolve to the index page itself, not to an entry of its own.
  const auto* index = ctx.assets.find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  auto html = shell::decompress(index->compressed);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<title>QuelmarIDE</title>"), std::string::npos);
  EXPECT_NE(html->find("<script type=\"module\""), std::string::npos);
  EXPECT_EQ(shell::mime_type(index->path), "text/html; charset=utf-8");
  std::size_t total = 0;
  for (const auto& a : ctx.assets.entries()) {
    SCOPED_TRACE(std::string(a.path));
    // Automation builds also carry the widget probe page under /probe/.
    EXPECT_TRUE(a.path == "/index.html" || a.path.starts_with("/assets/") || a.path.starts_with("/probe/"));
    auto plain = shell::decompress(a.compressed);
    ASSERT_TRUE(plain);
    total += plain->size();
  }
  // Ties the recorded total to the real unpacked sizes, so the two cannot drift apart.
  EXPECT_EQ(total, embedded_assets::uncompressed_bytes());
}

TEST(AppContext, TheBridgeScriptIsTheFrontEndsCheckedSourceAndIsNeverServed) {
  const auto& ctx = context();
  // Binary mode rules out newline translation, which would make the comparison inexact.
  std::ifstream in(QUELMAR_BRIDGE_SCRIPT, std::ios::binary);
  ASSERT_TRUE(in) << QUELMAR_BRIDGE_SCRIPT;
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(ctx.bridge_script, source);
  for (const auto& a : ctx.assets.entries()) EXPECT_FALSE(a.path.ends_with("ipcBridge.js")) << a.path;
  // The script's key marker is filled in per window, so a hash of this source would not match the
  // text that runs; the policy must not list it.
  EXPECT_EQ(std::count(ctx.script_hashes.begin(), ctx.script_hashes.end(), shell::script_hash_source(source)), 0);
}

TEST(AppContext, IdentityAndMainWindow) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.product_name, "QuelmarIDE");
  EXPECT_EQ(ctx.version, "0.6.2");
  EXPECT_EQ(ctx.identifier, "io.quelmar.ide");
  // Stops the test here when the count is wrong, because the next line indexes the first window.
  ASSERT_EQ(ctx.windows.size(), 1U);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quelmar IDE");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.maximized);
  EXPECT_EQ(w.background, (std::array<std::uint8_t, 4>{9, 13, 18, 255}));
  ASSERT_EQ(ctx.updater.endpoints.size(), 1U);
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(ctx.updater.pubkey.size(), 152U);
  EXPECT_FALSE(ctx.default_icon.empty());
}

TEST(AppContext, EveryCommandIsInExactlyOneSetAndGrantedToMain) {
  const auto& ctx = context();
  ASSERT_EQ(ctx.permission_sets.size(), 14U);
  std::map<std::string, int> membership;
  for (const auto& set : ctx.permission_sets) {
    EXPECT_EQ(set.description, "");
    for (const auto& p : set.permissions) {
      auto it = ctx.allow_permissions.find(p);
      ASSERT_NE(it, ctx.allow_permissions.end()) << p;
      // Counting by command, not by permission, also reveals a command that is listed in two sets.
      ++membership[it->second];
    }
  }
  for (const auto& entry : commands::catalogue()) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    // operator[] yields 0 for a command that no set contains, so both a missing and a double
    // membership fail.
    EXPECT_EQ(membership[name], 1);
    EXPECT_TRUE(ctx.acl.check(name, "main", true));
    EXPECT_TRUE(ctx.deny_permissions.contains(permission_name("deny-", name)));
  }
  EXPECT_EQ(permission_name("allow-", "kvelm_write_panel_state"), "allow-kvelm-write-panel-state");
}

TEST(AppContext, RefusalsOutsideThePermissionSets) {
  const auto& ctx = context();
  struct Case {
    const char* key;
    const char* window;
    bool app_origin;
  };
  // The cases vary the command name, the window and the origin: an unknown name, another window, a
  // foreign origin, a different letter case, and plugin commands that are not granted.
  for (const Case c : {Case{"not_a_command", "main", true}, Case{"settings_get", "other", true},
                       Case{"settings_get", "main", false}, Case{"Settings_get", "main", true},
                       Case{"plugin:fs|write_file", "main", true}, Case{"plugin:fs|remove", "main", true},
                       Case{"plugin:shell|execute", "main", true}, Case{"plugin:window|show", "popup", true}}) {
    SCOPED_TRACE(c.key);
    auto r = ctx.acl.check(c.key, c.window, c.app_origin);
    ASSERT_FALSE(r);
    // The text is the same for each reason, so a caller cannot tell an unknown command from one
    // refused to its window.
    EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

TEST(AppContext, PluginScopes) {
  const auto& ctx = context();
  // Invented folders for the variables in the scopes, so the result does not depend on the
  // machine's own directories.
  const std::map<std::string, std::string, std::less<>> vars{{"RESOURCE", "/opt/q/res"}, {"APPLOG", "/home/u/logs"}};
  struct Case {
    const char* key;
    const char* path;
    bool allowed;
  };
  // Scopes belong to a command: the log folder passes for exists and mkdir, yet a file inside it
  // is refused to read_text_file.
  for (const Case c :
       {Case{"plugin:fs|read_text_file", "/opt/q/res/GUIDE.md", true},
        Case{"plugin:fs|read_text_file", "/opt/q/res/kvelm/notes.txt", true},
        Case{"plugin:fs|read_text_file", "/home/u/.kube/config", false},
        Case{"plugin:fs|read_text_file", "/home/u/logs/main.log", false},
        Case{"plugin:fs|exists", "/home/u/logs", true}, Case{"plugin:fs|mkdir", "/home/u/logs", true},
        Case{"plugin:fs|mkdir", "/home/u/other", false}, Case{"plugin:opener|open_path", "/home/u/logs", true},
        Case{"plugin:opener|open_path", "/home/u", false}}) {
    SCOPED_TRACE(std::string(c.key) + " " + c.path);
    auto scope = ctx.acl.check(c.key, "main", true);
    // The command itself must be granted in each case, so that a refusal can only come from the
    // path.
    ASSERT_TRUE(scope);
    EXPECT_EQ(shell::path_allowed(*scope, c.path, vars), c.allowed);
  }
  auto url = ctx.acl.check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(url);
  EXPECT_TRUE(shell::url_allowed(*url, "https://kubernetes.io/docs"));
  EXPECT_TRUE(shell::url_allowed(*url, "mailto:support@example.com"));
  // Opening links is limited by scheme as well: web and mail addresses pass, local files and the
  // quelmar scheme do not.
  EXPECT_FALSE(shell::url_allowed(*url, "file:///etc/passwd"));
  EXPECT_FALSE(shell::url_allowed(*url, "quelmar://localhost/index.html"));
}

}  // namespace
}  // namespace quelmar::app_context
