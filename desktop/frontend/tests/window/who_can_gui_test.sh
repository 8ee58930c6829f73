#!/usr/bin/env bash
# "Who can ...?" in the resource explorer against the fake API server: a restricted user whose
# list of secrets is refused, and who may not do what who-can needs (list service accounts and
# bindings cluster-wide, create access reviews), sees no button but why it is not offered; a
# user who may do those things gets the button, and it opens the RBAC viewer with the answer.
# Screenshots of both at 1280x800 and 900x600 go to <screenshot dir>. Run it under
#   xvfb-run -a dbus-run-session -- who_can_gui_test.sh <quelmar-ide> <fake-apiserver> <fixture> <screenshot dir>
set -euo pipefail

binary=$1
fake=$2
fixture=$3
shots=$4
mkdir -p "$shots"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"

# The fixture and one more user, "auditor": may run who-can, may not list secrets.
cp -r "$fixture" "$work/fixture"
jq '.users += [{"name": "auditor", "groups": ["auditors"]}]' "$fixture/users.json" >"$work/fixture/users.json"
jq '.items += [
  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole", "metadata": {"name": "who-can-runner"},
   "rules": [{"apiGroups": [""], "resources": ["serviceaccounts", "namespaces"], "verbs": ["get", "list", "watch"]},
             {"apiGroups": ["rbac.authorization.k8s.io"], "resources": ["rolebindings", "clusterrolebindings"], "verbs": ["list"]},
             {"apiGroups": ["authorization.k8s.io"], "resources": ["subjectaccessreviews"], "verbs": ["create"]}]},
  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRoleBinding", "metadata": {"name": "auditors-who-can"},
   "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": "who-can-runner"},
   "subjects": [{"apiGroup": "rbac.authorization.k8s.io", "kind": "Group", "name": "auditors"}]}]' \
  "$fixture/rbac.json" >"$work/fixture/rbac.json"

wd_start_fake "$fake" "$work/kubeconfig.raw" --fixture "$work/fixture" || fail "no fake API server"
export KUBECONFIG=$work/kubeconfig

page_summary() {
  wd_execute sync "return (document.querySelector('[data-testid=resource-explorer]') || document.body).innerText.slice(0, 600)"
}
click() {
  wait_for "$1" "!!document.querySelector('$1')"
  wd_click "$1" || fail "could not click $1"
}
text_of() { wd_execute sync "return document.querySelector('$1')?.textContent ?? null" | jq -r .; }

wd_start_driver || fail "no WebDriver"

# as_user CONTEXT NAME: the app on CONTEXT, an explorer on the secrets of default, refused.
as_user() {
  jq --arg c "$1" '.["current-context"] = $c | .contexts[].context.namespace = "default"' "$work/kubeconfig.raw" >"$KUBECONFIG"
  chmod 600 "$KUBECONFIG"
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  # wide enough that the kinds tree stands beside the table
  wd_window_size 1800 1000 || true
  wait_for "the workbench's tab strip" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
  click '[aria-label=select-terminal]'
  click '[data-testid=panel-resource-explorer]'
  click '[data-testid=explorer-kind-core-Secret]'
  wait_for "$2's list of secrets is refused" "/forbidden/i.test(document.querySelector('[data-testid=resource-explorer]')?.innerText ?? '')"
}

shoot() {
  for size in 1280x800 900x600; do
    wd_window_size "${size%x*}" "${size#*x}"
    wait_for "the window is $size" "window.innerWidth <= ${size%x*} && window.innerWidth > ${size%x*} - 40"
    wait_for "the explorer is drawn" "document.querySelector('[data-testid=resource-explorer]').getClientRects().length > 0"
    wd_screenshot "$shots/$1-$size.png"
    convert "$shots/$1-$size.png" -crop "$size+0+0" +repage "$shots/$1-$size.png"
  done
  wd_window_size 1800 1000
}

# ---- a restricted user: no button, the reason in its place ------------------------------------
as_user fake-developer developer
wait_for "the reason who-can is not offered" "!!document.querySelector('[data-testid=explorer-who-can-unavailable]')"
check "no button" null "$(text_of '[data-testid=explorer-who-can]')"
reason=$(text_of '[data-testid=explorer-who-can-unavailable]')
[[ "$reason" == *"list serviceaccounts in all namespaces"* ]] || fail "the reason: $reason"
shoot who-can-restricted
wd_quit_app

# ---- a user who may run who-can: the button and its answer ------------------------------------
as_user fake-auditor auditor
wait_for "the button" "!!document.querySelector('[data-testid=explorer-who-can]')"
check "its label" "Who can list secrets?" "$(text_of '[data-testid=explorer-who-can]')"
check "no reason" null "$(text_of '[data-testid=explorer-who-can-unavailable]')"
shoot who-can-allowed
click '[data-testid=explorer-who-can]'
wait_for "the RBAC viewer's answer" "!!document.querySelector('[data-testid=who-can-counts]')"
wait_for "system:masters may list secrets" "[...document.querySelectorAll('[data-testid=who-can-row]')]
  .some((r) => r.textContent.includes('system:masters') && r.children[2].textContent === 'Y')"
wd_quit_app

wd_end
