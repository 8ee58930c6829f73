/*
 * Holds the fixed table of commands that can be invoked, each with the mode it runs in, and looks
 * a mode up by name. The dispatcher's registry compares each handler with its entry here, and
 * dispatch asks this table before anything else, so a name without an entry is turned away at both
 * points. The table is a compile-time constant, so reading it needs no lock and no set-up order.
 */
#include "app/commands.hpp"

#include <array>

namespace quelmar::commands {
namespace {

// The mode decides where the handler runs: S inside the dispatch call itself, so a slow one holds
// up its caller, and A as a coroutine on the dispatcher's executor.
constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;

// The count is part of the type. A row too many does not compile, but a row too few does, and
// leaves an entry with an empty name and Mode::sync, so change the number together with the rows.
// A handler must be registered with the mode given here, or Registry::add refuses it. The context
// tests also expect each entry in exactly one permission set, granted to the main window.
constexpr std::array<CatalogueEntry, 92> entries{{
    // application
    {"tray_set_active_context", S},
    {"main_window_restore_maximized", S},
    {"app_request_quit", S},
    {"set_debug_mode", S},
    {"get_build_id", S},
    // settings, shells and secrets
    {"settings_get", A},
    {"settings_take_load_warning", A},
    {"settings_set", A},
    {"settings_update_startup_metadata", S},
    // registered as synchronous, but they hand all their work to a task at once
    {"settings_get_wsl_distributions", A},
    {"settings_get_shell_path", A},
    {"settings_get_available_shells", A},
    {"settings_get_default_shell", A},
    {"settings_set_with_proxy_secrets", S},
    {"proxy_secret_get", S},
    // session
    {"kubernetes_wrapper_init", A},
    {"kubernetes_wrapper_reload_config", A},
    {"kubernetes_wrapper_get_context_names", A},
    {"kubernetes_wrapper_get_current_context_name", A},
    {"kubernetes_wrapper_get_namespace_names", A},
    {"kubernetes_wrapper_get_current_namespace_name", A},
    {"kubernetes_wrapper_set_current_namespace", A},
    {"kubernetes_wrapper_get_cluster_by_context_name", A},
    {"kubernetes_wrapper_check_connectivity", A},
    {"inspect_exec_credential", A},
    {"trust_exec_credential", A},
    {"resolve_kubeconfig_for_wsl", A},
    // kubeconfig management
    {"get_snapshot_kubeconfig_path", A},
    {"begin_context_transaction", A},
    {"cancel_context_transaction", A},
    {"discover_kubeconfigs", A},
    {"discover_kubeconfigs_preview", A},
    {"get_active_discovered_context", A},
    {"set_active_discovered_context", A},
    {"test_kubeconfig_connection", A},
    {"kubeconfig_editor_read", A},
    {"kubeconfig_editor_write", A},
    {"kubeconfig_editor_check_paths", A},
    // proxies and tunnels
    {"kubernetes_wrapper_rewrite_socks_proxy_host", A},
    {"kubernetes_wrapper_restore_proxy_urls", A},
    {"configure_context_proxy", A},
    {"inspect_ssh_host_key", A},
    {"trust_ssh_host_key", A},
    {"cancel_socks_proxy_setup", S},
    {"remove_socks_proxy", A},
    {"remove_http_header_proxy", A},
    {"get_http_header_proxy_last_error", A},
    // RBAC and operation control
    {"kubernetes_rbac_list_roles", A},
    {"kubernetes_rbac_list_cluster_roles", A},
    {"kubernetes_rbac_list_role_bindings", A},
    {"kubernetes_rbac_list_cluster_role_bindings", A},
    {"kubernetes_rbac_list_service_accounts", A},
    {"kubernetes_rbac_list_users_and_groups", A},
    {"kubernetes_rbac_list_api_resources", A},
    {"kubernetes_rbac_matrix_start", A},
    {"kubernetes_rbac_matrix_next", A},
    {"kubernetes_rbac_matrix_dispose", S},
    {"kubernetes_rbac_aggregate_subject_permissions", A},
    {"kubernetes_rbac_who_can_access", A},
    {"kubernetes_rbac_who_can_check", A},
    {"cancel_rbac_operation", S},
    // resource explorer
    {"resource_explorer_list_kinds", A},
    {"resource_explorer_list", A},
    {"resource_explorer_get_object", A},
    {"resource_explorer_reveal_secret_key", A},
    {"resource_explorer_list_events", A},
    {"resource_explorer_related", A},
    {"resource_explorer_log_targets", A},
    {"resource_explorer_pod_logs", A},
    {"resource_explorer_follow_pod_logs", A},
    {"cancel_resource_explorer_operation", S},
    {"cancel_pod_log_stream", S},
    // terminals and kubectl
    {"pty_spawn", S},
    {"pty_write", S},
    {"pty_resize", S},
    {"pty_kill", S},
    {"pty_set_output_paused", S},
    {"kubectl_get_completions", A},
    {"save_or_cancel_edit_in_terminal", A},
    {"shell_prepare_zsh_alias_dir", S},
    {"kvelm_write_panel_state", S},
    {"get_kvelm_state_file_path", S},
    {"get_kvelm_bin_dir", S},
    {"tools_status", S},
    {"tools_get_bundled_kubectl", S},
    {"tools_download", A},
    {"tools_remove", A},
    {"tools_wsl_kubectl_check", A},
    // updates and feedback
    {"updater_check", A},
    {"updater_install", A},
    {"check_app_version", A},
    {"submit_feedback", A},
}};

}  // namespace

// The span refers to static storage and stays valid for the life of the program.
std::span<const CatalogueEntry> catalogue() {
  return entries;
}

// Scans the table from the start and compares byte for byte, so "Settings_get" does not find
// "settings_get". An empty result means an unknown command, which callers must keep apart from
// both modes.
std::optional<Mode> mode_of(std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.mode;
  }
  return std::nullopt;
}

}  // namespace quelmar::commands
