#!/usr/bin/env bash
# The RBAC viewer panel in the real window against the standalone fake API server (access
# reviews answered after a latency, every request recorded): a service account's access with
# its binding and rules, who can list secrets in default, and a user's permission matrix filled
# with progress shown, paused (no review sent while paused) and resumed to the end; closing the
# panel disposes of a running matrix. Screenshots go to OUT_DIR. Run it under
#   xvfb-run -a dbus-run-session -- rbac_panel_gui_test.sh <quelmar-ide> <fake-apiserver> <OUT_DIR>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$here" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

mkdir -p "$out_dir"
wd_begin

wd_isolated_home "$work"
record=$work/requests.jsonl
wd_start_fake "$fake" "$work/kubeconfig" --record "$record" --review-latency-ms 400 || fail "no fake API server"
export KUBECONFIG=$work/kubeconfig

reviews() { grep -c '"target":"/apis/authorization.k8s.io/v1/subjectaccessreviews' "$record" || true; }

page_summary() {
  wd_execute sync "return (document.querySelector('[data-testid=rbac-panel]') || document.body).innerText.slice(0, 600)"
}
click() {
  wait_for "$1" "!!document.querySelector('$1')"
  wd_click "$1" || fail "could not click $1"
}
text_of() { wd_execute sync "return document.querySelector('$1')?.textContent ?? null"; }

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
# Wide enough that the panel's cell, between both sidebars, shows its navigation column.
wd_window_size 1800 1000 || true

# Record the page's matrix commands: the bridge serialises each command's arguments with
# JSON.stringify, which the recorder wraps.
wd_execute sync "const stringify = JSON.stringify; window.__rbacCalls = [];
  JSON.stringify = function (value, ...rest) {
    if (value && typeof value === 'object' && (typeof value.sessionId === 'string' || typeof value.requestId === 'string' || value.request))
      window.__rbacCalls.push(JSON.parse(stringify(value, (k, v) => (k === 'onProgress' ? 'channel' : v))));
    return stringify.call(JSON, value, ...rest);
  };
  return true" >/dev/null

wait_for "the workbench's tab strip" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
click '[aria-label=select-terminal]'
click '[data-testid=panel-rbac-viewer]'
wait_for "the roles of the namespace" "[...document.querySelectorAll('[data-testid=rbac-panel] .table-row')].some((r) => r.textContent.includes('pod-reader'))"

# ---- a service account's access: its binding and its rules --------------------------------
click '[data-testid=rbac-nav-subject-access]'
click '[aria-label="Select ServiceAccount"]'
wait_for "the service accounts" "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].some((o) => o.textContent === 'default/deployer')"
wd_type '[aria-label="Search ServiceAccount"]' 'deployer' || fail "could not type the search"
wait_for "one matching account" "document.querySelectorAll('[data-testid=rbac-subject-option]').length === 1"
wd_type '[aria-label="Search ServiceAccount"]' $'\ue007' || fail "could not press Enter"
wait_for "the account's bindings" "!!document.querySelector('[data-testid=subject-binding]')"
check "the binding and its role" '"RoleBinding default/deployer-view -> ClusterRole view (2 rules)in namespace default | direct"' \
  "$(wd_execute sync "return document.querySelector('[data-testid=subject-binding]').textContent")"
wait_for "the account's matrix filled" "document.querySelector('[data-testid=matrix-status]')?.textContent.startsWith('Checked ')"
# The view role's rules, through the drill-down of the pods row's get cell.
wd_execute sync "const row = [...document.querySelectorAll('[data-testid=matrix-row]')].find((r) => r.dataset.resource === 'Pod');
  row.querySelectorAll('[data-testid=matrix-cell]')[0].setAttribute('data-probe', 'pods-get'); return true" >/dev/null
check "deployer may get pods" '"Y"' "$(text_of '[data-probe=pods-get]')"
click '[data-probe=pods-get]'
wait_for "the drill-down" "!!document.querySelector('[data-testid=matrix-drill-rule]')"
check "the rule that grants it" true "$(wd_execute sync "return [...document.querySelectorAll('[data-testid=matrix-drill-rule]')].some((r) =>
  r.textContent.startsWith('RoleBinding default/deployer-view') && r.textContent.includes('-> ClusterRole view | verbs: get, list, watch'))")"
wd_screenshot "$out_dir/rbac-subject-access.png"
click '.matrix-drill [aria-label=Close]'
wait_for "the drill-down closed" "!document.querySelector('[data-testid=matrix-drill-rule]')"

# ---- who can list secrets in default --------------------------------------------------------
click '[data-testid=rbac-nav-who-can]'
wait_for "the API resources" "[...document.querySelectorAll('[aria-label=who-can-resource] option')].some((o) => o.value === 'secrets')"
wd_execute sync "const set = (label, value) => { const s = document.querySelector('[aria-label=' + label + ']');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, value);
    s.dispatchEvent(new Event('change', {bubbles: true})); };
  set('who-can-resource', 'secrets'); set('who-can-verb', 'list'); return true" >/dev/null
