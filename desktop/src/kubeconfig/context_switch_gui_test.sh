#!/usr/bin/env bash
# End-to-end context switch through the real window: two standalone fake API servers (two
# clusters), each with its own kubeconfig file; the page's bridge begins a transaction and
# activates the other file's context; then its namespaces list, kubectl with the snapshot
# kubeconfig reaches the new cluster, and the settings remember the context. Run it under
#   xvfb-run -a dbus-run-session -- context_switch_gui_test.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
fake_pids=()
test_cleanup() {
  for pid in "${fake_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}

# start_fake <kubeconfig> <url file>: the server writes its URL as its first line
start_fake() {
  "$fake" --port 0 --kubeconfig "$1" >"$2" 2>"$2.log" &
  fake_pids+=($!)
}

wd_isolated_home "$work"
mkdir -p "$HOME/.kube"
first=$HOME/.kube/config
second=$work/second.kubeconfig
start_fake "$first" "$work/first.url"
start_fake "$second" "$work/second.url"
first_url=$(wait_for_url "$work/first.url") || fail "the first fake API server did not start"
second_url=$(wait_for_url "$work/second.url") || fail "the second fake API server did not start"
export KUBECONFIG=$first

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || true

check "the session loads the first file" true "$(wd_invoke kubernetes_wrapper_init | jq '.ok')"

# Larger than any id the page has taken since it loaded (milliseconds times 1000 plus a count).
id=$(( $(date +%s%3N) * 1000 + 900000 ))
check "begin_context_transaction" '{"ok":true,"v":null}' "$(wd_invoke begin_context_transaction "{transactionId: $id}")"
activated=$(wd_invoke set_active_discovered_context "{source: {type: 'native', path: '$second'}, contextName: 'fake',
  transactionId: $id, proxyPlan: {mode: 'none'}}")
check "the switch answers the other file" "$second" "$(jq -r '.v.kubeconfigPath' <<<"$activated")"
check "with the proxy report" '{"kind":"none","message":null,"status":"settled"}' "$(jq -c '.v.proxySetup' <<<"$activated")"

check "the namespaces of the new cluster list" '["default","kube-system","team-a"]' \
  "$(wd_invoke kubernetes_wrapper_get_namespace_names | jq -c '.v')"

snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
second_host=${second_url#https://}
kubectl --kubeconfig "$snapshot" get namespaces -v=6 >"$work/kubectl.out" 2>&1 || fail "kubectl: $(cat "$work/kubectl.out")"
grep -q "GET https://$second_host/api/v1/namespaces" "$work/kubectl.out" || fail "kubectl did not reach $second_url: $(cat "$work/kubectl.out")"
echo "ok: kubectl with the snapshot reaches the new cluster"

settings=$(wd_invoke settings_get | jq -c '.v.lastActiveContext | {contextName, path: .source.path}')
check "the settings hold the new last active context" "{\"contextName\":\"fake\",\"path\":\"$second\"}" "$settings"
check "the first file was not written" "https://${first_url#https://}" \
  "$(kubectl --kubeconfig "$first" config view -o jsonpath='{.clusters[0].cluster.server}')"
echo "all context switch checks passed"
