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

wd_begin

wd_isolated_home "$work"
record=$work/requests.jsonl
wd_start_fake "$fake" "$work/kubeconfig" --record "$record" --review-latency-ms 400 || fail "no fake API server"
export KUBECONFIG=$work/kubeconfig

reviews() { grep -c '"target":"/apis/authorization.k8s.io/v1/subjectaccessreviews' "$record" || true; }

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

init=$(wd_invoke kubernetes_wrapper_init)
check "the session loads the fake's kubeconfig" true "$(jq -r .ok <<<"$init")"

# The page names its context in every request, as here: a request that names none stops when the
# current context changes, as the page's own start-up may still do at this point.
api=$(wd_invoke kubernetes_rbac_list_api_resources "{context: 'fake', requestId: 'api-1'}")
check "the catalogue answers" true "$(jq -r .ok <<<"$api")"
check "core resources come first" '""' "$(jq -c '.v.items[0].group' <<<"$api")"
check "its limit is 500" 500 "$(jq -r .v.limit <<<"$api")"

roles=$(wd_invoke kubernetes_rbac_list_roles "{namespace: 'default', context: 'fake', requestId: 'roles-1'}")
check "the roles of default" '["pod-reader","secret-reader"]' "$(jq -c '[.v.items[].name]' <<<"$roles")"
check "a bad namespace is refused" '{"e":"Invalid namespace","ok":false}' \
  "$(wd_invoke kubernetes_rbac_list_roles "{namespace: 'Default', context: 'fake', requestId: 'roles-2'}")"

subjects=$(wd_invoke kubernetes_rbac_list_users_and_groups "{context: 'fake', requestId: 'ug-1'}")
check "users and groups" '{"groups":["developers","system:masters"],"limit":2000,"truncated":false,"users":["developer"]}' \
  "$(jq -c .v <<<"$subjects")"

agg=$(wd_invoke kubernetes_rbac_aggregate_subject_permissions \
  "{kind: 'ServiceAccount', name: 'deployer', namespace: 'default', targetNamespace: 'default', context: 'fake', requestId: 'agg-1'}")
check "the service account's binding" '"deployer-view"' "$(jq -c '.v.bindings[0].name' <<<"$agg")"
check "its rules come from the view role" true "$(jq -r '[.v.rules[].source.roleName == "view"] | all' <<<"$agg")"

before=$(reviews)
who=$(wd_invoke kubernetes_rbac_who_can_access \
  "{request: {group: '', resource: 'pods', verb: 'get', targetNamespace: 'default', namespaced: true, context: 'fake', requestId: 'who-1'}}")
check "who can get pods answers" true "$(jq -r .ok <<<"$who")"
check "every subject was asked" 6 "$(jq -r .v.evaluatedSubjects <<<"$who")"
check "who may get pods in default" '["Group/system:masters","ServiceAccount/deployer","User/developer"]' \
  "$(jq -c '[.v.results[] | select(.allowed) | "\(.kind)/\(.name)"] | sort' <<<"$who")"
# The fake's record: six reviews sent 50 ms apart (eight may be in flight, so without the pacing
# they would all arrive within a few milliseconds). Arrival times jitter on a loaded machine, so
# the check is on the span; the in-process tests check every gap.
paced=$(grep '"target":"/apis/authorization.k8s.io/v1/subjectaccessreviews' "$record" | tail -n +"$((before + 1))" |
  jq -s '[.[].ms] | (.[-1] - .[0] >= 220)')
check "the reviews were paced" true "$paced"

