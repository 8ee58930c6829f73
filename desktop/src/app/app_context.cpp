/*
 * Builds the application context from configuration and assets embedded in the program. build()
 * parses four JSON documents, fills in the fields, resolves permissions into access grants, and
 * then derives the content security policy from the script hashes before adding the assets, bridge
 * script and icon. Missing or malformed input, or an unknown name, ends the build with an error,
 * so a caller never receives a half-filled context. release_info() takes a shorter path and reads
 * just the version and updater settings.
 */
#include "app/app_context.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "app/embedded_assets.hpp"
#include "json/nlohmann.hpp"
#include "shell/bridge.hpp"

namespace quelmar::app_context {
namespace {

using Json = nlohmann::json;

// Embedded text that is empty counts as a missing file. Parse exceptions become error results
// here; wrong types or missing keys surface later, where the values are read.
Result<Json> parse_config(std::string_view file) {
  const auto text = embedded_assets::config_text(file);
  if (text.empty()) return fail(QuelmarError::other("the configuration file " + std::string(file) + " is missing"));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(QuelmarError::serialization(std::string(file) + ": " + e.what()));
  }
}

// Keys read with at() are required and throw when absent, and the callers' try block turns that
// into an error. Keys read with value() fall back to the default given here, though a present
// value of the wrong type still throws.
shell::WindowConfig window_from(const Json& w) {
  shell::WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.at("url").get<std::string>();
  c.title = w.at("title").get<std::string>();
  c.width = w.at("width").get<int>();
  c.height = w.at("height").get<int>();
  c.visible = w.value("visible", true);
  c.decorations = w.value("decorations", true);
  c.resizable = w.value("resizable", true);
  c.maximized = w.value("maximized", false);
  c.fullscreen = w.value("fullscreen", false);
  c.focus = w.value("focus", true);
  c.always_on_top = w.value("alwaysOnTop", false);
  c.skip_taskbar = w.value("skipTaskbar", false);
  c.drag_drop = w.value("dragDropEnabled", true);
  c.javascript = w.value("javascriptEnabled", true);
  c.zoom_hotkeys = w.value("zoomHotkeysEnabled", false);
  const auto bg = w.at("backgroundColor");
  // Needs at least four entries; a shorter array throws, and entries after the fourth are ignored.
  for (std::size_t i = 0; i < 4; ++i) c.background[i] = bg.at(i).get<std::uint8_t>();
  return c;
}

// A missing list becomes an empty one, so a scope may state just one side.
shell::Scope scope_from(const Json& s) {
  return {s.value("allow", std::vector<std::string>{}), s.value("deny", std::vector<std::string>{})};
}

// Turns the permission sets and the capability into grants in `ctx.acl`. The order matters: the
// known permissions come first, then the sets checked against them, then the grants that refer to
// both. An error can leave `ctx` partly filled, and build() then discards it.
Result<void> resolve_permissions(AppContext& ctx, const Json& sets_doc, const Json& capability) {
  // Each command yields two names, so `get_build_id` is known as `allow-get-build-id` and
  // `deny-get-build-id`, both mapping back to the command name.
  for (const auto& entry : commands::catalogue()) {
    ctx.allow_permissions[permission_name("allow-", entry.name)] = std::string(entry.name);
    ctx.deny_permissions[permission_name("deny-", entry.name)] = std::string(entry.name);
  }
  std::map<std::string, const PermissionSet*> sets;
  for (const auto& s : sets_doc.at("sets")) {
    PermissionSet set{s.at("identifier").get<std::string>(), s.value("description", std::string()),
                      s.at("permissions").get<std::vector<std::string>>()};
    // Checked for each set, even one the capability never uses, so a misspelt name fails the build
    // instead of silently granting nothing.
    for (const auto& p : set.permissions) {
      if (!ctx.allow_permissions.contains(p) && !ctx.deny_permissions.contains(p)) {
        return fail(QuelmarError::other("permission set " + set.identifier + " names the unknown permission " + p));
      }
    }
    ctx.permission_sets.push_back(std::move(set));
  }
  std::sort(ctx.permission_sets.begin(), ctx.permission_sets.end(),
            [](const PermissionSet& a, const PermissionSet& b) { return a.identifier < b.identifier; });
  // The map points into the vector, so it is filled after the last insertion and the sort; either
  // of those could leave a pointer on the wrong set or on freed storage.
  for (const auto& s : ctx.permission_sets) sets[s.identifier] = &s;

  // A missing `local` counts as false and is refused.
  if (!capability.value("local", false)) {
    return fail(QuelmarError::other("the capability must apply to the embedded content only"));
  }
  const auto windows = capability.at("windows").get<std::vector<std::string>>();
  // Grants one permission to each listed window, without a scope. Names in neither table are
  // errors.
  auto grant_command = [&](const std::string& permission) -> Result<void> {
    if (auto it = ctx.allow_permissions.find(permission); it != ctx.allow_permissions.end()) {
      for (const auto& w : windows) ctx.acl.grant(it->second, {w, std::nullopt});
      return {};
    }
    if (ctx.deny_permissions.contains(permission)) return {};  // a denial grants nothing
    return fail(QuelmarError::other("the capability names the unknown permission " + permission));
  };
  for (const auto& name : capability.at("permissions").get<std::vector<std::string>>()) {
    // An entry may name a set or a single permission. Sets are looked up first and expanded one
    // level, since their members were checked to be plain permissions.
    if (auto it = sets.find(name); it != sets.end()) {
      for (const auto& p : it->second->permissions) {
        if (auto r = grant_command(p); !r) return r;
      }
    } else if (auto r = grant_command(name); !r) {
      return r;
    }
  }

  // Maps the ids written in the file to the numbers given out by add_scope, so operations can
  // refer to a scope by name. If an id is repeated, the later scope takes its place.
  std::map<std::string, std::size_t> scope_ids;
  for (const auto& s : capability.value("scopes", Json::array())) {
    scope_ids[s.at("id").get<std::string>()] = ctx.acl.add_scope(scope_from(s));
  }
  for (const auto& [plugin, spec] : capability.at("plugins").items()) {
    // This scope belongs to the whole plugin, whereas `operationScopes` below ties a scope to a
    // single operation.
    if (spec.contains("scope")) ctx.acl.set_plugin_scope(plugin, scope_from(spec.at("scope")));
    const auto op_scopes = spec.value("operationScopes", Json::object());
    for (const auto& op : spec.at("operations").get<std::vector<std::string>>()) {
      std::optional<std::size_t> scope;
      // An operation without an entry is granted with no scope of its own. An entry with an
      // undeclared id is an error, as going on would grant the operation without its limits.
      if (auto it = op_scopes.find(op); it != op_scopes.end()) {
        auto id = scope_ids.find(it->get<std::string>());
        if (id == scope_ids.end()) return fail(QuelmarError::other("unknown scope " + it->get<std::string>()));
        scope = id->second;
      }
      // The key joins plugin and operation: plugin `a` with operation `b` is granted as
      // `plugin:a|b`, once per window.
      for (const auto& w : windows) ctx.acl.grant("plugin:" + plugin + "|" + op, {w, scope});
    }
  }
  ctx.capabilities.push_back(capability.at("identifier").get<std::string>());
  return {};
}

// The bridge script as packed: a build without it, or with a source the shell cannot put a
// key into, would show pages that can call nothing.
Result<std::string> bridge_script_source() {
  constexpr std::string_view name = "ipcBridge.js";
  const auto scripts = embedded_assets::injected_scripts();
  const auto it = std::find_if(scripts.begin(), scripts.end(), [&](const shell::Asset& a) { return a.path == name; });
  if (it == scripts.end()) return fail(QuelmarError::other("the page bridge script is not embedded"));
  auto text = shell::decompress(it->compressed);
  if (!text) return fail(QuelmarError::other("the embedded page bridge script is damaged: " + text.error()));
  // A trial run with a placeholder key of the right length. Its result is dropped and the source
  // is returned unchanged, so the real key can be put in later.
  if (auto checked = shell::bridge_script(*text, std::string(shell::bridge_key_length, '0')); !checked) {
    return fail(QuelmarError::other("the embedded page bridge script: " + checked.error()));
  }
  // Dereferencing gives an lvalue, so without the move the whole script would be copied.
  return std::move(*text);
}

}  // namespace

