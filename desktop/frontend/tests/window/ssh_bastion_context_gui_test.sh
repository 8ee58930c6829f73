#!/usr/bin/env bash
# A context behind an SSH bastion, picked in the real window's context sidebar. The bastion is
# an OpenSSH server on loopback (its own host key and authorized_keys) in front of the
# standalone fake API server; the context's saved proxy settings name it, with a login key.
# The first click shows the host-key dialog (nothing logged in to the bastion yet); Trust sets
# the tunnel up, the namespaces list through it, and kubectl with the snapshot kubeconfig goes
# the same way. Coming back to the context later needs no dialog. Run it (as root, the bastion
# then serves a dedicated local account) under
#   xvfb-run -a dbus-run-session -- ssh_bastion_context_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshot: <output dir>/ssh-bastion-host-key-dialog.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=page_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/page_checks.sh"
# shellcheck source=../../../testing/test_sshd.sh
source "$testing_dir/test_sshd.sh"

wd_begin
# The bastion's account reads authorized_keys in here.
chmod 755 "$work"
pids=()
test_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}

logins() { grep -c "Accepted publickey" "$work/sshd.log" || true; }

# The bastion.
test_sshd_bastion "$work" || fail "sshd did not start"
pids+=("$TEST_SSHD_PID")
ssh_user=$TEST_SSHD_USER
ssh_port=$TEST_SSHD_PORT
expected_fp=$(ssh-keygen -l -E sha256 -f "$work/host_key.pub" | awk '{print $2}')

# One kubeconfig with two contexts on the same cluster: "fake" straight to it, "via-bastion"
# through a SOCKS5 proxy-url on a free local port, which the tunnel's relay is to serve.
wd_isolated_home "$work"
# Services that the session bus starts (the keyring, read for the bastion's password) get the
# isolated home too.
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR ||
  fail "the session bus did not take the isolated home"
mkdir -p "$HOME/.kube"
config=$HOME/.kube/config
"$fake" --port 0 --kubeconfig "$config.raw" >"$work/fake.url" 2>"$work/fake.log" &
pids+=($!)
wait_for_url "$work/fake.url" >/dev/null || fail "the fake API server did not start: $(cat "$work/fake.log")"
for _ in $(seq 50); do [ -s "$config.raw" ] && break; sleep 0.1; done
relay_port=$(wd_free_port)
jq --arg proxy "socks5://127.0.0.1:$relay_port" '
  .clusters += [.clusters[0] | .name = "fake-bastion" | .cluster["proxy-url"] = $proxy]
  | .contexts += [.contexts[0] | .name = "via-bastion" | .context.cluster = "fake-bastion"]
  | ."current-context" = .contexts[0].name' "$config.raw" >"$config"
chmod 600 "$config"
check "the plain context is current" fake "$(kubectl --kubeconfig "$config" config current-context)"
export KUBECONFIG=$config

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wait_for "the sidebar lists both contexts, the plain one active" \
  "document.querySelector('[data-testid=context-row-via-bastion]') && document.querySelector('[data-testid=context-row-fake]')?.getAttribute('aria-current') === 'true'"

# The bastion context's proxy settings, saved as the settings dialog saves them; the page
# reads them on its next load.
key=$(wd_execute sync "return document.querySelector('[data-testid=context-row-via-bastion]').dataset.contextKey" | jq -r .)
source_path=${key#via-bastion|native|}
settings=$(wd_invoke settings_get | jq -c --arg path "$source_path" --arg user "$ssh_user" --arg key "$work/login" \
  --argjson port "$ssh_port" '.v | .kubernetesSavableContextsSetting = [{
    contextName: "via-bastion", source: {type: "native", path: $path},
    kubernetesContextSocksProxySettings: {useSshTunnel: true, socksProxyUrl: "127.0.0.1", socksProxyPort: $port,
      socksProxyUsername: $user, socksProxyPrivateKeyPath: $key, useProxyDns: true}}]')
check "the settings take the bastion" '{"ok":true,"v":null}' "$(wd_invoke settings_set "{settings: $settings}")"
wd_reload || fail "the page did not load again"
wait_for "the plain context's namespaces list" "document.querySelector('[data-testid=namespace-row-team-a]')"

