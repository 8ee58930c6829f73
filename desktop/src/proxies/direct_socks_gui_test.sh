#!/usr/bin/env bash
# End-to-end "directSocks" activation through the real window: the context's kubeconfig names
# the user's own SOCKS5 proxy (microsocks with a user name and password) as its proxy-url, in
# front of the standalone fake API server. The page's bridge activates it with a "directSocks"
# plan; the namespaces list through the proxy, and kubectl with the snapshot kubeconfig goes
# the same way. Run it under
#   xvfb-run -a dbus-run-session -- direct_socks_gui_test.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
pids=()
test_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}


wd_isolated_home "$work"
mkdir -p "$HOME/.kube"
config=$work/proxied.kubeconfig
"$fake" --port 0 --kubeconfig "$config" >"$work/fake.url" 2>"$work/fake.log" &
pids+=($!)
wait_for_url "$work/fake.url" >/dev/null || fail "the fake API server did not start"

socks_port=$(wd_free_port)
microsocks -i 127.0.0.1 -p "$socks_port" -u relayuser -P 'relay pass' >"$work/socks.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$socks_port") 2>/dev/null && break; sleep 0.1; done

cluster=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.clusters[0].name}')
context=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.contexts[0].name}')
kubectl --kubeconfig "$config" config set "clusters.$cluster.proxy-url" \
  "socks5://relayuser:relay%20pass@127.0.0.1:$socks_port" >/dev/null
export KUBECONFIG=$HOME/.kube/config

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || true

id=$(( $(date +%s%3N) * 1000 + 900000 ))
check "begin_context_transaction" '{"ok":true,"v":null}' "$(wd_invoke begin_context_transaction "{transactionId: $id}")"
activated=$(wd_invoke set_active_discovered_context "{source: {type: 'native', path: '$config'}, contextName: '$context',
  transactionId: $id, proxyPlan: {mode: 'directSocks'}}")
check "the activation answers the proxied file" "$config" "$(jq -r '.v.kubeconfigPath' <<<"$activated")"
check "with the directSocks report" '{"kind":"directSocks","message":null,"status":"settled"}' \
  "$(jq -c '.v.proxySetup' <<<"$activated")"

check "the namespaces list through the user's SOCKS proxy" '["default","kube-system","team-a"]' \
  "$(wd_invoke kubernetes_wrapper_get_namespace_names | jq -c '.v')"
after_app=$(grep -c . "$work/socks.log" || true)
# Only the application has talked to the cluster so far (the page's own start-up requests
# included, which may leave a pooled connection that the call above reuses).
[ "$after_app" -gt 0 ] || fail "the application did not go through the SOCKS proxy: $(cat "$work/socks.log")"
echo "ok: the application's request went through microsocks"

snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
check "the snapshot keeps the user's proxy-url" "socks5://relayuser:relay%20pass@127.0.0.1:$socks_port" \
  "$(kubectl --kubeconfig "$snapshot" config view --raw -o jsonpath='{.clusters[0].cluster.proxy-url}')"
kubectl --kubeconfig "$snapshot" get namespaces -o name >"$work/kubectl.out" 2>&1 || fail "kubectl: $(cat "$work/kubectl.out")"
check "kubectl with the snapshot lists the namespaces" "namespace/default namespace/kube-system namespace/team-a" \
  "$(tr '\n' ' ' <"$work/kubectl.out" | sed 's/ $//')"
after_kubectl=$(grep -c . "$work/socks.log" || true)
[ "$after_kubectl" -gt "$after_app" ] || fail "kubectl did not go through the SOCKS proxy"
echo "ok: kubectl went through microsocks"

echo "all directSocks checks passed"
