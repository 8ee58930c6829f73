#!/usr/bin/env bash
# End-to-end check of the RBAC viewer's commands from the real window: WebKitWebDriver starts
# quelmar-ide against the standalone fake API server (which records every request and answers
# access reviews after a latency), and the page's bridge reads the catalogue, the inventory,
# one subject's permissions and who can get pods, then cancels a who-can-access mid-run. Run
# it under
#   xvfb-run -a dbus-run-session -- rbac_gui_test.sh <quelmar-ide> <fake-apiserver>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

work=$(mktemp -d)
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  wd_cleanup
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wd_isolated_home "$work"
record=$work/requests.jsonl
"$fake" --port 0 --kubeconfig "$work/kubeconfig" --record "$record" --review-latency-ms 400 \
  > "$work/fake.out" 2> "$work/fake.err" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.05; done
[ -s "$work/kubeconfig" ] || fail "fake-apiserver did not start: $(cat "$work/fake.err")"
export KUBECONFIG=$work/kubeconfig

reviews() { grep -c '"target":"/apis/authorization.k8s.io/v1/subjectaccessreviews' "$record" || true; }

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

init=$(wd_invoke kubernetes_wrapper_init)
check "the session loads the fake's kubeconfig" true "$(jq -r .ok <<<"$init")"

api=$(wd_invoke kubernetes_rbac_list_api_resources "{requestId: 'api-1'}")
check "the catalogue answers" true "$(jq -r .ok <<<"$api")"
check "core resources come first" '""' "$(jq -c '.v.items[0].group' <<<"$api")"
check "its limit is 500" 500 "$(jq -r .v.limit <<<"$api")"

roles=$(wd_invoke kubernetes_rbac_list_roles "{namespace: 'default', requestId: 'roles-1'}")
check "the roles of default" '["pod-reader","secret-reader"]' "$(jq -c '[.v.items[].name]' <<<"$roles")"
check "a bad namespace is refused" '{"e":"Invalid namespace","ok":false}' \
  "$(wd_invoke kubernetes_rbac_list_roles "{namespace: 'Default', requestId: 'roles-2'}")"

subjects=$(wd_invoke kubernetes_rbac_list_users_and_groups "{requestId: 'ug-1'}")
check "users and groups" '{"groups":["developers","system:masters"],"limit":2000,"truncated":false,"users":["developer"]}' \
  "$(jq -c .v <<<"$subjects")"

agg=$(wd_invoke kubernetes_rbac_aggregate_subject_permissions \
  "{kind: 'ServiceAccount', name: 'deployer', namespace: 'default', targetNamespace: 'default', requestId: 'agg-1'}")
check "the service account's binding" '"deployer-view"' "$(jq -c '.v.bindings[0].name' <<<"$agg")"
check "its rules come from the view role" true "$(jq -r '[.v.rules[].source.roleName == "view"] | all' <<<"$agg")"

before=$(reviews)
who=$(wd_invoke kubernetes_rbac_who_can_access \
  "{request: {group: '', resource: 'pods', verb: 'get', targetNamespace: 'default', namespaced: true, requestId: 'who-1'}}")
check "who can get pods answers" true "$(jq -r .ok <<<"$who")"
check "every subject was asked" 6 "$(jq -r .v.evaluatedSubjects <<<"$who")"
check "who may get pods in default" '["Group/system:masters","ServiceAccount/deployer","User/developer"]' \
  "$(jq -c '[.v.results[] | select(.allowed) | "\(.kind)/\(.name)"] | sort' <<<"$who")"
# The fake's record: six reviews, each at least 35 ms after the one before (sent 50 ms apart).
gaps=$(grep '"target":"/apis/authorization.k8s.io/v1/subjectaccessreviews' "$record" | tail -n +"$((before + 1))" |
  jq -s '[.[].ms] | [range(1; length) as $i | .[$i] - .[$i - 1]] | map(select(. < 35)) | length')
check "the reviews were paced" 0 "$gaps"

# Cancel 120 ms into a run whose reviews take 400 ms each.
before=$(reviews)
stopped=$(wd_execute async "const done = arguments[arguments.length - 1];
  const ipc = window.__QUELMAR_IPC__;
  const run = ipc.invoke('kubernetes_rbac_who_can_access', {request: {group: '', resource: 'pods', verb: 'get',
    targetNamespace: 'default', namespaced: true, requestId: 'who-2'}});
  setTimeout(() => ipc.invoke('cancel_rbac_operation', {requestId: 'who-2'}), 120);
  run.then((v) => done({ok: true, v}), (e) => done({ok: false, e}));")
check "the cancelled run answers" true "$(jq -r .ok <<<"$stopped")"
check "its stop reason is cancelled" '"cancelled"' "$(jq -c .v.stopReason <<<"$stopped")"
check "it is truncated" true "$(jq -r .v.truncated <<<"$stopped")"
sent=$(( $(reviews) - before ))
sleep 1
check "no review was sent after the cancel" "$sent" "$(( $(reviews) - before ))"
[ "$sent" -lt 6 ] || fail "the cancel came after every review had been sent ($sent)"
echo "PASS"
