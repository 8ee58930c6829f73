#!/usr/bin/env bash
# The workbench against kubeconfigs that change under it, in the real window, with no Refresh
# pressed anywhere:
#  1. the fake cluster restarts with a new CA on the same address and its new kubeconfig is
#     written over ~/.kube/config: the namespace list (failing on the old certificate) comes
#     back by itself, and kubectl through the snapshot trusts the new CA;
#  2. the file is broken: the load alert names line and column and the stale namespaces go;
#     the first valid version loads by itself;
#  3. the app starts on a broken file: the context list names it with its error, it opens in
#     the kubeconfig editor, whose validation marks it, and saving the fixed text brings the
#     session up;
#  4. KUBECONFIG=a:b where only b sets the current context: the app starts connected to it,
#     and kubectl through the snapshot agrees;
#  5. the user's exec plugin command changes on disk: the new command is asked for before it
#     runs, and once trusted the session's client (and kubectl through the snapshot) runs it.
# The time from each change on disk to the recovered state is printed (not asserted). Run it
#   xvfb-run -a dbus-run-session -- kubeconfig_recovery_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots go to <output dir>/kubeconfig-recovery-*.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
fake_pid=""
test_cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
}

# start_fake <port> <kubeconfig>: a fresh fake cluster (a CA of its own) on that port (0: any)
start_fake() {
  "$fake" --port "$1" --kubeconfig "$2" >"$2.url" 2>"$2.log" &
  fake_pid=$!
  for _ in $(seq 200); do [ -s "$2" ] && [ -s "$2.url" ] && return 0; sleep 0.05; done
  fail "the fake API server did not start: $(cat "$2.log")"
}
stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  fake_pid=""
}
# replace_file <target> <text file>: written beside it, then renamed over it, as editors do
replace_file() {
  cp "$2" "$1.new"
  mv "$1.new" "$1"
}
now_ms() { date +%s%3N; }

page_summary() {
  wd_screenshot "$out_dir/kubeconfig-recovery-failed.png"
  wd_execute sync "return 'alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none') +
    '; namespaces: ' + (document.querySelector('[data-testid=namespace-sidebar]')?.textContent ?? 'none')"
}
click() {
  wd_click "$1" || fail "could not click $1"
}
start_app() {
  wd_start_driver || fail "no WebDriver"
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
}
stop_app() {
  local keep_pid=$fake_pid
  fake_pid=""
  wd_end_session
  wd_cleanup
  fake_pid=$keep_pid
}

listed="document.querySelector('[data-testid=namespace-row-default]')"
namespace_error="document.querySelector('[data-testid=namespace-sidebar] [data-testid=sidebar-error]')"
connected="document.querySelector('[data-testid=status-bar]')?.dataset.status === 'connected'"
alert_text="(document.querySelector('[data-testid=alert-banner]')?.textContent ?? '')"
broken_entry="(document.querySelector('[data-testid=unreadable-kubeconfig]')?.textContent ?? '')"

# kubectl_agrees <server url>: kubectl with the app's snapshot kubeconfig reaches that server
kubectl_agrees() {
  local snapshot
  snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
  kubectl --kubeconfig "$snapshot" get namespaces -v=6 >"$work/kubectl.out" 2>&1 || fail "kubectl: $(cat "$work/kubectl.out")"
  grep -q "GET ${1}/api/v1/namespaces" "$work/kubectl.out" || fail "kubectl did not reach $1: $(cat "$work/kubectl.out")"
  echo "ok: kubectl through the snapshot reaches $1"
}

