/// The resolved permission table the shell consults before every call from a page: command
/// key (a back-end command name, or "plugin:<plugin>|<operation>") to its grants, each naming
/// a window pattern and optionally a per-operation scope, plus plugin-wide scopes. Also the
/// glob matching of window labels, scoped paths and URLs. Immutable once built; read from
/// any thread without locks.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quelmar::shell {

/// Allowed and denied patterns (paths with "$VAR" prefixes, or URLs). Deny wins.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Grant {
  std::string window_pattern;
  std::optional<std::size_t> scope;  // index into Acl::scopes()
};

/// "Command " + key + " not allowed by ACL"
std::string not_allowed_message(std::string_view key);

/// `*` matches any run of characters (window labels, URLs).
bool glob_match(std::string_view pattern, std::string_view text);
/// Path patterns: `*` matches within one segment, `**` across segments.
bool path_glob_match(std::string_view pattern, std::string_view path);

class Acl {
 public:
  std::size_t add_scope(Scope scope);
  void grant(std::string key, Grant grant);
  void set_plugin_scope(std::string plugin, Scope scope);

  /// The union of the plugin-wide scope and the per-operation scopes of the grants that
  /// applied, or the refusal text. Only calls from the app's own content can be granted.
  tl::expected<Scope, std::string> check(std::string_view key, std::string_view window_label,
                                         bool from_app_origin) const;

  [[nodiscard]] const std::map<std::string, std::vector<Grant>, std::less<>>& entries() const { return m_grants; }
  [[nodiscard]] const std::vector<Scope>& scopes() const { return m_scopes; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> m_grants;
  std::vector<Scope> m_scopes;
  std::map<std::string, Scope, std::less<>> m_plugin_scopes;
};

/// Expands a leading "$NAME" of a path pattern from `variables` (unknown names never match).
std::optional<std::string> expand_scope_variable(std::string_view pattern,
                                                 const std::map<std::string, std::string, std::less<>>& variables);

/// Whether an absolute, canonical path is allowed by the scope.
bool path_allowed(const Scope& scope, std::string_view canonical_path,
                  const std::map<std::string, std::string, std::less<>>& variables);
bool url_allowed(const Scope& scope, std::string_view url);

}  // namespace quelmar::shell
