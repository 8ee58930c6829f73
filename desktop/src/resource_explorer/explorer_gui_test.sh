#!/usr/bin/env bash
# End-to-end check of the explorer's commands from the real window: WebKitWebDriver starts
# quelmar-ide against the standalone fake API server, and the page's bridge lists the kinds
# and a page of pods and calls the three cancel commands. Run it under
#   xvfb-run -a dbus-run-session -- explorer_gui_test.sh <quelmar-ide> <fake-apiserver>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin

wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake API server"
export KUBECONFIG=$work/kubeconfig

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

init=$(wd_invoke kubernetes_wrapper_init)
check "the session loads the fake's kubeconfig" true "$(jq -r .ok <<<"$init")"

kinds=$(wd_invoke resource_explorer_list_kinds "{context: 'fake', requestId: 'kinds-1'}")
check "kinds answer" true "$(jq -r .ok <<<"$kinds")"
check "first kind is a workload" '"batch/CronJob/Workloads"' \
  "$(jq -c '.v.items[0] | "\(.group)/\(.kind)/\(.category)"' <<<"$kinds")"
check "kinds are not truncated" false "$(jq -r .v.truncated <<<"$kinds")"

page=$(wd_invoke resource_explorer_list \
  "{request: {kind: {group: '', version: 'v1', kind: 'Pod', plural: 'pods'}, namespace: 'default', pageSize: 10}, context: 'fake', requestId: 'list-1'}")
check "a page of pods answers ($page)" true "$(jq -r .ok <<<"$page")"
check "its first column is the name" '"name"' "$(jq -c '.v.columns[0].format' <<<"$page")"
check "every row has a uid" true "$(jq -r '[.v.rows[] | .uid != ""] | all' <<<"$page")"

bad=$(wd_invoke resource_explorer_list \
  "{request: {kind: {group: '', version: 'v1', kind: 'Pod', plural: 'pods'}, namespace: 'Default'}, context: 'fake', requestId: 'list-2'}")
check "a bad namespace is refused" '{"e":"Invalid namespace","ok":false}' "$bad"

check "cancel an explorer request" '{"ok":true,"v":null}' "$(wd_invoke cancel_resource_explorer_operation "{requestId: 'gone'}")"
check "cancel a log stream" '{"ok":true,"v":null}' "$(wd_invoke cancel_pod_log_stream "{streamId: 'later'}")"
check "cancel an RBAC request" '{"ok":true,"v":null}' "$(wd_invoke cancel_rbac_operation "{requestId: 'gone'}")"
check "an invalid id is refused" '{"e":"Invalid RBAC request id","ok":false}' \
  "$(wd_invoke cancel_resource_explorer_operation "{requestId: ''}")"
echo "PASS"