# --- 1 and 2: one running app, its file changed and broken under it
wd_isolated_home "$work/one"
unset KUBECONFIG
config=$HOME/.kube/config
mkdir -p "$HOME/.kube"
start_fake 0 "$work/first.json"
url=$(head -n 1 "$work/first.json.url")
port=${url##*:}
kubectl config view --raw --kubeconfig "$work/first.json" >"$work/first.yaml"
replace_file "$config" "$work/first.yaml"

start_app
wait_for "the first cluster's namespaces list" "$listed && $connected"

stop_fake
start_fake "$port" "$work/second.json"
check "the new cluster has the same address" "$url" "$(head -n 1 "$work/second.json.url")"
kubectl config view --raw --kubeconfig "$work/second.json" >"$work/second.yaml"
cmp -s "$work/first.yaml" "$work/second.yaml" && fail "the restarted cluster kept its certificate"
click "[aria-label=namespace-refresh]"
wait_for "the old certificate fails the namespace list, with its cause" "$namespace_error && !$listed"
wd_window_size 1280 800
wd_screenshot "$out_dir/kubeconfig-recovery-old-certificate.png"

start=$(now_ms)
replace_file "$config" "$work/second.yaml"
wait_for "the new kubeconfig is taken without Refresh" "$listed && !$namespace_error && $connected" 200
echo "measured: recovered from the new certificate in $(( $(now_ms) - start )) ms"
kubectl_agrees "$url"

start=$(now_ms)
printf 'apiVersion: v1\nclusters:\n- name: fake\n  cluster: [unclosed\n' >"$work/broken.yaml"
replace_file "$config" "$work/broken.yaml"
wait_for "a broken file shows where it breaks in its entry, and the load alert points there" \
  "$alert_text.includes('Could not load kubeconfig') && $broken_entry.includes('line') && $broken_entry.includes('column') && !$listed" 200
echo "measured: the broken file was shown in $(( $(now_ms) - start )) ms"
wd_screenshot "$out_dir/kubeconfig-recovery-broken.png"

start=$(now_ms)
replace_file "$config" "$work/second.yaml"
wait_for "the first valid version loads by itself" "$listed && $connected && !$alert_text.includes('Could not load kubeconfig')" 200
echo "measured: recovered from the broken file in $(( $(now_ms) - start )) ms"
kubectl_agrees "$url"
stop_app

# --- 3: the app starts on a broken file and the editor mends it
wd_isolated_home "$work/three"
config=$HOME/.kube/config
mkdir -p "$HOME/.kube"
replace_file "$config" "$work/broken.yaml"
start_app
wait_for "the broken file is listed with its error" \
  "document.querySelector('[data-testid=unreadable-kubeconfig]')?.textContent.includes('line') && $alert_text.includes('Could not load kubeconfig')"
click "[data-testid=unreadable-kubeconfig-open]"
editor_area="[data-testid=kubeconfig-editor-view] textarea"
wait_for "it opens in the kubeconfig editor, which marks where it breaks" \
  "document.querySelector('$editor_area') && Number(document.querySelector('[data-testid=editor-marker-errors]')?.textContent ?? 0) > 0"
wd_screenshot "$out_dir/kubeconfig-recovery-editor.png"
js=$(jq -rn --rawfile t "$work/second.yaml" --arg css "$editor_area" '"const area = document.querySelector(\($css | tojson));
  area.focus(); const data = new DataTransfer(); data.setData(\"text/plain\", \($t | tojson));
  area.dispatchEvent(new ClipboardEvent(\"paste\", {clipboardData: data, bubbles: true, cancelable: true})); return true;"')
wd_type "$editor_area" $'\uE009a\uE000' || fail "could not select the editor's text"
wd_execute sync "$js" >/dev/null
wait_for "the fixed text may be saved" \
  "!document.querySelector('[data-testid=kubeconfig-editor-apply]').disabled && document.querySelector('[data-testid=editor-marker-clean]')"
start=$(now_ms)
click "[data-testid=kubeconfig-editor-apply]"
wait_for "saving the fixed file brings the session up" "$listed && $connected && !$alert_text.includes('Could not load kubeconfig')" 200
echo "measured: the session was up $(( $(now_ms) - start )) ms after Save"
kubectl_agrees "$url"
stop_app

# --- 4: KUBECONFIG=a:b, only b sets the current context
wd_isolated_home "$work/four"
cat >"$work/a.yaml" <<'EOF'
apiVersion: v1
kind: Config
clusters:
- name: elsewhere
  cluster: {server: "https://127.0.0.1:9"}
users:
- name: nobody
  user: {token: none}
contexts:
- name: elsewhere
  context: {cluster: elsewhere, user: nobody}
EOF
cp "$work/second.yaml" "$work/b.yaml"
context=$(kubectl config current-context --kubeconfig "$work/b.yaml")
export KUBECONFIG=$work/a.yaml:$work/b.yaml
check "kubectl's own merge uses b's context" "$context" "$(kubectl config current-context)"
start_app
wait_for "the app starts connected to b's current context" \
  "$listed && $connected && document.querySelector('[data-testid=statusbar-context]')?.textContent.includes('$context')"
check "the session loaded b" "\"$context\"" "$(wd_invoke kubernetes_wrapper_get_current_context_name | jq -c '.v')"
kubectl_agrees "$url"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
check "the snapshot's current context is kubectl's" "$context" "$(kubectl config current-context --kubeconfig "$snapshot")"
stop_app
unset KUBECONFIG

# --- 5: the exec plugin's command changes on disk: asked for again, then the new one runs
wd_isolated_home "$work/five"
config=$HOME/.kube/config
mkdir -p "$HOME/.kube"
token=$(jq -r '.users[] | select(.name == "fake") | .user.token' "$work/second.json")
for name in plugin-a plugin-b; do
  printf '#!/bin/sh\necho %s >> "%s"\nprintf %%s %s\n' "$name" "$work/plugin-runs" \
    "'{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"$token\"}}'" \
    >"$work/$name"
  chmod +x "$work/$name"
done
# exec_config <plugin>: the fake cluster's kubeconfig whose user runs that plugin
exec_config() {
  jq --arg cmd "$work/$1" '.users |= map(if .name == "fake" then {name, user: {exec: {apiVersion: "client.authentication.k8s.io/v1beta1", command: $cmd}}} else . end)' \
    "$work/second.json" >"$work/exec.json"
  replace_file "$config" "$work/exec.json"
}
exec_config plugin-a
trust_dialog="document.querySelector('[data-testid=exec-credential-trust-dialog]')"
start_app
wait_for "the plugin is asked for before it runs" "$trust_dialog?.textContent.includes('plugin-a')"
[ ! -s "$work/plugin-runs" ] || fail "a plugin ran before it was trusted: $(cat "$work/plugin-runs")"
click "[data-testid=exec-credential-trust]"
wait_for "the trusted plugin's session lists" "$listed && $connected && !$trust_dialog"
check "plugin-a gave the credential" plugin-a "$(tail -n 1 "$work/plugin-runs")"

exec_config plugin-b
wait_for "the changed command is asked for again, without Refresh" "$trust_dialog?.textContent.includes('plugin-b')" 200
check "plugin-b has not run yet" plugin-a "$(tail -n 1 "$work/plugin-runs")"
click "[data-testid=exec-credential-trust]"
wait_for "the session is up again" "$listed && $connected && !$trust_dialog"
click "[aria-label=namespace-refresh]"
wait_for "the namespaces list again" "$listed && !$namespace_error"
check "the client now runs plugin-b" plugin-b "$(tail -n 1 "$work/plugin-runs")"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
check "kubectl through the snapshot runs plugin-b too" "$work/plugin-b" \
  "$(kubectl config view --kubeconfig "$snapshot" -o jsonpath='{.users[?(@.name=="fake")].user.exec.command}')"
echo "all kubeconfig recovery checks passed"