click "[data-testid=context-row-via-bastion]"
dialog="document.querySelector('[data-testid=ssh-host-key-trust-dialog]')"
wait_for "the first use of the bastion asks to trust its host key" "$dialog" 450
check "the dialog is the first-use one" true \
  "$(wd_execute sync "const d = $dialog; return d.textContent.includes('Trust SSH bastion identity?') && d.textContent.includes('127.0.0.1:$ssh_port') && document.querySelector('[data-testid=ssh-host-key-trust]').textContent === 'Trust and connect'")"
check "it shows the fingerprint that ssh-keygen computes" true \
  "$(wd_execute sync "return $dialog.textContent.includes('$expected_fp')")"
check "nobody logged in to the bastion for the inspection" 0 "$(logins)"
sleep 0.3
wd_screenshot "$out_dir/ssh-bastion-host-key-dialog.png"
echo "ok: screenshot in $out_dir/ssh-bastion-host-key-dialog.png"

click "[data-testid=ssh-host-key-trust]"
wait_for "Trust closes the dialog and the tunnel is set up" \
  "!$dialog && document.querySelector('[data-testid=alert-banner]')?.textContent.includes('SOCKS proxy set up successfully')" 450
wait_for "the bastion context is active and connected, its namespaces listed" \
  "document.querySelector('[data-testid=context-row-via-bastion]')?.getAttribute('aria-current') === 'true' && document.querySelector('[data-testid=statusbar-context]')?.textContent === 'via-bastion' && document.querySelector('[data-testid=connection-connected]') && document.querySelector('[data-testid=namespace-row-team-a]')"
check "the back end lists the namespaces through the tunnel" '["default","kube-system","team-a"]' \
  "$(wd_invoke kubernetes_wrapper_get_namespace_names | jq -c '.v')"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
relay_url=$(kubectl --kubeconfig "$snapshot" config view --raw --minify -o jsonpath='{.clusters[0].cluster.proxy-url}')
[[ "$relay_url" =~ ^socks5://quelmar:[0-9a-f]{64}@127\.0\.0\.1:[0-9]+$ ]] || fail "the snapshot's proxy-url: $relay_url"
echo "ok: the snapshot points the bastion context at the relay"
kubectl --kubeconfig "$snapshot" get namespaces -o name >"$work/kubectl.out" 2>&1 || fail "kubectl: $(cat "$work/kubectl.out")"
check "kubectl with the snapshot lists the namespaces" "namespace/default namespace/kube-system namespace/team-a" \
  "$(tr '\n' ' ' <"$work/kubectl.out" | sed 's/ $//')"
[ "$(logins)" -ge 1 ] || fail "sshd saw no login: $(cat "$work/sshd.log")"
echo "ok: the tunnel logged in to the bastion with the key"
first_logins=$(logins)

# Away and back: the key is trusted now, so the tunnel comes up again without a dialog.
wd_execute sync "window.__sawHostKeyDialog = false; new MutationObserver(() => { if ($dialog) window.__sawHostKeyDialog = true; }).observe(document.body, {subtree: true, childList: true}); return true" >/dev/null
click "[data-testid=context-row-fake]"
wait_for "the plain context is active again" \
  "document.querySelector('[data-testid=context-row-fake]')?.getAttribute('aria-current') === 'true' && document.querySelector('[data-testid=statusbar-context]')?.textContent === 'fake' && document.querySelector('[data-testid=connection-connected]')"
click "[data-testid=context-row-via-bastion]"
wait_for "the bastion context connects again" \
  "document.querySelector('[data-testid=statusbar-context]')?.textContent === 'via-bastion' && document.querySelector('[data-testid=connection-connected]') && document.querySelector('[data-testid=namespace-row-team-a]')" 450
for _ in $(seq 100); do [ "$(logins)" -gt "$first_logins" ] && break; sleep 0.1; done
[ "$(logins)" -gt "$first_logins" ] || fail "the second use did not log in to the bastion: $(cat "$work/sshd.log")"
echo "ok: the second use went through the bastion again"
check "the second use showed no host-key dialog" false "$(wd_execute sync "return window.__sawHostKeyDialog")"
echo "all SSH bastion context checks passed"