// Replaces underscores with hyphens: "allow-" and "set_debug_mode" give "allow-set-debug-mode".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// Parses just `app.json`, so it can succeed even when another configuration document would make
// build() fail.
Result<ReleaseInfo> release_info() {
  auto app = parse_config("app.json");
  if (!app) return fail(app.error());
  try {
    const auto& updater = app->at("plugins").at("updater");
    return ReleaseInfo{
        app->at("version").get<std::string>(),
        {updater.at("endpoints").get<std::vector<std::string>>(), updater.at("pubkey").get<std::string>()}};
  } catch (const Json::exception& e) {
    return fail(QuelmarError::serialization(std::string("application configuration: ") + e.what()));
  }
}

// The four documents are parsed before any field is filled, so the first one that is missing or
// malformed decides the error.
Result<AppContext> build() {
  auto app = parse_config("app.json");
  if (!app) return fail(app.error());
  auto csp = parse_config("content-security-policy.json");
  if (!csp) return fail(csp.error());
  auto permissions = parse_config("permissions.json");
  if (!permissions) return fail(permissions.error());
  auto capability = parse_config("capabilities/default.json");
  if (!capability) return fail(capability.error());

  AppContext ctx;
  // One handler covers all the reads below, including those inside window_from and
  // resolve_permissions, which throw on a missing key or a wrong type.
  try {
    ctx.product_name = app->at("productName").get<std::string>();
    ctx.version = app->at("version").get<std::string>();
    ctx.identifier = app->at("identifier").get<std::string>();
    const auto& pkg = app->at("package");
    ctx.package = {pkg.at("name").get<std::string>(), pkg.at("description").get<std::string>(),
                   pkg.at("version").get<std::string>(), pkg.at("binary").get<std::string>()};
    ctx.dev_url = app->at("build").at("devUrl").get<std::string>();
    ctx.frontend_dist = app->at("build").at("frontendDist").get<std::string>();
    for (const auto& w : app->at("windows")) ctx.windows.push_back(window_from(w));
    ctx.icons = app->at("bundle").at("icon").get<std::vector<std::string>>();
    const auto& updater = app->at("plugins").at("updater");
    ctx.updater = {updater.at("endpoints").get<std::vector<std::string>>(), updater.at("pubkey").get<std::string>()};

    for (const auto& d : csp->at("directives")) {
      const auto parts = d.get<std::vector<std::string>>();
      if (parts.empty()) return fail(QuelmarError::other("an empty policy directive"));
      // The first element is the directive's name and the rest are its values: ["img-src", "a",
      // "b"] becomes `img-src` with {"a", "b"}. A name alone gets an empty list.
      ctx.csp_directives.push_back({parts.front(), {parts.begin() + 1, parts.end()}});
    }
    ctx.hash_directive = csp->at("scriptHashDirective").get<std::string>();
    for (const auto& h : csp->at("headers")) {
      ctx.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    const auto security = app->at("security").at("capabilities").get<std::vector<std::string>>();
    // The list must hold exactly the one embedded identifier; an empty list, a different name or
    // an additional entry is refused.
    if (security != std::vector<std::string>{capability->at("identifier").get<std::string>()}) {
      return fail(QuelmarError::other("the configuration names a capability that is not built in"));
    }
    if (auto r = resolve_permissions(ctx, *permissions, *capability); !r) return fail(r.error());
  } catch (const Json::exception& e) {
    return fail(QuelmarError::serialization(std::string("application configuration: ") + e.what()));
  }

  for (const auto& h : embedded_assets::script_hashes()) ctx.script_hashes.emplace_back(h);
  // Inline scripts of the pages are admitted by their hashes too (the built page has none).
  for (const auto& page : embedded_assets::inline_script_hashes()) {
    // Splits a space-separated list. For "x y" the first pass takes "x" and leaves "y"; the second
    // finds no space, takes the remainder and ends the loop.
    std::string_view rest = page.hashes;
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      ctx.script_hashes.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
  }
  // unique() removes neighbouring duplicates only, so the sort has to come first. It also makes
  // the order independent of where a hash came from.
  std::sort(ctx.script_hashes.begin(), ctx.script_hashes.end());
  ctx.script_hashes.erase(std::unique(ctx.script_hashes.begin(), ctx.script_hashes.end()), ctx.script_hashes.end());
  // Must follow the collection of all hashes, because a script whose hash is added later would be
  // absent from the policy.
  ctx.content_security_policy = shell::build_policy(ctx.csp_directives, ctx.hash_directive, ctx.script_hashes);
  ctx.assets = shell::AssetTable(embedded_assets::assets());
  if (auto bridge = bridge_script_source(); bridge) {
    ctx.bridge_script = std::move(*bridge);
  } else {
    return fail(bridge.error());
  }
  ctx.default_icon = embedded_assets::config_file("icons/128x128.png");
  if (ctx.default_icon.empty()) return fail(QuelmarError::other("a default window icon must be configured"));
  return ctx;
}

}  // namespace quelmar::app_context
