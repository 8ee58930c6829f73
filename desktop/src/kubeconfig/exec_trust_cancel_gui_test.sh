#!/usr/bin/env bash
# Cancel in the exec-plugin trust dialog, in the real window, against the standalone fake API
# server: the user is on a healthy context, clicks a context of the same file whose user runs an
# exec credential plugin that is not trusted, and presses Cancel. The status bar, the context
# list and the namespace list are as they were before the click as soon as the dialog has gone
# (the page's own clock tells how soon), the plugin never ran, and the periodic connection
# check still runs: once the cluster stops, the status bar says so on its own. Run it under
#   xvfb-run -a dbus-run-session -- exec_trust_cancel_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots go to <output dir>/exec-trust-cancel-*.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin

wd_isolated_home "$work"
wd_start_fake "$fake" "$work/fake.json" || fail "no fake API server"
mkdir -p "$HOME/.kube"
config=$HOME/.kube/config
plugin=$work/token-plugin.sh
token=$(jq -r '.users[0].user.token' "$work/fake.json")
cat >"$plugin" <<EOF
#!/bin/sh
: > '$work/plugin-ran'
printf '%s\n' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"$token"}}'
EOF
chmod 700 "$plugin"
jq --arg plugin "$plugin" '
  .contexts += [{name: "cloud", context: {cluster: .contexts[0].context.cluster, user: "cloud-user"}}]
  | .users += [{name: "cloud-user", user: {exec: {apiVersion: "client.authentication.k8s.io/v1", command: $plugin,
      interactiveMode: "Never"}}}]' "$work/fake.json" >"$config"
chmod 600 "$config"
context=$(jq -r '."current-context"' "$config")
unset KUBECONFIG

page_summary() {
  wd_screenshot "$out_dir/exec-trust-cancel-failed.png"
  wd_execute sync "return 'status: ' + document.querySelector('[data-testid=status-bar]')?.dataset.status +
    '; context: ' + (document.querySelector('[data-testid=statusbar-context]')?.textContent ?? 'none') +
    '; namespaces: ' + (document.querySelector('[data-testid=namespace-sidebar]')?.textContent ?? 'none') +
    '; alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none') +
    '; seen: ' + JSON.stringify(window.__cancel ?? null)"
}
click() {
  wd_click "$1" || fail "could not click $1"
}

# What the views show of the session, as one text the page compares.
shown_js="JSON.stringify({
  status: document.querySelector('[data-testid=status-bar]')?.dataset.status,
  context: document.querySelector('[data-testid=statusbar-context]')?.textContent,
  active: document.querySelector('[data-context-key][aria-current=true]')?.dataset.contextKey,
  namespaces: [...document.querySelectorAll('[data-testid^=namespace-row-]')].map((r) => r.textContent),
  current: document.querySelector('[data-testid^=namespace-row-][aria-current=true]')?.textContent,
  spinner: !!document.querySelector('[data-testid=namespace-sidebar] [role=progressbar]'),
})"

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_window_size 1280 800
wait_for "the healthy context is connected with its namespaces" \
  "document.querySelector('[data-testid=status-bar]')?.dataset.status === 'connected' &&
   document.querySelector('[data-testid=namespace-row-default]') &&
   document.querySelector('[data-testid=context-row-$context]')?.getAttribute('aria-current') === 'true' &&
   document.querySelector('[data-context-key^=\"cloud|\"]')"
# Start-up may still re-check the connection or reload the list: the views must have shown the
# same connected state with its namespaces for two seconds of the page's clock.
wait_for "the views have settled" "(() => {
  const now = $shown_js, v = JSON.parse(now);
  if (v.status !== 'connected' || v.spinner || v.namespaces.length === 0) { window.__settled = null; return false; }
  if (window.__settled?.state !== now) window.__settled = {state: now, since: performance.now()};
  return performance.now() - window.__settled.since > 2000;
})()"
before=$(wd_execute sync "return window.__settled.state" | jq -r .)
echo "before the click: $before"

# From the moment the dialog goes, the page notes (on its own clock) when the views show what
# they showed before the click again.
wd_execute sync "window.__cancel = {before: $(jq -rn --arg b "$before" '$b | tojson'), gone: null, same: null, states: []};
  const c = window.__cancel;
  const poll = () => {
    const dialog = document.querySelector('[data-testid=exec-credential-trust-dialog]');
    if (dialog) c.opened = true;
    if (c.opened && !dialog && c.gone === null) c.gone = performance.now();
    if (c.gone !== null) {
      const now = $shown_js;
      if (c.states.at(-1) !== now) c.states.push(now);
      if (now === c.before) { c.same = performance.now(); return; }
    }
    setTimeout(poll, 10);
  };
  poll(); return true" >/dev/null

click "[data-context-key^=\"cloud|\"]"
wait_for "the untrusted plugin's context asks for trust" "document.querySelector('[data-testid=exec-credential-cancel]')"
wd_screenshot "$out_dir/exec-trust-cancel-dialog.png"
click "[data-testid=exec-credential-cancel]"
wait_for "the dialog goes and the views are as before the click" "window.__cancel.same !== null"
ms=$(wd_execute sync "return Math.round(window.__cancel.same - window.__cancel.gone)")
echo "measured: the views were as before ${ms} ms after the dialog went (page clock)"
[ "$ms" -lt 1000 ] || fail "the views came back only after $ms ms: $(wd_execute sync "return window.__cancel.states")"
check "nothing in between showed another state" 1 "$(wd_execute sync "return window.__cancel.states.length")"
wd_screenshot "$out_dir/exec-trust-cancel-after.png"
check "the back end stays on the healthy context" "{\"ok\":true,\"v\":\"$context\"}" "$(wd_invoke kubernetes_wrapper_get_current_context_name)"
check "the plugin did not run" no "$([ -e "$work/plugin-ran" ] && echo yes || echo no)"
check "the status bar does not say connecting" false "$(wd_execute sync "return !!document.querySelector('[data-testid=statusbar-connecting]')")"

# The periodic check (every 30 s) still runs: with the cluster gone, the status bar says so
# by itself, without a click.
for pid in "${WD_FAKE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
wait_for "the periodic check notices the stopped cluster" \
  "document.querySelector('[data-testid=status-bar]')?.dataset.status === 'disconnected'" 900
echo "all exec trust cancel gui checks passed"
