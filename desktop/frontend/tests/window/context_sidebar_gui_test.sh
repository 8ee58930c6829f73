#!/usr/bin/env bash
# Context and namespace switching in the real window, against two standalone fake API servers
# (two clusters, each with its own kubeconfig file; the second cluster has a namespace the
# first lacks, and a context whose user runs an exec credential plugin). The user clicks a
# context of the other file in the sidebar, declines and then trusts the exec plugin, and
# picks a namespace; kubectl with the snapshot kubeconfig checks what the back end wrote. Run
# it under
#   xvfb-run -a dbus-run-session -- context_sidebar_gui_test.sh <quelmar-ide> <fake-apiserver> <fixture dir> <output dir>
# Screenshots: <output dir>/context-sidebar.png and <output dir>/exec-trust-dialog.png.
set -euo pipefail

binary=$1
fake=$2
fixture=$3
out_dir=$4
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=page_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/page_checks.sh"

wd_begin
fake_pids=()
test_cleanup() {
  for pid in "${fake_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}

wd_isolated_home "$work"
mkdir -p "$HOME/.kube"
first=$HOME/.kube/config
second=$work/second.kubeconfig

# The second cluster: the fixture with one more namespace.
cp -r "$fixture" "$work/fixture-b"
jq '.items += [.items[2] | .metadata.name = "team-b" | .metadata.labels = {"kubernetes.io/metadata.name": "team-b"}]' \
  "$fixture/namespaces.json" >"$work/fixture-b/namespaces.json"

"$fake" --port 0 --kubeconfig "$first" >"$work/first.url" 2>"$work/first.log" &
fake_pids+=($!)
"$fake" --port 0 --kubeconfig "$second.raw" --fixture "$work/fixture-b" >"$work/second.url" 2>"$work/second.log" &
fake_pids+=($!)
wait_for_url "$work/first.url" >/dev/null || fail "the first fake API server did not start: $(cat "$work/first.log")"
wait_for_url "$work/second.url" >/dev/null || fail "the second fake API server did not start: $(cat "$work/second.log")"
for _ in $(seq 50); do [ -s "$second.raw" ] && break; sleep 0.1; done

# The second file names its contexts b-*, and adds b-exec, whose user gets the admin token from
# an exec credential plugin that also leaves a mark that it ran.
token=$(jq -r '.users[0].user.token' "$second.raw")
plugin=$work/token-plugin.sh
cat >"$plugin" <<EOF
#!/bin/sh
: > '$work/plugin-ran'
printf '%s\n' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"$token"}}'
EOF
chmod 700 "$plugin"
jq --arg plugin "$plugin" '
  .contexts |= map(.name = "b-" + .name | .context.user = .context.user)
  | .contexts += [{name: "b-exec", context: {cluster: "fake", user: "exec-user", namespace: "default"}}]
  | .users += [{name: "exec-user", user: {exec: {apiVersion: "client.authentication.k8s.io/v1", command: $plugin,
      args: ["--cluster", "fake"], interactiveMode: "Never"}}}]
  | ."current-context" = "b-fake"' "$second.raw" >"$second"
chmod 600 "$second"
export KUBECONFIG=$first

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wait_for "the sidebar lists the first file's context" "document.querySelector('[data-testid=context-row-fake]')"

# The second file joins discovery through the settings, as the kubeconfig settings would add it.
settings=$(wd_invoke settings_get | jq -c --arg p "$second" '.v | .customKubeconfigPaths = [$p]')
check "the settings take the second kubeconfig" '{"ok":true,"v":null}' "$(wd_invoke settings_set "{settings: $settings}")"
wd_reload || fail "the page did not load again"

second_key="b-fake|native|$second"
exec_key="b-exec|native|$second"
wait_for "the sidebar shows both files' contexts, the first file's active" \
  "document.querySelector('[data-context-key=\"$second_key\"]') && document.querySelector('[data-context-key=\"$exec_key\"]') && document.querySelector('[data-testid=context-row-fake]')?.getAttribute('aria-current') === 'true'"
