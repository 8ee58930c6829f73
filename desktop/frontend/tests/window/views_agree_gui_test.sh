#!/usr/bin/env bash
# Every view of the real window tells the same story after a change or a failure, against the
# fake cluster:
#  1. the kubeconfig moves to a second server (new port, CA and token; the first one gone):
#     the status bar names the new server and is connected to it, and an open explorer whose
#     list failed on the old address loads from the new one, with nothing pressed;
#  3. the cluster stops: the status dot, the namespace pane (beside its "Cluster is not
#     reachable"), the explorer and Settings > Kubeconfig > Test give the same one sentence; the
#     update check says why in a sentence, not the client's chain, and a logs folder that cannot
#     be opened says why;
#  2. SSH-tunnel settings without a host cannot be saved; a saved one (as an older version could
#     store) fails its proxy set-up, and that failure is the cause the banner, the status dot,
#     the namespace pane and the explorer all give, none naming the relay's local address;
#  4. the active kubeconfig breaks: its entry in the contexts list says where, with the way into
#     the editor, and the banner, the contexts error and the namespace pane point there.
# Run it
#   xvfb-run -a dbus-run-session -- views_agree_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots: <output dir>/views-*.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
# stop_fakes: the fake clusters started so far go away
stop_fakes() {
  for pid in "${WD_FAKE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  WD_FAKE_PIDS=()
}
# replace_file <target> <text file>: written beside it, then renamed over it, as editors do
replace_file() {
  cp "$2" "$1.new"
  mv "$1.new" "$1"
}
js_text() { printf '(document.querySelector(%s)?.textContent ?? "")' "$(jq -rn --arg s "$1" '$s | tojson')"; }

page_summary() {
  wd_screenshot "$out_dir/views-failed.png"
  wd_execute sync "return 'status: ' + document.querySelector('[data-testid=status-bar]')?.dataset.status +
    ' / dot: ' + document.querySelector('[data-testid=statusbar-context] .status-dot')?.getAttribute('aria-label') +
    ' / cluster: ' + $(js_text '[data-testid=statusbar-cluster]') +
    ' / namespaces: ' + $(js_text '[data-testid=namespace-sidebar]') +
    ' / explorer: ' + $(js_text '[data-testid=resource-explorer] [data-testid=panel-error]') +
    ' / alert: ' + $(js_text '[data-testid=alert-banner]')"
}
click() { wd_click "$1" || fail "could not click $1; page: $(page_summary)"; }
open_panel() {  # open_panel <menu item test id>
  click '[aria-label=select-terminal]'
  wait_for "the new-panel menu opens" "document.querySelector('[data-testid=$1]')" 50 >/dev/null
  click "[data-testid=$1]"
}

listed="document.querySelector('[data-testid=namespace-row-default]')"
connected="document.querySelector('[data-testid=status-bar]')?.dataset.status === 'connected'"
dot="(document.querySelector('[data-testid=statusbar-context] .status-dot')?.getAttribute('aria-label') ?? '')"
explorer_error=$(js_text '[data-testid=resource-explorer] [data-testid=panel-error]')
explorer_rows="document.querySelector('[data-testid=resource-explorer] [data-testid=explorer-row]')"

wd_isolated_home "$work"
unset KUBECONFIG
config=$HOME/.kube/config
mkdir -p "$HOME/.kube"

# --- 1: the kubeconfig moves to a second server
wd_start_fake "$fake" "$work/first.json" || fail "no fake API server"
first=$(wait_for_url "$work/first.json.url")
kubectl config view --raw --kubeconfig "$work/first.json" >"$work/first.yaml"
replace_file "$config" "$work/first.yaml"

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_window_size 1280 800
wait_for "the first cluster's namespaces list" "$listed && $connected"
open_panel panel-resource-explorer
wait_for "the explorer lists pods of the first cluster" "$explorer_rows"

