/*
 * Matches patterns and decides which page calls, paths and URLs are permitted. Acl::check looks up
 * the grants for a key, keeps those whose window pattern fits, and returns the joined scope or a
 * refusal. The caller then passes that scope to path_allowed or url_allowed, which share one rule:
 * a deny match refuses, and otherwise an allow match is needed. Both rest on match_impl, in which
 * a flag decides whether a single star may cross a slash.
 */
#include "shell/acl.hpp"

#include <utility>

namespace quelmar::shell {

std::string not_allowed_message(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {

// Iterative glob with backtracking to the last star: linear enough for short patterns.
bool match_impl(std::string_view p, std::string_view t, bool segment_star) {
  std::size_t pi = 0, ti = 0;
  // On a mismatch the last star takes one more character and matching resumes after it. "a*c" on
  // "abcc" first gives the star "b", finds text left over, then gives it "bc" and succeeds.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_crosses = false;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_crosses = !segment_star || (pi + 1 < p.size() && p[pi + 1] == '*');
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
      continue;
    }
    if (star_p != std::string_view::npos && (star_crosses || t[star_t] != '/')) {
      pi = star_p;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return match_impl(pattern, text, false);
}
bool path_glob_match(std::string_view pattern, std::string_view path) {
  return match_impl(pattern, path, true);
}

std::size_t Acl::add_scope(Scope scope) {
  m_scopes.push_back(std::move(scope));
  return m_scopes.size() - 1;
}

void Acl::grant(std::string key, Grant grant) {
  m_grants[std::move(key)].push_back(std::move(grant));
}

void Acl::set_plugin_scope(std::string plugin, Scope scope) {
  m_plugin_scopes[std::move(plugin)] = std::move(scope);
}

tl::expected<Scope, std::string> Acl::check(std::string_view key, std::string_view window_label,
                                            bool from_app_origin) const {
  auto it = m_grants.find(key);
  if (it == m_grants.end() || !from_app_origin) return tl::unexpected(not_allowed_message(key));
  Scope effective;
  // Kept apart from the scope because a grant without a scope still permits the call, with no
  // patterns of its own.
  bool granted = false;
  for (const auto& g : it->second) {
    if (!glob_match(g.window_pattern, window_label)) continue;
    granted = true;
    if (g.scope && *g.scope < m_scopes.size()) {
      const auto& s = m_scopes[*g.scope];
      effective.allow.insert(effective.allow.end(), s.allow.begin(), s.allow.end());
      effective.deny.insert(effective.deny.end(), s.deny.begin(), s.deny.end());
    }
  }
  if (!granted) return tl::unexpected(not_allowed_message(key));
  if (key.starts_with("plugin:")) {
    // For "plugin:fs|exists" the bar is at 9, so two characters from position 7 give "fs".
    const auto plugin =
        key.substr(7, key.find('|') == std::string_view::npos ? std::string_view::npos : key.find('|') - 7);
    if (auto ps = m_plugin_scopes.find(plugin); ps != m_plugin_scopes.end()) {
      effective.allow.insert(effective.allow.end(), ps->second.allow.begin(), ps->second.allow.end());
      effective.deny.insert(effective.deny.end(), ps->second.deny.begin(), ps->second.deny.end());
    }
  }
  return effective;
}

std::optional<std::string> expand_scope_variable(std::string_view pattern,
                                                 const std::map<std::string, std::string, std::less<>>& variables) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  const auto end = pattern.find('/');
  const auto name = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  auto it = variables.find(name);
  if (it == variables.end() || it->second.empty()) return std::nullopt;
  std::string out = it->second;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (end != std::string_view::npos) out += pattern.substr(end);
  return out;
}

bool path_allowed(const Scope& scope, std::string_view canonical_path,
                  const std::map<std::string, std::string, std::less<>>& variables) {
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      auto expanded = expand_scope_variable(p, variables);
      if (expanded && path_glob_match(*expanded, canonical_path)) return true;
    }
    return false;
  };
  // An empty allow list permits nothing.
  return !matches(scope.deny) && matches(scope.allow);
}

bool url_allowed(const Scope& scope, std::string_view url) {
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      if (glob_match(p, url)) return true;
    }
    return false;
  };
  return !matches(scope.deny) && matches(scope.allow);
}

}  // namespace quelmar::shell