check "two groups, one per file" 2 "$(wd_execute sync "return document.querySelectorAll('[data-testid=context-group-label]').length")"
wait_for "the first cluster's namespaces list" \
  "document.querySelector('[data-testid=namespace-row-team-a]') && !document.querySelector('[data-testid=namespace-row-team-b]')"

click "[data-context-key=\"$second_key\"]"
wait_for "a click on the other file's context marks it active" \
  "document.querySelector('[data-context-key=\"$second_key\"]')?.getAttribute('aria-current') === 'true'"
wait_for "the namespace list shows the new cluster's namespaces" "document.querySelector('[data-testid=namespace-row-team-b]')"
wait_for "the status bar names the context" \
  "document.querySelector('[data-testid=statusbar-context]')?.textContent === 'b-fake' && document.querySelector('[data-testid=connection-connected]')"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
check "the snapshot's current context is the new one" b-fake "$(kubectl --kubeconfig "$snapshot" config current-context)"
sleep 0.5
wd_screenshot "$out_dir/context-sidebar.png"
echo "ok: screenshot in $out_dir/context-sidebar.png"

# An exec plugin context: Cancel leaves everything as it was.
click "[data-context-key=\"$exec_key\"]"
wait_for "the exec plugin's context asks for trust" "document.querySelector('[data-testid=exec-credential-trust-dialog]')"
check "the dialog names the plugin" true \
  "$(wd_execute sync "return document.querySelector('[data-testid=exec-credential-trust-dialog]').textContent.includes('$plugin')")"
sleep 0.3
wd_screenshot "$out_dir/exec-trust-dialog.png"
echo "ok: screenshot in $out_dir/exec-trust-dialog.png"
click "[data-testid=exec-credential-cancel]"
wait_for "Cancel closes the dialog and shows the previous context again" \
  "!document.querySelector('[data-testid=exec-credential-trust-dialog]') && document.querySelector('[data-context-key=\"$second_key\"]')?.getAttribute('aria-current') === 'true'"
check "the back end stays on the previous context" '{"ok":true,"v":"b-fake"}' "$(wd_invoke kubernetes_wrapper_get_current_context_name)"
check "the plugin did not run" no "$([ -e "$work/plugin-ran" ] && echo yes || echo no)"

# Trust switches.
click "[data-context-key=\"$exec_key\"]"
wait_for "the dialog opens again" "document.querySelector('[data-testid=exec-credential-trust]')"
click "[data-testid=exec-credential-trust]"
wait_for "Trust switches to the exec plugin's context" \
  "!document.querySelector('[data-testid=exec-credential-trust-dialog]') && document.querySelector('[data-context-key=\"$exec_key\"]')?.getAttribute('aria-current') === 'true' && document.querySelector('[data-testid=statusbar-context]')?.textContent === 'b-exec'"
wait_for "its namespaces list through the plugin's token" "document.querySelector('[data-testid=namespace-row-team-b]')"
check "the plugin ran" yes "$([ -e "$work/plugin-ran" ] && echo yes || echo no)"
check "the back end is on the exec plugin's context" '{"ok":true,"v":"b-exec"}' "$(wd_invoke kubernetes_wrapper_get_current_context_name)"

# A namespace click updates the snapshot.
click "[data-testid=namespace-row-team-b]"
wait_for "the clicked namespace is marked" \
  "document.querySelector('[data-testid=namespace-row-team-b]')?.getAttribute('aria-current') === 'true' && document.querySelector('[data-testid=statusbar-namespace]')?.textContent === 'team-b'"
ns=""
for _ in $(seq 50); do
  ns=$(kubectl --kubeconfig "$snapshot" config view --minify -o jsonpath='{..namespace}')
  [ "$ns" = team-b ] && break
  sleep 0.1
done
check "kubectl reads the namespace from the snapshot" team-b "$ns"
check "kubectl with the snapshot lists the second cluster's namespaces" team-b \
  "$(kubectl --kubeconfig "$snapshot" get namespaces -o name | grep -o 'team-b')"
check "the user's second kubeconfig was not written" b-fake "$(kubectl --kubeconfig "$second" config current-context)"
echo "all context sidebar gui checks passed"