click '[data-testid=who-can-find]'
wait_for "the scan's counts" "!!document.querySelector('[data-testid=who-can-counts]')"
check "the counts line" '"1 allowed | 5 denied | 0 errors | 6 total"' "$(text_of '[data-testid=who-can-counts]')"
check "the allowed subject" '["Group system:masters Y"]' "$(wd_execute sync "return [...document.querySelectorAll('[data-testid=who-can-row]')]
  .filter((r) => r.children[2].textContent === 'Y').map((r) => [...r.children].map((c) => c.textContent).join(' '))")"
check "the scan asked for secrets in default" '{"group":"","namespaced":true,"resource":"secrets","targetNamespace":"default","verb":"list"}' \
  "$(wd_execute sync "const r = window.__rbacCalls.filter((c) => c.request && c.request.resource).at(-1).request;
    return {group: r.group, resource: r.resource, verb: r.verb, targetNamespace: r.targetNamespace, namespaced: r.namespaced}")"

# ---- a user's matrix: progress, Pause, Resume ------------------------------------------------
click '[data-testid=rbac-nav-subject-access]'
click 'input[type=radio][value=User]'
click '[aria-label="Select User"]'
wait_for "the users" "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].some((o) => o.textContent === 'developer')"
wd_execute sync "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].find((o) => o.textContent === 'developer').setAttribute('data-probe', 'developer'); return true" >/dev/null
click '[data-probe=developer]'
wait_for "checking with progress" "/^Checking permissions: [1-9][0-9]* of [0-9]+/.test(document.querySelector('[data-testid=matrix-status]')?.textContent ?? '')"
click '[data-testid=matrix-pause]'
wait_for "paused" "(document.querySelector('[data-testid=matrix-status]')?.textContent ?? '').startsWith('Paused: ')"
check "a user's pause shows no message" null "$(text_of '[data-testid=matrix-message]')"
paused_at=$(text_of '[data-testid=matrix-status]')
echo "paused: $paused_at"
# Only the rows in sight are drawn: the pending cells may all lie below them, so the status
# tells that part is left.
check "part of the matrix is filled" true "$(wd_execute sync "const cells = [...document.querySelectorAll('[data-testid=matrix-cell]')].map((c) => c.textContent);
  const [, done, all] = /([0-9]+) of ([0-9]+)/.exec(document.querySelector('[data-testid=matrix-status]').textContent) ?? [];
  return cells.some((t) => t === 'Y' || t === 'N') && Number(done) < Number(all)")"
wd_screenshot "$out_dir/rbac-matrix-paused.png"
sleep 0.6
sent=$(reviews)
sleep 1.5
check "no review is sent while paused" "$sent" "$(reviews)"
check "the status stays" "$paused_at" "$(text_of '[data-testid=matrix-status]')"
click '[data-testid=matrix-resume]'
wait_for "the matrix complete" "(document.querySelector('[data-testid=matrix-status]')?.textContent ?? '').startsWith('Checked ')"
status=$(text_of '[data-testid=matrix-status]')
total=$(jq -r 'capture("of (?<n>[0-9]+)").n' <<<"$status")
check "every cell was checked" "\"Checked $total permissions: $total of $total\"" "$status"
check "developer may get pods in default" '"Y"' "$(wd_execute sync "const row = [...document.querySelectorAll('[data-testid=matrix-row]')].find((r) => r.dataset.resource === 'Pod');
  return row.querySelectorAll('[data-testid=matrix-cell]')[0].textContent")"
check "but may not delete them" '"N"' "$(wd_execute sync "const row = [...document.querySelectorAll('[data-testid=matrix-row]')].find((r) => r.dataset.resource === 'Pod');
  return row.querySelectorAll('[data-testid=matrix-cell]')[6].textContent")"
check "each batch had its own request id" true "$(wd_execute sync "const ids = window.__rbacCalls.filter((c) => c.onProgress).map((c) => c.requestId);
  return ids.length >= 2 && new Set(ids).size === ids.length")"
wd_screenshot "$out_dir/rbac-matrix.png"

# ---- closing the panel disposes of a running matrix -----------------------------------------
click '[aria-label=reload-access-matrix]'
wait_for "a new session checking" "/^Checking permissions: /.test(document.querySelector('[data-testid=matrix-status]')?.textContent ?? '')"
session=$(wd_execute sync "return window.__rbacCalls.filter((c) => c.onProgress).at(-1).sessionId")
panel=$(wd_execute sync "return document.querySelector('[data-testid=rbac-panel]').closest('[data-cell-panel]').dataset.cellPanel")
click "[aria-label=\"panel-selector-close-${panel//\"/}\"]"
wait_for "the panel gone" "!document.querySelector('[data-testid=rbac-panel]')"
check "the session was disposed" true "$(wd_execute sync "return window.__rbacCalls.some((c) => Object.keys(c).length === 1 && c.sessionId === $session)")"
sleep 0.6
sent=$(reviews)
sleep 1
check "no review after closing" "$sent" "$(reviews)"
echo "PASS"
