#!/usr/bin/env bash
# End-to-end "sshSocks" set-up through the real window: an OpenSSH server on loopback (its own
# host key and authorized_keys, started here) is the bastion in front of the standalone fake
# API server. The page's bridge inspects the bastion's key (first use), approves it, and
# configures the context with an "sshSocks" plan; the namespaces then list through the relay,
# and kubectl with the snapshot kubeconfig goes the same way. A rotated host key is refused
# afterwards. Run it as root (the bastion serves a dedicated local account) under
#   xvfb-run -a dbus-run-session -- ssh_socks_gui_test.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
chmod 755 "$work"
pids=()
sshd_pid=
test_cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}


# shellcheck source=../../testing/test_sshd.sh
source "$testing_dir/test_sshd.sh"
ssh_user=$(test_sshd_user)
ssh_port=$(wd_free_port)
ssh-keygen -q -t ed25519 -N '' -C login -f "$work/login"
cp "$work/login.pub" "$work/authorized_keys"
start_sshd() {
  ssh-keygen -q -t ed25519 -N '' -C host -f "$work/host_$1"
  test_sshd_start "$work" "$ssh_port" "$work/host_$1" || fail "sshd did not start"
  sshd_pid=$TEST_SSHD_PID
}
start_sshd 1

wd_isolated_home "$work/home"
mkdir -p "$HOME/.kube"
config=$work/bastion.kubeconfig
"$fake" --port 0 --kubeconfig "$config" >"$work/fake.url" 2>"$work/fake.log" &
pids+=($!)
wait_for_url "$work/fake.url" >/dev/null || fail "the fake API server did not start"
cluster=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.clusters[0].name}')
context=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.contexts[0].name}')
# The context names a SOCKS5 proxy-url; the tunnel's relay takes its place.
kubectl --kubeconfig "$config" config set "clusters.$cluster.proxy-url" "socks5://127.0.0.1:1" >/dev/null
export KUBECONFIG=$HOME/.kube/config

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || true

expected_fp=$(ssh-keygen -l -E sha256 -f "$work/host_1.pub" | awk '{print $2}')
preflight=$(wd_invoke inspect_ssh_host_key "{sshHost: '127.0.0.1', sshPort: $ssh_port}")
check "a first-seen key asks for confirmation" '{"requiresConfirmation":true,"reason":"firstUse","previousFingerprint":null}' \
  "$(jq -c '{requiresConfirmation: .v.requiresConfirmation, reason: .v.hostKey.reason, previousFingerprint: .v.hostKey.previousFingerprint}' <<<"$preflight")"
check "the fingerprint is ssh-keygen's" "$expected_fp" "$(jq -r '.v.hostKey.fingerprint' <<<"$preflight")"
check "trust_ssh_host_key" '{"ok":true,"v":null}' \
  "$(wd_invoke trust_ssh_host_key "{sshHost: '127.0.0.1', sshPort: $ssh_port, fingerprint: '$expected_fp', previousFingerprint: null}")"

plan="{mode: 'sshSocks', localPort: 0, sshHost: '127.0.0.1', sshPort: $ssh_port, sshUsername: '$ssh_user',
  sshPrivateKeyPath: '$work/login', enableWslListener: false, useProxyDns: true}"
id=$(( $(date +%s%3N) * 1000 + 700000 ))
check "begin_context_transaction" '{"ok":true,"v":null}' "$(wd_invoke begin_context_transaction "{transactionId: $id}")"
activated=$(wd_invoke set_active_discovered_context "{source: {type: 'native', path: '$config'}, contextName: '$context',
  transactionId: $id, proxyPlan: {mode: 'deferred'}}")
check "the activation is deferred for the tunnel" '"deferred"' "$(jq -c '.v.proxySetup.status' <<<"$activated")"
id=$((id + 1))
check "begin_context_transaction for the set-up" '{"ok":true,"v":null}' \
  "$(wd_invoke begin_context_transaction "{transactionId: $id}")"
configured=$(wd_invoke configure_context_proxy "{contextName: '$context', transactionId: $id, proxyPlan: $plan}")
check "the tunnel settles" '{"kind":"socks","message":null,"status":"settled"}' "$(jq -c '.v' <<<"$configured")"

check "the namespaces list through the SSH relay" '["default","kube-system","team-a"]' \
  "$(wd_invoke kubernetes_wrapper_get_namespace_names | jq -c '.v')"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
relay_url=$(kubectl --kubeconfig "$snapshot" config view --raw -o jsonpath='{.clusters[0].cluster.proxy-url}')
[[ "$relay_url" =~ ^socks5://quelmar:[0-9a-f]{64}@127\.0\.0\.1:[0-9]+$ ]] || fail "the snapshot's proxy-url: $relay_url"
echo "ok: the snapshot points at the relay"
kubectl --kubeconfig "$snapshot" get namespaces -o name >"$work/kubectl.out" 2>&1 || fail "kubectl: $(cat "$work/kubectl.out")"
check "kubectl with the snapshot lists the namespaces" "namespace/default namespace/kube-system namespace/team-a" \
  "$(tr '\n' ' ' <"$work/kubectl.out" | sed 's/ $//')"
grep -q "direct-tcpip\|Accepted publickey" "$work/sshd.log" || fail "sshd saw no login: $(cat "$work/sshd.log")"
echo "ok: kubectl went through the bastion"

# The bastion's key rotates: the next set-up is refused with the man-in-the-middle text.
kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true
start_sshd 2
id=$((id + 1))
wd_invoke begin_context_transaction "{transactionId: $id}" >/dev/null
refused=$(wd_invoke configure_context_proxy "{contextName: '$context', transactionId: $id, proxyPlan: $plan}")
check "a rotated key is refused" '"error"' "$(jq -c '.v.status' <<<"$refused")"
jq -r '.v.message' <<<"$refused" | grep -q "has changed. This may indicate a man-in-the-middle attack" ||
  fail "the refusal: $refused"
echo "ok: the rotated key was refused"

echo "all sshSocks checks passed"
