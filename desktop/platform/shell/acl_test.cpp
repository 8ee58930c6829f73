/*
 * Checks the permission table through its public functions: which calls are refused, how scopes
 * are joined, and what the path and URL patterns accept. Each test builds its own table or scopes,
 * so the tests share no state. Tables of cases put near misses beside the accepted values.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace quelmar::shell {
namespace {

TEST(Acl, RefusesUnknownKeysOtherWindowsAndForeignOrigins) {
  Acl acl;
  acl.grant("get_build_id", {"main", std::nullopt});
  EXPECT_TRUE(acl.check("get_build_id", "main", true));
  struct Case {
    const char* key;
    const char* window;
    bool app_origin;
  };
  // The first four cases each change one part of the granted call: window, origin, a trailing
  // space, a capital letter. The last key has no grant at all.
  for (const Case c :
       {Case{"get_build_id", "other", true}, Case{"get_build_id", "main", false}, Case{"get_build_id ", "main", true},
        Case{"Get_build_id", "main", true}, Case{"plugin:fs|read_file", "main", true}}) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.window);
    auto r = acl.check(c.key, c.window, c.app_origin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
  }
}

TEST(Acl, EffectiveScopeJoinsPluginAndOperationScopes) {
  Acl acl;
  acl.set_plugin_scope("fs", {{"$RESOURCE", "$RESOURCE/**"}, {}});
  const auto log = acl.add_scope({{"$APPLOG"}, {}});
  acl.grant("plugin:fs|exists", {"main", log});
  acl.grant("plugin:fs|read_dir", {"main", std::nullopt});
  auto exists = acl.check("plugin:fs|exists", "main", true);
  ASSERT_TRUE(exists);
  // The comparison depends on order: check appends the grant's scope first and the plugin-wide one
  // after it.
  EXPECT_EQ(exists->allow, (std::vector<std::string>{"$APPLOG", "$RESOURCE", "$RESOURCE/**"}));
  auto dir = acl.check("plugin:fs|read_dir", "main", true);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->allow, (std::vector<std::string>{"$RESOURCE", "$RESOURCE/**"}));
}

TEST(Acl, PathScopesMatchCanonicalPaths) {
  // The trailing slash is deliberate: unless expansion trims it, "$RESOURCE" would not match the
  // bare directory in the first case.
  const std::map<std::string, std::string, std::less<>> vars{{"RESOURCE", "/opt/q/lib/quelmar-ide/"},
                                                             {"APPLOG", "/home/u/.local/share/io.quelmar.ide/logs"}};
  const Scope resource_tree{{"$RESOURCE", "$RESOURCE/**"}, {}};
  const Scope resource_files{{"$RESOURCE/*"}, {}};
  const Scope with_deny{{"$RESOURCE/**"}, {"$RESOURCE/secret/**"}};
  struct Case {
    const Scope* scope;
    const char* path;
    bool allowed;
  };
  for (const Case c : {
           Case{&resource_tree, "/opt/q/lib/quelmar-ide", true},
           Case{&resource_tree, "/opt/q/lib/quelmar-ide/GUIDE.md", true},
           Case{&resource_tree, "/opt/q/lib/quelmar-ide/kvelm/kvelm", true},
           Case{&resource_tree, "/opt/q/lib/quelmar-ide-evil/x", false},
           Case{&resource_tree, "/opt/q/lib", false},
           Case{&resource_tree, "/home/u/.bashrc", false},
           Case{&resource_files, "/opt/q/lib/quelmar-ide/GUIDE.md", true},
           Case{&resource_files, "/opt/q/lib/quelmar-ide/kvelm/kvelm", false},
           Case{&with_deny, "/opt/q/lib/quelmar-ide/secret/key", false},
           Case{&with_deny, "/opt/q/lib/quelmar-ide/open/key", true},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_allowed(*c.scope, c.path, vars), c.allowed);
  }
  // An unknown or empty variable never matches.
  EXPECT_FALSE(path_allowed(Scope{{"$NOPE/**"}, {}}, "/x", vars));
}

TEST(Acl, UrlAndWindowGlobs) {
  const Scope open_url{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  for (const char* ok : {"https://example.com/a?b", "http://x", "mailto:a@b", "tel:+1"}) {
    EXPECT_TRUE(url_allowed(open_url, ok)) << ok;
  }
  // Patterns are tied to the start of the text, so a leading space is enough to refuse an https
  // link.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "httpx://y", " https://x"}) {
    EXPECT_FALSE(url_allowed(open_url, no)) << no;
  }
  EXPECT_TRUE(glob_match("main", "main"));
  // Without a star the pattern must use up the whole text.
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main2"));
}

}  // namespace
}  // namespace quelmar::shell