# Cancel 120 ms into a run whose reviews take 400 ms each.
before=$(reviews)
stopped=$(wd_execute async "const done = arguments[arguments.length - 1];
  const ipc = window.__QUELMAR_IPC__;
  const run = ipc.invoke('kubernetes_rbac_who_can_access', {request: {group: '', resource: 'pods', verb: 'get',
    targetNamespace: 'default', namespaced: true, context: 'fake', requestId: 'who-2'}});
  setTimeout(() => ipc.invoke('cancel_rbac_operation', {requestId: 'who-2'}), 120);
  run.then((v) => done({ok: true, v}), (e) => done({ok: false, e}));")
check "the cancelled run answers" true "$(jq -r .ok <<<"$stopped")"
check "its stop reason is cancelled" '"cancelled"' "$(jq -c .v.stopReason <<<"$stopped")"
check "it is truncated" true "$(jq -r .v.truncated <<<"$stopped")"
sent=$(( $(reviews) - before ))
sleep 1
check "no review was sent after the cancel" "$sent" "$(( $(reviews) - before ))"
[ "$sent" -lt 6 ] || fail "the cancel came after every review had been sent ($sent)"

# ---- the permission matrix through the page's channel ----------------------------------------

# Runs batches of one session until nothing is pending; answers the last batch, with the
# number of calls and of progress reports it took.
fill_matrix() {
  wd_execute async "const done = arguments[arguments.length - 1];
    const ipc = window.__QUELMAR_IPC__;
    (async () => {
      let reports = 0, calls = 0, last = null, lastReport = null;
      const key = (b) => JSON.stringify(b.cells.map((c) => [c.resourceIndex, c.verb, c.result.allowed, c.result.denied]));
      while (calls < 20) {
        const channel = new ipc.Channel();
        channel.onmessage = (m) => { reports += 1; lastReport = m; };
        last = await ipc.invoke('kubernetes_rbac_matrix_next', {sessionId: '$1', requestId: 'fill-' + calls, onProgress: channel});
        calls += 1;
        if (!last.hasPending || last.requiresRefresh) break;
      }
      await new Promise((r) => setTimeout(r, 200));
      const same = lastReport !== null && lastReport.evaluatedCells === last.evaluatedCells &&
        lastReport.errorCells === last.errorCells && lastReport.stopReason === last.stopReason &&
        key(lastReport) === key(last);
      return {calls, reports, last, sameAsLastReport: same};
    })().then((v) => done({ok: true, v}), (e) => done({ok: false, e}));"
}

# Compares cells of a filled matrix with kubectl auth can-i; prints the number of mismatches.
compare_with_kubectl() {  # <start answer> <batch> <count> <kubectl --as flags...>
  local start=$1 batch=$2 count=$3
  shift 3
  local mismatches=0
  while IFS=$'\t' read -r verb resource allowed; do
    if kubectl auth can-i -q "$verb" "$resource" -n default "$@" >/dev/null 2>&1; then peer=true; else peer=false; fi
    [ "$peer" = "$allowed" ] || { echo "mismatch: $verb $resource ours=$allowed kubectl=$peer" >&2; mismatches=$((mismatches + 1)); }
  done < <(jq -r --argjson start "$start" --argjson n "$count" '
      .v.last.cells[:$n][] | . as $c | $start.v.resources[$c.resourceIndex] as $r
      | [$c.verb, (if $r.group == "" then $r.name else "\($r.name).\($r.group)" end), ($c.result.allowed | tostring)]
      | @tsv' <<<"$batch")
  echo "$mismatches"
}

sa=$(wd_invoke kubernetes_rbac_matrix_start \
  "{request: {subjectKind: 'ServiceAccount', subjectName: 'deployer', subjectNamespace: 'default', targetNamespace: 'default', requestId: 'm-1'}}")
check "a matrix for the service account starts" true "$(jq -r .ok <<<"$sa")"
total=$(jq -r .v.totalCells <<<"$sa")
[ "$total" -ge 60 ] || fail "the fixture's matrix has only $total cells"
filled=$(fill_matrix "$(jq -r .v.sessionId <<<"$sa")")
check "its batches fill it" "$total" "$(jq -r .v.last.evaluatedCells <<<"$filled")"
check "nothing is pending" false "$(jq -r .v.last.hasPending <<<"$filled")"
check "progress came on the channel" true "$(jq -r '.v.reports > 0 and .v.sameAsLastReport' <<<"$filled")"
check "the service account's cells agree with kubectl" 0 \
  "$(compare_with_kubectl "$sa" "$filled" 40 --as=system:serviceaccount:default:deployer)"
check "some of them are allowed and some not" true \
  "$(jq -r '[.v.last.cells[].result.allowed] | (any and (all | not))' <<<"$filled")"

self=$(wd_invoke kubernetes_rbac_matrix_start \
  "{request: {subjectKind: 'Self', subjectName: '', targetNamespace: 'default', requestId: 'm-2'}}")
self_filled=$(fill_matrix "$(jq -r .v.sessionId <<<"$self")")
check "the Self matrix is filled" "$(jq -r .v.totalCells <<<"$self")" "$(jq -r .v.last.evaluatedCells <<<"$self_filled")"
check "Self's cells agree with kubectl" 0 "$(compare_with_kubectl "$self" "$self_filled" 20)"

# A namespace switch between batches: the session asks for a refresh.
moved=$(wd_invoke kubernetes_rbac_matrix_start \
  "{request: {subjectKind: 'User', subjectName: 'developer', targetNamespace: 'default', requestId: 'm-3'}}")
check "a namespace switch answers" true "$(jq -r .ok <<<"$(wd_invoke kubernetes_wrapper_set_current_namespace "{namespaceName: 'team-a'}")")"
refresh=$(fill_matrix "$(jq -r .v.sessionId <<<"$moved")")
check "the moved configuration asks for a refresh" \
  '{"requiresRefresh":true,"stopReason":"Cluster configuration changed. Refresh the permission matrix."}' \
  "$(jq -c '.v.last | {requiresRefresh, stopReason}' <<<"$refresh")"

# Dispose 150 ms into a batch whose reviews take 400 ms: it answers cancelled, and the fake
# records no review after it.
doomed=$(wd_invoke kubernetes_rbac_matrix_start \
  "{request: {subjectKind: 'User', subjectName: 'developer', targetNamespace: 'default', requestId: 'm-4'}}")
before=$(reviews)
disposed=$(wd_execute async "const done = arguments[arguments.length - 1];
  const ipc = window.__QUELMAR_IPC__;
  const channel = new ipc.Channel();
  const run = ipc.invoke('kubernetes_rbac_matrix_next', {sessionId: '$(jq -r .v.sessionId <<<"$doomed")', requestId: 'm-4b', onProgress: channel});
  setTimeout(() => ipc.invoke('kubernetes_rbac_matrix_dispose', {sessionId: '$(jq -r .v.sessionId <<<"$doomed")'}), 150);
  run.then((v) => done({ok: true, v}), (e) => done({ok: false, e}));")
check "the disposed batch answers cancelled" '"cancelled"' "$(jq -c .v.stopReason <<<"$disposed")"
sent=$(( $(reviews) - before ))
sleep 1
check "no review after the dispose" "$sent" "$(( $(reviews) - before ))"
[ "$sent" -gt 0 ] || fail "the batch had sent nothing before the dispose"
echo "PASS"