stop_fakes
wd_start_fake "$fake" "$work/second.json" || fail "no second fake API server"
second=$(wait_for_url "$work/second.json.url")
[ "$first" != "$second" ] || fail "the second cluster took the first one's address"
kubectl config view --raw --kubeconfig "$work/second.json" >"$work/second.yaml"
click "[data-testid=resource-explorer] [aria-label=explorer-refresh]"
wait_for "the explorer names the gone address" "$explorer_error.includes('${first#https://}')"

replace_file "$config" "$work/second.yaml"
wait_for "the namespaces list again by themselves" "$listed && $connected" 150
wait_for "the status bar names the second server" \
  "$(js_text '[data-testid=statusbar-cluster]') === '$second' && $dot === 'Connected to ${second#https://}.'" 100
wait_for "the explorer loads from the second server by itself" "$explorer_rows && !$explorer_error" 100
wait_for "the namespaces have settled" "$listed" 100
wd_screenshot "$out_dir/views-moved-server.png"

# --- 3: the cluster stops mid-session
stop_fakes
sentence="Nothing accepts connections at ${second#https://}: the connection was refused."
namespace_cause=$(js_text '[data-testid=namespace-sidebar] [data-testid=sidebar-error-cause]')
wait_for "the periodic check finds the cluster gone and says why" "$dot === '$sentence'" 450
wait_for "the namespace pane gives the same cause beside its own text" \
  "$namespace_cause.includes('$sentence') && $namespace_cause.includes('Cluster is not reachable. Refresh to try again.')"
click "[data-testid=resource-explorer] [aria-label=explorer-refresh]"
wait_for "the explorer gives the same cause" "$explorer_error.startsWith('$sentence')"
wd_screenshot "$out_dir/views-stopped-server.png"

click "[data-testid=menu-file]"
click "[data-testid=open-settings]"
click "[data-testid=settings-section-kubeconfig]"
click "[data-testid=kc-row-fake] [data-testid=kc-test]"
wait_for "Settings > Test gives the same cause in the row" "$(js_text '[data-testid=kc-test-cause]') === '$sentence'"
wd_screenshot "$out_dir/views-stopped-test.png"
click "[data-testid=settings-dialog] [aria-label=Close]"
wait_for "the settings dialog closes" "!document.querySelector('[data-testid=settings-dialog]')"

alert=$(js_text '[data-testid=alert-banner]')
click "[data-testid=menu-help]"
click "[data-testid=help-check-updates]"
wait_for "the update check says why in one sentence" \
  "$alert.startsWith('Update check failed: ') && !$alert.includes('Checking') && !/client error|dns error|lookup address/.test($alert)" 300
echo "update check: $(wd_execute sync "return $alert")"
wd_screenshot "$out_dir/views-update-check.png"
click "[aria-label='Dismiss alert']"
click "[data-testid=menu-help]"
click "[data-testid=help-logs]"
wait_for "a logs folder that cannot be opened says why" \
  "/^Could not open the logs folder: Failed to open path [^:]+: \\S/.test($alert)" 100
echo "logs folder: $(wd_execute sync "return $alert")"
click "[aria-label='Dismiss alert']"

# --- 2: SSH-tunnel settings without a host
wd_start_fake "$fake" "$work/third.json" || fail "no third fake API server"
third=$(wait_for_url "$work/third.json.url")
relay_port=$(wd_free_port)
kubectl config view --raw --kubeconfig "$work/third.json" -o json |
  jq --arg proxy "socks5://127.0.0.1:$relay_port" '
    .clusters += [.clusters[0] | .name = "fake-bastion" | .cluster["proxy-url"] = $proxy]
    | .contexts += [.contexts[0] | .name = "via-bastion" | .context.cluster = "fake-bastion"]
    | ."current-context" = "fake"' >"$work/third-bastion.json"
replace_file "$config" "$work/third-bastion.json"
wait_for "the third cluster's namespaces list" "$listed && $connected && document.querySelector('[data-testid=context-row-via-bastion]')" 300

