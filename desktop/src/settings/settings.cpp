/*
 * Turns the application settings from JSON into typed records and back, and loads and saves the
 * settings document in the key-value store. A load fetches the raw value, hands it to recovery,
 * decodes it, falls back to salvaging fields if the whole does not decode, and strips proxy
 * secrets. A save goes the other way: a stripped copy becomes JSON, takes back certain stored
 * keys, and is written with a rollback to the earlier value. StoreGuard serialises store access:
 * the entry points take it once and pass it down to functions that expect the lock to be held. The
 * load warning has its own lock and slot in SettingsState, and the dispatcher commands at the end
 * expose these operations.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/app_dirs.hpp"
#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "log/log.hpp"
#include "settings/recovery.hpp"

namespace quelmar::json {

using settings::AppSettings;
using settings::HiddenKubernetesContext;
using settings::KubeconfigSourceRef;
using settings::KubernetesContextHttpProxySettings;
using settings::KubernetesContextProxyHeader;
using settings::KubernetesContextSettings;
using settings::KubernetesContextSocksProxySettings;
using settings::PersistedActiveContext;
using settings::ShellProfile;
using settings::StartupMetadataUpdate;
using settings::SupportedShellType;

// The nested records are read here only; the public ones have their own Decoder below.
template <>
struct Decoder<KubernetesContextSocksProxySettings> {
  static Decoded<KubernetesContextSocksProxySettings> decode(const Json& v) {
    auto r = RecordReader::open(v, "KubernetesContextSocksProxySettings");
    if (!r) return tl::unexpected(r.error());
    KubernetesContextSocksProxySettings out;
    // These keys have to match the ones to_json writes for the socks section, or a saved value
    // would not be read back.
    auto read =
        r->read(Field{"useSshTunnel", out.use_ssh_tunnel}, Field{"socksProxyUrl", out.socks_proxy_url},
                Field{"socksProxyPort", out.socks_proxy_port}, Field{"socksProxyUsername", out.socks_proxy_username},
                Field{"socksProxyPrivateKeyPath", out.socks_proxy_private_key_path},
                Field{"socksProxyPassword", out.socks_proxy_password}, Field{"useProxyDns", out.use_proxy_dns});
    if (!read) return tl::unexpected(read.error());
    return out;
  }
};

template <>
struct Decoder<KubernetesContextProxyHeader> {
  static Decoded<KubernetesContextProxyHeader> decode(const Json& v) {
    auto r = RecordReader::open(v, "KubernetesContextProxyHeader");
    if (!r) return tl::unexpected(r.error());
    KubernetesContextProxyHeader out;
    // A header without isSecret still reads and keeps the record's initial flag. The flag matters
    // later: clear_proxy_secrets drops the value of a header only when it is set.
    auto read = r->read(Field{"id", out.id}, Field{"name", out.name}, Field{"value", out.value},
                        Field{"isSecret", out.is_secret, IfAbsent::keep});
    if (!read) return tl::unexpected(read.error());
    return out;
  }
};

template <>
struct Decoder<KubernetesContextHttpProxySettings> {
  static Decoded<KubernetesContextHttpProxySettings> decode(const Json& v) {
    auto r = RecordReader::open(v, "KubernetesContextHttpProxySettings");
    if (!r) return tl::unexpected(r.error());
    KubernetesContextHttpProxySettings out;
    // The headers are decoded by the header record's Decoder above, which is why that
    // specialisation has to be declared before this use.
    auto read = r->read(Field{"proxyHeaders", out.proxy_headers, IfAbsent::keep},
                        Field{"upstreamProxyOrigin", out.upstream_proxy_origin});
    if (!read) return tl::unexpected(read.error());
    return out;
  }
};

// A wrong type is reported by its kind alone, so that nothing of a secret reaches the error text.
// The number 1234 gives "invalid type: integer, expected a string", without the digits.
Decoded<SecretString> Decoder<SecretString>::decode(const Json& v) {
  if (v.is_string()) return SecretString(v.get<std::string>());
  std::string kind;
  switch (v.type()) {
    case Json::value_t::boolean: kind = "boolean"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: kind = "integer"; break;
    case Json::value_t::number_float: kind = "floating point"; break;
    default: kind = describe_unexpected(v); break;  // null, sequence, map: nothing of a value
  }
  return fail("invalid type: " + kind + ", expected a string");
}

// The "type" tag is checked by hand before any other field, because it decides which fields are
// required: path for native, distro and path for wsl. A missing tag, a tag that is not a string
// and an unknown tag each get their own error.
Decoded<KubeconfigSourceRef> Decoder<KubeconfigSourceRef>::decode(const Json& v) {
  if (!v.is_object()) return fail(invalid_type_message(v, "internally tagged enum KubeconfigSourceRef"));
  auto tag = v.find("type");
  if (tag == v.end()) return fail(missing_field_message("type"));
  if (!tag->is_string()) return fail(invalid_type_message(*tag, "variant identifier"));
  const auto& type = tag->get_ref<const std::string&>();
  auto r = RecordReader::open(v, "KubeconfigSourceRef");
  if (!r) return tl::unexpected(r.error());
  KubeconfigSourceRef out;
  // The type member is not assigned in this branch, so the record's default must stay native.
  if (type == "native") {
    if (auto read = r->read(Field{"path", out.path}); !read) return tl::unexpected(read.error());
    return out;
  }
  if (type == "wsl") {
    out.type = KubeconfigSourceRef::Type::wsl;
    if (auto read = r->read(Field{"distro", out.distro}, Field{"path", out.path}); !read)
      return tl::unexpected(read.error());
    return out;
  }
  // This list only feeds the error text. A new variant needs a branch above, an entry here and a
  // case in to_json.
  static constexpr std::array<std::string_view, 2> variants = {"native", "wsl"};
  return fail(unknown_variant_message(type, variants));
}

// An error in the source or in either proxy section fails the whole entry.
// deserialize_context_settings then drops that one entry and keeps its neighbours.
Decoded<KubernetesContextSettings> Decoder<KubernetesContextSettings>::decode(const Json& v) {
  auto r = RecordReader::open(v, "KubernetesContextSettings");
  if (!r) return tl::unexpected(r.error());
  KubernetesContextSettings out;
  auto read = r->read(Field{"contextName", out.context_name}, Field{"source", out.source},
                      Field{"kubernetesContextSocksProxySettings", out.kubernetes_context_socks_proxy_settings},
                      Field{"kubernetesContextHttpProxySettings", out.kubernetes_context_http_proxy_settings});
  if (!read) return tl::unexpected(read.error());
  return out;
}

Decoded<HiddenKubernetesContext> Decoder<HiddenKubernetesContext>::decode(const Json& v) {
  auto r = RecordReader::open(v, "HiddenKubernetesContext");
  if (!r) return tl::unexpected(r.error());
  HiddenKubernetesContext out;
  if (auto read = r->read(Field{"source", out.source}, Field{"contextName", out.context_name}); !read)
    return tl::unexpected(read.error());
  return out;
}

// The source is a tagged record with its own Decoder, so a bad tag there makes this record fail
// too.
Decoded<PersistedActiveContext> Decoder<PersistedActiveContext>::decode(const Json& v) {
  auto r = RecordReader::open(v, "PersistedActiveContext");
  if (!r) return tl::unexpected(r.error());
  PersistedActiveContext out;
  auto read =
      r->read(Field{"source", out.source}, Field{"contextName", out.context_name},
              Field{"namespace", out.namespace_name}, Field{"sourceCurrentContext", out.source_current_context});
  if (!read) return tl::unexpected(read.error());
  return out;
}

// The match is exact and case-sensitive, so "Bash" is refused. The names must stay the reverse of
// shell_type_json, or a saved profile would not load again.
Decoded<SupportedShellType> Decoder<SupportedShellType>::decode(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_message(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  // The two arrays are parallel: the index of the matching name picks the type. "fish" matches at
  // index 2, and types[2] is fish. Insert or reorder in both together.
  static constexpr std::array<std::string_view, 5> names = {"bash", "zsh", "fish", "powershell", "wsl"};
  static constexpr std::array<SupportedShellType, 5> types = {SupportedShellType::bash, SupportedShellType::zsh,
                                                              SupportedShellType::fish, SupportedShellType::powershell,
                                                              SupportedShellType::wsl};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) return types[i];
  }
  return fail(unknown_variant_message(s, names));
}

Decoded<ShellProfile> Decoder<ShellProfile>::decode(const Json& v) {
  auto r = RecordReader::open(v, "ShellProfile");
  if (!r) return tl::unexpected(r.error());
  ShellProfile p;
  // The shell type goes through the Decoder above, so a profile with an unknown shell name fails
  // as a whole instead of falling back to a default shell.
  auto read = r->read(Field{"id", p.id}, Field{"shellType", p.shell_type}, Field{"name", p.name},
                      Field{"executable", p.executable}, Field{"version", p.version}, Field{"path", p.path},
                      Field{"distribution", p.distribution}, Field{"workingDirectory", p.working_directory},
                      Field{"environmentVariables", p.environment_variables});
  if (!read) return tl::unexpected(read.error());
  return p;
}

// Fields are read in groups, and the first error ends the decode without returning a partial
// result. Getting something out of a document with one bad field is the job of
// get_settings_unlocked, which calls this again on a salvaged object.
Decoded<AppSettings> Decoder<AppSettings>::decode(const Json& v) {
  auto r = RecordReader::open(v, "AppSettings");
  if (!r) return tl::unexpected(r.error());
  AppSettings s;
  // Each table pairs a JSON key with a pointer into the local s, so one loop can read all fields
  // of a type. A new flag needs a row here and a line in to_json, otherwise it is lost on one side
  // of the round trip.
  const std::pair<const char*, bool*> flags[] = {
      {"enableKubectlAlias", &s.enable_kubectl_alias},
      {"enableKubectlAutocomplete", &s.enable_kubectl_autocomplete},
      {"enableCopyPasteOnRightClick", &s.enable_copy_paste_on_right_click},
      {"enableBuiltInEditor", &s.enable_built_in_editor},
      {"useBundledKubectl", &s.use_bundled_kubectl},
      {"enableWslSocksListener", &s.enable_wsl_socks_listener},
      {"enableActionWheel", &s.enable_action_wheel},
      {"enableRbacViewer", &s.enable_rbac_viewer},
      {"enableResourceExplorer", &s.enable_resource_explorer},
      {"enableKeyboardShortcuts", &s.enable_keyboard_shortcuts},
      {"modifyKubeconfigFiles", &s.modify_kubeconfig_files},
      {"hasSeenGuide", &s.has_seen_guide},
      {"hasSeenKnownIssues", &s.has_seen_known_issues},
      {"debugMode", &s.debug_mode},
  };
  for (const auto& [key, field] : flags) {
    // A missing flag keeps the default from AppSettings, so a document without that key still
    // decodes. A flag that is present with the wrong type is an error.
    if (auto read = r->read(Field{key, *field, IfAbsent::keep}); !read) return tl::unexpected(read.error());
  }
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"defaultShellId", &s.default_shell_id},
      {"lastSeenWhatsNewVersion", &s.last_seen_whats_new_version},
      {"reporterName", &s.reporter_name},
      {"reporterEmail", &s.reporter_email},
  };
  for (const auto& [key, field] : texts) {
    if (auto read = r->read(Field{key, *field}); !read) return tl::unexpected(read.error());
  }
  const std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"customKubeconfigPaths", &s.custom_kubeconfig_paths},
      {"recentShellProfileIds", &s.recent_shell_profile_ids},
      {"actionWheelPins", &s.action_wheel_pins},
  };
  for (const auto& [key, field] : lists) {
    if (auto read = r->read(Field{key, *field, IfAbsent::keep}); !read) return tl::unexpected(read.error());
  }
  // Read outside the reader's normal path because this list is lenient: an unusable entry is
  // skipped and does not fail the document. A value that is not an array still does.
  if (const Json* contexts = r->find("kubernetesSavableContextsSetting")) {
    auto d = settings::deserialize_context_settings(*contexts);
    if (!d) return tl::unexpected(d.error());
    s.kubernetes_savable_contexts_setting = std::move(*d);
  }
  // shellProfiles is optional, which keeps "no list stored" apart from "an empty list stored";
  // to_json omits the key only in the first case.
  auto read = r->read(Field{"shellProfiles", s.shell_profiles},
                      Field{"hiddenKubernetesContexts", s.hidden_kubernetes_contexts, IfAbsent::keep},
                      Field{"lastActiveContext", s.last_active_context});
  if (!read) return tl::unexpected(read.error());
  return s;
}

Decoded<StartupMetadataUpdate> Decoder<StartupMetadataUpdate>::decode(const Json& v) {
  auto r = RecordReader::open(v, "StartupMetadataUpdate");
  if (!r) return tl::unexpected(r.error());
  static constexpr std::array<std::string_view, 3> fields = {"hasSeenGuide", "hasSeenKnownIssues",
                                                             "lastSeenWhatsNewVersion"};
  // Unknown keys are refused before any field is read, so an update naming, say, debugMode fails
  // and changes nothing.
  if (auto known = settings::refuse_unknown_fields(v, fields); !known) return tl::unexpected(known.error());
  StartupMetadataUpdate out;
  auto read = r->read(Field{"hasSeenGuide", out.has_seen_guide}, Field{"hasSeenKnownIssues", out.has_seen_known_issues},
                      Field{"lastSeenWhatsNewVersion", out.last_seen_whats_new_version});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json

namespace quelmar::settings {

using nlohmann::ordered_json;
using Json = nlohmann::json;
namespace {

// An empty optional leaves its key out of the object altogether; it does not write null.
template <class T>
void put_optional(ordered_json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// Being a non-template overload, this one is chosen for secrets. It writes them in plain text, so
// anything bound for the store must go through clear_proxy_secrets first, as
// prepare_settings_value does.
void put_optional(ordered_json& out, const char* key, const std::optional<SecretString>& v) {
  if (v) out[key] = std::string(v->expose());
}

// Two profiles give "Some(2)", an empty list "Some(0)" and an absent one "None".
std::string some_or_none(const std::optional<std::vector<ShellProfile>>& profiles) {
  return profiles ? "Some(" + std::to_string(profiles->size()) + ")" : "None";
}

}  // namespace

// Runs before the write, so its lines show that a save was attempted, not that it worked. Only
// counts are logged, no setting values.
void SettingsManager::log_save(const AppSettings& settings) {
  log::debug(log_target, "Saving settings. Shell profiles count: {}", some_or_none(settings.shell_profiles));
  log::info(log_target, "settings save invoked: {} context settings",
            settings.kubernetes_savable_contexts_setting.size());
}

namespace {

// 32-bit Windows PowerShell carries the 64-bit profile's name; give it one of its own.
void rename_32_bit_powershell(AppSettings& settings) {
  if (!settings.shell_profiles) return;
  for (auto& p : *settings.shell_profiles) {
    // Only the exact default name is touched. A profile already renamed, here or by the user, no
    // longer matches, so running this on each load is harmless to it.
    if (p.name != "Windows PowerShell") continue;
    std::string lowered = p.path;
    // Only ASCII letters are lowered. Bytes from 0x80 up pass through unchanged, so multi-byte
    // UTF-8 characters in a path stay whole, and the unsigned parameter keeps a negative char away
    // from std::tolower.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
      return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    // For example C:\Windows\SysWOW64\WindowsPowerShell\v1.0\powershell.exe matches once lowered,
    // while the same path under System32 does not.
    if (lowered.find("\\syswow64\\windowspowershell\\") != std::string::npos) p.name = "Windows PowerShell 32-bit";
  }
}

}  // namespace

std::string_view shell_type_json(SupportedShellType type) {
  switch (type) {
    case SupportedShellType::bash: return "bash";
    case SupportedShellType::zsh: return "zsh";
    case SupportedShellType::fish: return "fish";
    case SupportedShellType::powershell: return "powershell";
    case SupportedShellType::wsl: return "wsl";
  }
  // Reached only for a value outside the enumerators handled above.
  return "bash";
}

Result<std::optional<KubeconfigSourceRef>> KubeconfigSourceRef::from_command(const dispatcher::Invocation& inv) {
  return dispatcher::optional_arg<KubeconfigSourceRef>(inv, "kubeconfigSource");
}

// The distro is written for wsl only, mirroring the Decoder, which asks for it only under that
// tag.
ordered_json to_json(const KubeconfigSourceRef& v) {
  ordered_json out = ordered_json::object();
  if (v.type == KubeconfigSourceRef::Type::native) {
    out["type"] = "native";
  } else {
    out["type"] = "wsl";
    out["distro"] = v.distro;
  }
  out["path"] = v.path;
  return out;
}

// The socks section is always written, even when all its optionals are empty, while the HTTP
// section appears only if it is set. That keeps an absent HTTP section absent after a round trip.
ordered_json to_json(const KubernetesContextSettings& v) {
  ordered_json out = ordered_json::object();
  out["contextName"] = v.context_name;
  out["source"] = to_json(v.source);
  const auto& s = v.kubernetes_context_socks_proxy_settings;
  ordered_json socks = ordered_json::object();
  put_optional(socks, "useSshTunnel", s.use_ssh_tunnel);
  socks["socksProxyUrl"] = s.socks_proxy_url;
  put_optional(socks, "socksProxyPort", s.socks_proxy_port);
  socks["socksProxyUsername"] = s.socks_proxy_username;
  put_optional(socks, "socksProxyPrivateKeyPath", s.socks_proxy_private_key_path);
  put_optional(socks, "socksProxyPassword", s.socks_proxy_password);
  put_optional(socks, "useProxyDns", s.use_proxy_dns);
  out["kubernetesContextSocksProxySettings"] = std::move(socks);
  if (const auto& h = v.kubernetes_context_http_proxy_settings) {
    ordered_json http = ordered_json::object();
    ordered_json headers = ordered_json::array();
    // A header whose secret value was cleared is still written with its id, name and isSecret
    // flag, so the row survives a save and only the value has to be entered again.
    for (const auto& header : h->proxy_headers) {
      ordered_json one = ordered_json::object();
      one["id"] = header.id;
      one["name"] = header.name;
      put_optional(one, "value", header.value);
      one["isSecret"] = header.is_secret;
      headers.push_back(std::move(one));
    }
    http["proxyHeaders"] = std::move(headers);
    put_optional(http, "upstreamProxyOrigin", h->upstream_proxy_origin);
    out["kubernetesContextHttpProxySettings"] = std::move(http);
  }
  return out;
}

ordered_json to_json(const HiddenKubernetesContext& v) {
  ordered_json out = ordered_json::object();
  out["source"] = to_json(v.source);
  out["contextName"] = v.context_name;
  return out;
}

ordered_json to_json(const PersistedActiveContext& v) {
  ordered_json out = ordered_json::object();
  out["source"] = to_json(v.source);
  out["contextName"] = v.context_name;
  put_optional(out, "namespace", v.namespace_name);
  put_optional(out, "sourceCurrentContext", v.source_current_context);
  return out;
}

ordered_json to_json(const ShellProfile& v) {
  ordered_json out = ordered_json::object();
  out["id"] = v.id;
  out["shellType"] = shell_type_json(v.shell_type);
  out["name"] = v.name;
  out["executable"] = v.executable;
  out["version"] = v.version;
  out["path"] = v.path;
  put_optional(out, "distribution", v.distribution);
  put_optional(out, "workingDirectory", v.working_directory);
  // An absent map omits the key and an empty map writes an empty object, so the two stay distinct.
  if (v.environment_variables) {
    ordered_json env = ordered_json::object();
    for (const auto& [k, val] : *v.environment_variables) env[k] = val;
    out["environmentVariables"] = std::move(env);
  }
  return out;
}

// The same encoding serves the settings_get answer and the stored document. ordered_json keeps
// keys in the order assigned here; prepare_settings_value converts the result to plain Json, which
// sorts them.
ordered_json to_json(const AppSettings& v) {
  ordered_json out = ordered_json::object();
  auto list = [](const auto& items) {
    ordered_json a = ordered_json::array();
    for (const auto& item : items) a.push_back(to_json(item));
    return a;
  };
  out["enableKubectlAlias"] = v.enable_kubectl_alias;
  out["enableKubectlAutocomplete"] = v.enable_kubectl_autocomplete;
  out["enableCopyPasteOnRightClick"] = v.enable_copy_paste_on_right_click;
  out["enableBuiltInEditor"] = v.enable_built_in_editor;
  out["useBundledKubectl"] = v.use_bundled_kubectl;
  out["enableWslSocksListener"] = v.enable_wsl_socks_listener;
  out["enableActionWheel"] = v.enable_action_wheel;
  out["enableRbacViewer"] = v.enable_rbac_viewer;
  out["enableResourceExplorer"] = v.enable_resource_explorer;
  out["enableKeyboardShortcuts"] = v.enable_keyboard_shortcuts;
  out["modifyKubeconfigFiles"] = v.modify_kubeconfig_files;
  out["kubernetesSavableContextsSetting"] = list(v.kubernetes_savable_contexts_setting);
  if (v.shell_profiles) out["shellProfiles"] = list(*v.shell_profiles);
  put_optional(out, "defaultShellId", v.default_shell_id);
  put_optional(out, "lastSeenWhatsNewVersion", v.last_seen_whats_new_version);
  out["customKubeconfigPaths"] = v.custom_kubeconfig_paths;
  out["hiddenKubernetesContexts"] = list(v.hidden_kubernetes_contexts);
  if (v.last_active_context) out["lastActiveContext"] = to_json(*v.last_active_context);
  put_optional(out, "reporterName", v.reporter_name);
  put_optional(out, "reporterEmail", v.reporter_email);
  out["hasSeenGuide"] = v.has_seen_guide;
  out["hasSeenKnownIssues"] = v.has_seen_known_issues;
  out["recentShellProfileIds"] = v.recent_shell_profile_ids;
  out["actionWheelPins"] = v.action_wheel_pins;
  out["debugMode"] = v.debug_mode;
  return out;
}

ordered_json to_json(const SettingsLoadWarning& v) {
  ordered_json out = ordered_json::object();
  out["resetFields"] = v.reset_fields;
  out["resetAll"] = v.reset_all;
  // Unlike the optionals elsewhere, this key is always present and is null when no backup path is
  // known.
  out["backupPath"] = v.backup_path ? ordered_json(*v.backup_path) : ordered_json(nullptr);
  return out;
}

// Decodes entry by entry and keeps those that succeed, in their order. If the second of three
// entries fails, the other two are returned and the log reports 1 skipped. Skipped entries are not
// part of the typed settings, so a document later built from those settings does not contain them.
json::Decoded<std::vector<KubernetesContextSettings>> deserialize_context_settings(const nlohmann::json& value) {
  if (!value.is_array()) return json::fail(json::invalid_type_message(value, "a sequence"));
  std::vector<KubernetesContextSettings> kept;
  std::size_t skipped = 0;
  for (const auto& element : value) {
    auto entry = json::decode<KubernetesContextSettings>(element);
    if (entry) {
      kept.push_back(std::move(*entry));
    } else {
      // The decode error is dropped and only counted, which keeps stored values out of the log.
      ++skipped;
    }
  }
  if (skipped > 0) {
    log::warn(log_target, "Skipped {} unusable per-context settings entries; the rest of settings.json was kept",
              skipped);
  }
  return kept;
}

// Removes the socks password and the values of headers marked secret, in place. Ordinary header
// values stay. It runs on load as well as on save, so a password found in a stored document is not
// handed to callers either.
void clear_proxy_secrets(AppSettings& settings) {
  for (auto& entry : settings.kubernetes_savable_contexts_setting) {
    entry.kubernetes_context_socks_proxy_settings.socks_proxy_password.reset();
    if (auto& http = entry.kubernetes_context_http_proxy_settings) {
      for (auto& header : http->proxy_headers) {
        if (header.is_secret) header.value.reset();
      }
    }
  }
}

// The wording depends on how many fields are allowed: none, one, two joined by "or", or a
// comma-separated list after "expected one of".
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (fields.empty()) return out + "there are no fields";
  if (fields.size() == 1) return out + "expected `" + std::string(fields[0]) + "`";
  if (fields.size() == 2) return out + "expected `" + std::string(fields[0]) + "` or `" + std::string(fields[1]) + "`";
  out += "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(fields[i]) + "`";
  }
  return out;
}

// A value that is not an object passes, because this function judges keys only. Plain Json
// iterates in sorted key order, so with several unknown keys the alphabetically first one is
// reported.
json::Decoded<void> refuse_unknown_fields(const nlohmann::json& object, std::span<const std::string_view> fields) {
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      return json::fail(unknown_field_message(key, fields));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Store

Result<std::shared_ptr<kv_store::Store>> SettingsStorage::open_store() {
  // Errors are passed on as they are; the callers in SettingsManager put "Failed to open store: "
  // in front.
  auto dir = local_data_dir();
  if (!dir) return fail(dir.error());
  return kv_store::open(*dir / store_file_name);
}

Result<void> SettingsStorage::save_store(kv_store::Store& store) {
  return store.save();
}

Result<std::filesystem::path> SettingsStorage::local_data_dir() {
  return app_dirs::local_data_dir();
}

// The guard holds the store lock for its lifetime. Functions that take a const StoreGuard& do not
// lock; the parameter is there to make the caller show it holds one. Calling get_settings from
// such a function would ask for the same lock twice.
StoreGuard::StoreGuard(SettingsState& state) : m_lock(state.m_store_lock) {}

Result<AppSettings> SettingsManager::get_settings(SettingsState& state) {
  StoreGuard held(state);
  return get_settings_unlocked(state, held);
}

// An empty optional means nothing is stored yet, which is not an error. A stored value goes to
// recovery::preserve before it is returned, and a failure there fails the read. Since
// save_prepared reads first, that also stops a save before it writes.
Result<std::optional<Json>> SettingsManager::stored_settings_value(SettingsState& state, const StoreGuard&) {
  auto store = state.storage().open_store();
  if (!store) return fail(QuelmarError::settings("Failed to open store: " + store.error().message()));
  auto value = (*store)->get(std::string(store_key));
  if (!value) return std::optional<Json>{};
  auto dir = state.storage().local_data_dir();
  if (!dir) {
    return fail(QuelmarError::settings("Could not locate settings recovery directory: " + dir.error().message()));
  }
  if (auto kept = recovery::preserve(*dir, *value); !kept) return fail(kept.error());
  return value;
}

// Ends in one of three ways: defaults when nothing is stored, the decoded document, or what could
// be salvaged plus a warning. An undecodable document is therefore not an error; only failures
// from stored_settings_value are. Nothing is written to the settings store here, so salvaged
// fields and renamed profiles reach it only with a later save.
Result<AppSettings> SettingsManager::get_settings_unlocked(SettingsState& state, const StoreGuard& held) {
  auto stored = stored_settings_value(state, held);
  if (!stored) return fail(stored.error());
  AppSettings doc;
  if (!*stored) {
    log::debug(log_target, "No settings found in store, using defaults");
  } else {
    auto decoded = json::decode<AppSettings>(**stored);
    if (decoded) {
      doc = std::move(*decoded);
    } else {
      // The decoder's text is not logged: it can quote a stored value.
      log::warn(log_target, "settings.json could not be read as a whole; keeping the fields that still read");
      // Set when salvaging yields nothing or its result still does not decode. In both cases doc
      // keeps the defaults it was constructed with.
      bool reset_all = false;
      std::vector<std::string> reset_fields;
      // Salvaging is given the full AppSettings decode as its test, so it judges a document by the
      // same rules as a normal load.
      auto reads = [](const Json& document) { return json::decode<AppSettings>(document).has_value(); };
      if (auto salvaged = recovery::salvage_fields(**stored, reads)) {
        reset_fields = std::move(salvaged->reset_fields);
        if (auto partial = json::decode<AppSettings>(salvaged->object)) {
          doc = std::move(*partial);
        } else {
          reset_all = true;
        }
      } else {
        reset_all = true;
      }
      // Passes the original stored value, not the salvaged one, so that the backup holds what was
      // really there.
      raise_warning(state, **stored, std::move(reset_fields), reset_all);
    }
    clear_proxy_secrets(doc);
  }
  rename_32_bit_powershell(doc);
  return doc;
}

void SettingsManager::raise_warning(SettingsState& state, const Json& stored, std::vector<std::string> reset_fields,
                                    bool reset_all) {
  std::lock_guard g(state.m_warning_lock);
  // Only the first unreadable load raises a warning. Each later load meets the same document until
  // it is replaced, and without this check would make another backup and warn again. The slot
  // moves to pending here and to taken in take_load_warning, and is not set back to not_raised in
  // either.
  if (state.m_slot != SettingsState::Slot::not_raised) return;
  std::optional<std::string> backup;
  if (auto dir = state.storage().local_data_dir()) {
    // A failed backup does not suppress the warning; it just carries no path.
    if (auto path = recovery::keep_unreadable(*dir, stored)) backup = path->string();
  }
  state.m_warning = SettingsLoadWarning{std::move(reset_fields), reset_all, std::move(backup)};
  state.m_slot = SettingsState::Slot::pending;
}

// Hands the warning out once; a second call gets nothing. The slot becomes taken even if no
// warning was pending, which also blocks later ones, so the settings have to be loaded at least
// once before this is called.
std::optional<SettingsLoadWarning> SettingsManager::take_load_warning(SettingsState& state) {
  std::lock_guard g(state.m_warning_lock);
  state.m_slot = SettingsState::Slot::taken;
  return std::exchange(state.m_warning, std::nullopt);
}

// Works on a copy because the caller's settings must keep their secrets; only what goes to the
// store is stripped.
Result<Json> SettingsManager::prepare_settings_value(const AppSettings& settings) {
  AppSettings copy = settings;
  clear_proxy_secrets(copy);
  // Nothing secret is left in the copy, and its encoding cannot fail.
  return Json(to_json(copy));
}

// Stored values win over incoming ones for these three keys: if the store has hasSeenGuide true
// and the caller sends false, true is saved. A key missing from the store leaves the incoming
// value alone. settings_update_startup_metadata is the way to change them.
void preserve_startup_metadata(Json& value, const Json& stored) {
  if (!stored.is_object() || !value.is_object()) return;
  for (const char* key : {"hasSeenGuide", "hasSeenKnownIssues", "lastSeenWhatsNewVersion"}) {
    if (auto it = stored.find(key); it != stored.end()) value[key] = *it;
  }
}

void preserve_back_end_keys(Json& value, const Json& stored) {
  if (!stored.is_object() || !value.is_object()) return;
  for (const char* key : {"lastActiveContext"}) {
    if (auto it = stored.find(key); it != stored.end()) {
      value[key] = *it;
    } else {
      // Here, unlike in preserve_startup_metadata, a key missing from the store is removed from
      // the incoming value. Otherwise a page holding an old copy could bring back an active
      // context that the back end has cleared.
      value.erase(key);
    }
  }
}

// An empty value removes the key. That lets a rollback restore the state in which nothing was
// stored.
Result<void> SettingsManager::persist_settings_value(SettingsState& state, const StoreGuard&,
                                                     const std::optional<Json>& value) {
  auto store = state.storage().open_store();
  if (!store) return fail(QuelmarError::settings("Failed to open store: " + store.error().message()));
  if (value) {
    (*store)->set(std::string(store_key), *value);
  } else {
    (*store)->remove(std::string(store_key));
  }
  if (auto saved = state.storage().save_store(**store); !saved) {
    return fail(QuelmarError::settings("Failed to save store: " + saved.error().message()));
  }
  return {};
}

// A successful rollback still returns the first error, because the new settings were not saved. If
// the rollback fails as well, both messages are joined into one error.
Result<void> SettingsManager::persist_or_restore(SettingsState& state, const StoreGuard& held, const Json& value,
                                                 const std::optional<Json>& previous) {
  auto first = persist_settings_value(state, held, value);
  if (first) return {};
  auto restored = persist_settings_value(state, held, previous);
  if (restored) return fail(first.error());
  return fail(QuelmarError::settings(first.error().message() +
                                     ". Settings rollback also failed: " + restored.error().message()));
}

// The order matters: secrets are stripped first, then the stored document is read, its protected
// keys are merged in, and the same document serves as the rollback value. The caller's guard must
// span all of it, or a save in between would be overwritten.
Result<void> SettingsManager::save_prepared(SettingsState& state, const StoreGuard& held, const AppSettings& settings,
                                            bool from_page) {
  auto value = prepare_settings_value(settings);
  if (!value) return fail(value.error());
  auto stored = stored_settings_value(state, held);
  if (!stored) return fail(stored.error());
  if (*stored) preserve_startup_metadata(*value, **stored);
  // Only a page save is barred from changing lastActiveContext; back-end callers pass false and
  // may set or clear it.
  if (*stored && from_page) preserve_back_end_keys(*value, **stored);
  if (auto saved = persist_or_restore(state, held, *value, *stored); !saved) return saved;
  log::debug(log_target, "Settings saved successfully");
  return {};
}

Result<void> SettingsManager::set_settings(SettingsState& state, const AppSettings& settings) {
  StoreGuard held(state);
  log_save(settings);
  return save_prepared(state, held, settings, false);
}

Result<void> SettingsManager::set_page_settings(SettingsState& state, const AppSettings& settings) {
  StoreGuard held(state);
  log_save(settings);
  return save_prepared(state, held, settings, true);
}

// Reads, changes and saves under one lock, so no other guarded save can slip in between. The
// callback runs with the lock held and must not call anything that takes a StoreGuard. Changes it
// makes to the startup metadata are replaced by stored values where those exist.
Result<void> SettingsManager::update_settings(SettingsState& state, const std::function<bool(AppSettings&)>& change) {
  StoreGuard held(state);
  auto doc = get_settings_unlocked(state, held);
  if (!doc) return fail(doc.error());
  // The callback returns false to say that nothing changed, and then the store is not written.
  if (!change(*doc)) return {};
  log_save(*doc);
  return save_prepared(state, held, *doc, false);
}

// Writes through persist_or_restore directly, not save_prepared, which would put the stored flags
// back: with false stored and true in the update, false would be saved again.
Result<void> settings_update_startup_metadata(SettingsState& state, const StartupMetadataUpdate& update) {
  StoreGuard held(state);
  // The raw value is kept beside the typed document because a rollback must restore exactly what
  // was stored, including keys that AppSettings does not know.
  auto stored = SettingsManager::stored_settings_value(state, held);
  if (!stored) return fail(stored.error());
  auto doc = SettingsManager::get_settings_unlocked(state, held);
  if (!doc) return fail(doc.error());
  // Only members present in the update are applied; the others keep their loaded value.
  if (update.has_seen_guide) doc->has_seen_guide = *update.has_seen_guide;
  if (update.has_seen_known_issues) doc->has_seen_known_issues = *update.has_seen_known_issues;
  if (update.last_seen_whats_new_version) doc->last_seen_whats_new_version = *update.last_seen_whats_new_version;
  auto value = SettingsManager::prepare_settings_value(*doc);
  if (!value) return fail(value.error());
  return SettingsManager::persist_or_restore(state, held, *value, *stored);
}

// ---------------------------------------------------------------------------------------
// Commands

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

// The handlers capture state by reference, so it must outlive the returned commands. None of the
// coroutines awaits anything, so once started each runs to its end, store access included, without
// giving up its thread.
std::vector<dispatcher::CommandDesc> document_commands(SettingsState& state) {
  using dispatcher::arg;
  using dispatcher::async_command;
  using dispatcher::sync_command;
  using Awaitable = boost::asio::awaitable<Answer>;
  return {
      async_command("settings_get",
                    [&state](Invocation) -> Awaitable {
                      auto doc = SettingsManager::get_settings(state);
                      if (!doc) co_return Answer::error(doc.error());
                      co_return Answer::value(to_json(*doc));
                    }),
      async_command("settings_take_load_warning",
                    [&state](Invocation) -> Awaitable {
                      // Loading first gives an unreadable document the chance to raise its
                      // warning. Without it, an early call would find nothing and mark the slot
                      // taken, and the warning would be lost.
                      if (auto doc = SettingsManager::get_settings(state); !doc) {
                        co_return Answer::error(doc.error());
                      }
                      auto warning = SettingsManager::take_load_warning(state);
                      co_return warning ? Answer::value(to_json(*warning)) : Answer::null();
                    }),
      async_command("settings_set",
                    [&state](Invocation inv) -> Awaitable {
                      auto doc = arg<AppSettings>(inv, "settings");
                      if (!doc) co_return Answer::error(doc.error());
                      // Uses the page variant, so a stale lastActiveContext sent with the settings
                      // does not replace the stored one.
                      co_return dispatcher::answer(SettingsManager::set_page_settings(state, *doc));
                    }),
      sync_command("settings_update_startup_metadata",
                   [&state](const Invocation& inv) -> Answer {
                     auto update = arg<StartupMetadataUpdate>(inv, "update");
                     if (!update) return Answer::error(update.error());
                     return dispatcher::answer(settings_update_startup_metadata(state, *update));
                   }),
  };
}

}  // namespace

std::vector<dispatcher::CommandDesc> commands(SettingsState& state) {
  return document_commands(state);
}

}  // namespace quelmar::settings
