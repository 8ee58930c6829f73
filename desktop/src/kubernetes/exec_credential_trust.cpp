/*
 * Decides whether the command that a kubeconfig context runs for its credentials has been approved
 * by the user. The context's user entry is turned into a description and a SHA-256 fingerprint
 * over the settings that shape the command. Approved fingerprints are kept in memory under a
 * shared mutex and in a key-value store, which load reads and trust updates. Over the command
 * interface, inspecting returns the description with its fingerprint, and approving sends that
 * fingerprint back to be compared with a new reading of the source. The check before use computes
 * the fingerprint again, so a changed setting needs a new approval.
 */
#include "kubernetes/exec_credential_trust.hpp"

#include <map>

#include "app/kv_store.hpp"
#include "base/digest.hpp"
#include "json/nlohmann.hpp"
#include "kubernetes/discovery_hooks.hpp"
#include "settings/settings.hpp"

namespace quelmar::exec_credential_trust {
namespace {

using OJson = nlohmann::ordered_json;

// These spellings go into the fingerprint as well as the displayed description, so changing one
// would invalidate stored approvals that contain it.
std::string interactive_text(kube::ExecInteractiveMode m) {
  switch (m) {
    case kube::ExecInteractiveMode::never: return "Never";
    case kube::ExecInteractiveMode::if_available: return "IfAvailable";
    case kube::ExecInteractiveMode::always: return "Always";
  }
  // Reached only for a value outside the enumeration; it keeps the function defined for that case.
  return "Never";
}

OJson env_json(const std::vector<std::vector<std::pair<std::string, std::string>>>& env) {
  OJson out = OJson::array();
  for (const auto& entry : env) {
    OJson obj = OJson::object();
    for (const auto& [k, v] : entry) obj[k] = v;
    out.push_back(std::move(obj));
  }
  return out;
}

// An empty list becomes [], not null. The fingerprint relies on this to tell an empty list from an
// absent one.
OJson strings_json(const std::vector<std::string>& v) {
  OJson out = OJson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

std::string dump(const OJson& v) {
  // The indent of -1 gives a single line. Text that isn't valid UTF-8 gets replacement characters,
  // where the library's default would throw.
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

// A missing context is an error, but a context without a user gives an empty result, and a user
// name without a matching entry gives the name with no settings. The settings pointer refers into
// config, so config must outlive the result.
Result<SelectedUser> selected_user(const kube::Kubeconfig& config, std::string_view context_name) {
  const auto* ctx = config.find_context(context_name);
  if (ctx == nullptr || !ctx->context) {
    return fail(QuelmarError::kubeconfig("Context '" + std::string(context_name) + "' was not found in kubeconfig"));
  }
  SelectedUser out;
  if (!ctx->context->user) return out;
  out.name = *ctx->context->user;
  if (const auto* user = config.find_user(*out.name); user != nullptr && user->user) out.settings = &*user->user;
  return out;
}

// Sorts the keys inside each entry but keeps the order of the entries. An absent list stays
// absent, so it remains distinct from an empty one.
std::optional<std::vector<std::vector<std::pair<std::string, std::string>>>> sorted_environment(
    const std::optional<std::vector<kube::StringPairs>>& env) {
  if (!env) return std::nullopt;
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& entry : *env) {
    // An entry written as value, name comes out as name, value, so key order in the file doesn't
    // affect the fingerprint. If a key occurs twice, the map keeps the first.
    std::map<std::string, std::string> sorted(entry.begin(), entry.end());
    out.emplace_back(sorted.begin(), sorted.end());
  }
  return out;
}

std::string description_json(const ExecCredentialDescription& d) {
  OJson o;
  o["fingerprint"] = d.fingerprint;
  o["contextName"] = d.context_name;
  o["userName"] = d.user_name;
  o["sourceFile"] = d.source_file;
  o["resolvedSourceFile"] = d.resolved_source_file;
  o["executionEnvironment"] = d.execution_environment;
  // Absent optional values are written as null rather than left out, so a reader finds the same
  // keys in each description.
  o["configuredCommand"] = d.configured_command ? OJson(*d.configured_command) : OJson(nullptr);
  o["configuredArguments"] = strings_json(d.configured_arguments);
  o["effectiveCommand"] = d.effective_command;
  o["effectiveArguments"] = strings_json(d.effective_arguments);
  o["configuredEnvironment"] = env_json(d.configured_environment);
  o["excludedInheritedEnvironment"] = strings_json(d.excluded_inherited_environment);
  o["apiVersion"] = d.api_version ? OJson(*d.api_version) : OJson(nullptr);
  o["interactiveMode"] = d.interactive_mode ? OJson(*d.interactive_mode) : OJson(nullptr);
  o["provideClusterInfo"] = d.provide_cluster_info;
  return dump(o);
}

Result<std::optional<ExecCredentialDescription>> describe_exec_credential(
    const kube::Kubeconfig& config, std::string_view context_name, std::string_view source_file,
    std::string_view resolved_source_file, const std::optional<std::string>& wsl_distro) {
  auto user = selected_user(config, context_name);
  if (!user) return fail(user.error());
  // No user, no user entry and no exec section all mean that there is no plugin to describe. That
  // is a successful empty result, not an error.
  if (!user->name || user->settings == nullptr || !user->settings->exec) {
    return std::optional<ExecCredentialDescription>{};
  }
  const auto& exec = *user->settings->exec;
  const auto env = sorted_environment(exec.env);
  const auto mode =
      exec.interactive_mode ? std::optional<std::string>(interactive_text(*exec.interactive_mode)) : std::nullopt;

  // The object keeps insertion order and is hashed as text, so the key names and the order of
  // these lines are part of the fingerprint. Renaming, adding or moving one changes the hashes and
  // makes users approve again.
  OJson material;
  material["domain"] = material_domain;
  // Only the resolved path is hashed. The source_file argument is for display, so it can differ
  // without changing the fingerprint.
  material["resolved_source_file"] = resolved_source_file;
  material["context_name"] = context_name;
  material["user_name"] = *user->name;
  material["wsl_distro"] = wsl_distro ? OJson(*wsl_distro) : OJson(nullptr);
  material["command"] = exec.command ? OJson(*exec.command) : OJson(nullptr);
  // Absent arguments hash as null and an empty list as [], so the two give different fingerprints.
  material["arguments"] = exec.args ? strings_json(*exec.args) : OJson(nullptr);
  material["environment"] = env ? env_json(*env) : OJson(nullptr);
  material["excluded_inherited_environment"] = exec.drop_env ? strings_json(*exec.drop_env) : OJson(nullptr);
  material["api_version"] = exec.api_version ? OJson(*exec.api_version) : OJson(nullptr);
  material["interactive_mode"] = mode ? OJson(*mode) : OJson(nullptr);
  // Unlike the optional lists, an absent flag and an explicit false hash alike.
  material["provide_cluster_info"] = exec.provide_cluster_info.value_or(false);

  ExecCredentialDescription d;
  d.fingerprint = digest::sha256_hex(dump(material));
  d.context_name = std::string(context_name);
  d.user_name = *user->name;
  d.source_file = std::string(source_file);
  d.resolved_source_file = std::string(resolved_source_file);
  d.configured_command = exec.command;
  // For display, absent and empty lists are merged here. That is why the fingerprint is built from
  // exec and not from this description.
  d.configured_arguments = exec.args.value_or(std::vector<std::string>{});
  d.configured_environment = env.value_or(std::vector<std::vector<std::pair<std::string, std::string>>>{});
  d.excluded_inherited_environment = exec.drop_env.value_or(std::vector<std::string>{});
  d.api_version = exec.api_version;
  d.interactive_mode = mode;
  d.provide_cluster_info = exec.provide_cluster_info.value_or(false);
  if (wsl_distro) {
    d.execution_environment = "WSL distribution '" + *wsl_distro + "' (launched by the Windows host)";
    d.effective_command = "wsl";
    // With distribution dev, command get-token and argument x, the effective call is wsl -d dev --
    // get-token x.
    d.effective_arguments = {"-d", *wsl_distro, "--", exec.command.value_or("")};
    d.effective_arguments.insert(d.effective_arguments.end(), d.configured_arguments.begin(),
                                 d.configured_arguments.end());
  } else {
    d.execution_environment = "Linux host";
    d.effective_command = exec.command.value_or("");
    d.effective_arguments = d.configured_arguments;
  }
  return std::optional<ExecCredentialDescription>{std::move(d)};
}

// Replaces the set in memory with the stored one. A store that can't be opened, or a value that is
// missing or not an array, leaves the set empty, so approvals have to be given again.
void ExecCredentialTrustState::load(const std::filesystem::path& store_path) {
  std::set<std::string> loaded;
  if (auto store = kv_store::open(store_path)) {
    if (auto value = (*store)->get("fingerprints"); value && value->is_array()) {
      for (const auto& item : *value) {
        if (!item.is_string()) {
          // One item that isn't a string discards the whole list, including the items already
          // read.
          loaded.clear();
          break;
        }
        loaded.insert(item.get<std::string>());
      }
    }
  }
  // Taken only after the file has been read, so readers don't wait for disk access.
  std::unique_lock g(m_lock);
  m_fingerprints = std::move(loaded);
}

bool ExecCredentialTrustState::is_trusted(const std::string& fingerprint) const {
  std::shared_lock g(m_lock);
  return m_fingerprints.count(fingerprint) > 0;
}

// Returns success for a context without a plugin or with an approved fingerprint, and an error
// otherwise. An unknown context is also an error.
Result<void> ExecCredentialTrustState::require_trusted(const kube::Kubeconfig& config, std::string_view context_name,
                                                       std::string_view kubeconfig_path,
                                                       const std::optional<std::string>& wsl_distro) const {
  auto user = selected_user(config, context_name);
  if (!user) return fail(user.error());
  // Checked first because the description covers only exec settings: a gcp provider with cmd-path
  // would otherwise count as having no plugin and pass.
  if (user->settings != nullptr && user->settings->auth_provider && user->settings->auth_provider->name == "gcp") {
    for (const auto& [k, v] : user->settings->auth_provider->config) {
      if (k == "cmd-path") {
        return fail(QuelmarError::kubeconfig(
            "This kubeconfig uses the gcp auth-provider with cmd-path, which runs a command that Quelmar cannot ask "
            "you to trust. kubectl no longer supports it either. Switch the user to the gke-gcloud-auth-plugin exec "
            "plugin"));
      }
    }
  }
  // The path serves as both source and resolved path, and the resolved one is hashed. It must
  // therefore be the same string as the resolved path used at approval, or the fingerprints
  // differ.
  auto description = describe_exec_credential(config, context_name, kubeconfig_path, kubeconfig_path, wsl_distro);
  if (!description) return fail(description.error());
  if (!*description || is_trusted((*description)->fingerprint)) return {};
  return fail(
      QuelmarError::kubeconfig("This kubeconfig uses an exec credential plugin that has not been explicitly trusted"));
}

Result<void> ExecCredentialTrustState::trust(const std::filesystem::path& store_path, const std::string& fingerprint) {
  // Held exclusively through the save, so two approvals at once can't each write a list that lacks
  // the other's entry. Calls to is_trusted wait meanwhile.
  std::unique_lock g(m_lock);
  // Works on a copy, so the set in memory doesn't change until the save has succeeded. Adding a
  // known fingerprint again changes nothing in it.
  auto next = m_fingerprints;
  next.insert(fingerprint);
  const nlohmann::json previous_list(std::vector<std::string>(m_fingerprints.begin(), m_fingerprints.end()));
  const nlohmann::json next_list(std::vector<std::string>(next.begin(), next.end()));
  auto store = kv_store::open(store_path);
  if (!store) return fail(QuelmarError::settings("Failed to open exec trust store: " + store.error().message()));
  (*store)->set("fingerprints", next_list);
  // If the save fails, the earlier list goes back into the opened store, so its value matches the
  // unchanged set in memory.
  if (auto saved = (*store)->save(); !saved) {
    (*store)->set("fingerprints", previous_list);
    return fail(QuelmarError::settings("Failed to save exec credential trust: " + saved.error().message()));
  }
  m_fingerprints = std::move(next);
  return {};
}

namespace {

// The description of the context's plugin, read from the source file as it is now.
Result<std::optional<ExecCredentialDescription>> describe_source(kubernetes::DiscoveryHooks& discovery,
                                                                 const settings::KubeconfigSourceRef& source,
                                                                 const std::string& context) {
  // Both commands come through here, so each one works from a new reading of the source rather
  // than from a remembered description.
  auto read = discovery.read_source_for_exec_preflight(source);
  if (!read) return fail(read.error());
  return describe_exec_credential(read->config, context, read->kubeconfig_path, read->resolved_path, read->wsl_distro);
}

}  // namespace

// The handlers keep references to trust_state and discovery, so both must outlive the returned
// commands. The store_path function is copied into its handler.
std::vector<dispatcher::CommandDesc> commands(ExecCredentialTrustState& trust_state,
                                              std::function<Result<std::filesystem::path>()> store_path,
                                              kubernetes::DiscoveryHooks& discovery) {
  using namespace dispatcher;
  return {
      async_command("inspect_exec_credential",
                    [&trust_state, &discovery](Invocation inv) -> boost::asio::awaitable<Answer> {
                      auto source = arg<settings::KubeconfigSourceRef>(inv, "source");
                      if (!source) co_return Answer::error(source.error());
                      auto context = arg<std::string>(inv, "contextName");
                      if (!context) co_return Answer::error(context.error());
                      auto d = describe_source(discovery, *source, *context);
                      if (!d) co_return Answer::error(d.error());
                      // A context without a plugin needs no confirmation, and its credential is
                      // reported as null.
                      const bool needs_confirmation = d->has_value() && !trust_state.is_trusted((*d)->fingerprint);
                      // The description is already JSON text, so the answer is joined as a string;
                      // putting it into a JSON object would quote it a second time.
                      co_return Answer{
                          true, std::string("{\"requiresConfirmation\":") + (needs_confirmation ? "true" : "false") +
                                    ",\"credential\":" + (d->has_value() ? description_json(**d) : "null") + "}"};
                    }),
      async_command("trust_exec_credential",
                    [&trust_state, &discovery, store_path](Invocation inv) -> boost::asio::awaitable<Answer> {
                      auto source = arg<settings::KubeconfigSourceRef>(inv, "source");
                      if (!source) co_return Answer::error(source.error());
                      auto context = arg<std::string>(inv, "contextName");
                      if (!context) co_return Answer::error(context.error());
                      auto fingerprint = arg<std::string>(inv, "fingerprint");
                      if (!fingerprint) co_return Answer::error(fingerprint.error());
                      // Describes the plugin again instead of relying on the caller's earlier
                      // inspection, which may be out of date.
                      auto d = describe_source(discovery, *source, *context);
                      if (!d) co_return Answer::error(d.error());
                      if (!d->has_value()) {
                        co_return Answer::error(
                            QuelmarError::kubeconfig("The context no longer contains an exec credential plugin"));
                      }
                      // If an argument was edited after the inspection, the new hash differs from
                      // the one the user saw, and nothing is stored.
                      if ((*d)->fingerprint != *fingerprint) {
                        co_return Answer::error(QuelmarError::kubeconfig(
                            "The exec credential plugin changed before approval. Review it again"));
                      }
                      // The store is located only after the comparison, so a refused approval
                      // never reaches it.
                      auto path = store_path();
                      if (!path) co_return Answer::error(path.error());
                      co_return answer(trust_state.trust(*path, *fingerprint));
                    }),
  };
}

}  // namespace quelmar::exec_credential_trust