click "[data-testid=menu-file]"
click "[data-testid=open-settings]"
click "[data-testid=settings-section-kubeconfig]"
click "[data-testid=kc-row-via-bastion] [aria-label='Proxy settings']"
click "[data-testid=socks-use-ssh-tunnel]"
wait_for "the form shows what is missing and Save waits for it" \
  "$(js_text '[data-testid=context-proxy-editor]').includes('SSH Host is required.') && document.querySelector('[data-testid=settings-save]').disabled"
wd_execute sync "document.querySelector('[data-testid=socks-host]').scrollIntoView({block: 'center'}); return true" >/dev/null
wd_screenshot "$out_dir/views-ssh-form-refused.png"
click "[data-testid=settings-dialog] [aria-label=Close]"
wait_for "the settings dialog closes" "!document.querySelector('[data-testid=settings-dialog]')"

key=$(wd_execute sync "return document.querySelector('[data-testid=context-row-via-bastion]').dataset.contextKey" | jq -r .)
settings=$(wd_invoke settings_get | jq -c --arg path "${key#via-bastion|native|}" '.v | .kubernetesSavableContextsSetting = [{
  contextName: "via-bastion", source: {type: "native", path: $path},
  kubernetesContextSocksProxySettings: {useSshTunnel: true, socksProxyUrl: "", socksProxyUsername: ""}}]')
check "an SSH tunnel without a host is stored as an older version stored it" '{"ok":true,"v":null}' \
  "$(wd_invoke settings_set "{settings: $settings}")"
wd_reload || fail "the page did not load again"
wait_for "the page is back" "$listed && $connected" 300
open_panel panel-resource-explorer
wait_for "the explorer lists pods" "$explorer_rows"
click "[data-testid=context-row-via-bastion]"
banner=$(js_text '[data-testid=alert-banner]')
wait_for "the failed set-up is named in the banner" "$banner.startsWith('Proxy setup error: ')" 300
cause=$(wd_execute sync "return $banner" | jq -r .)
echo "cause: $cause"
js_cause=$(jq -rn --arg c "$cause" '$c | tojson')
wait_for "the status dot gives the same cause" "$dot === $js_cause" 300
wait_for "the namespace pane gives the same cause" "$namespace_cause.includes($js_cause)" 300
click "[data-testid=resource-explorer] [aria-label=explorer-refresh]"
wait_for "the explorer gives the same cause" "$explorer_error.startsWith($js_cause)" 300
for text in "$(wd_execute sync "return $dot")" "$(wd_execute sync "return $namespace_cause")" "$(wd_execute sync "return $explorer_error")"; do
  case $text in *"127.0.0.1:$relay_port"*) fail "a view names the relay's address as the cluster's: $text" ;; esac
done
wd_screenshot "$out_dir/views-proxy-setup-failed.png"

# --- 4: the active kubeconfig breaks
printf 'apiVersion: v1\nclusters:\n- name: fake\n  cluster: [unclosed\n' >"$work/broken.yaml"
replace_file "$config" "$work/broken.yaml"
entry=$(js_text '[data-testid=unreadable-kubeconfig]')
pointer="Its entry in the contexts list shows why and opens it in the editor."
wait_for "the file's entry says where it breaks, with the way into the editor" \
  "$entry.includes('line') && $entry.includes('column') && document.querySelector('[data-testid=unreadable-kubeconfig-open]')" 300
for view in alert-banner context-sidebar namespace-sidebar; do
  text=$(js_text "[data-testid=$view]")
  [ "$view" = alert-banner ] || text=$(js_text "[data-testid=$view] [data-testid=sidebar-error-cause]")
  wait_for "$view points at the entry" "$text.includes('$pointer') && !$text.includes('column')" 100
done
wd_screenshot "$out_dir/views-broken-kubeconfig.png"
wd_window_size 900 600
wait_for "the window is 900x600" "window.innerWidth < 950"
wd_screenshot "$out_dir/views-broken-kubeconfig-900.png"
echo "all view checks passed"
