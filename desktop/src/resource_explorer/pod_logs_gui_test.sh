#!/usr/bin/env bash
# End-to-end check of followed pod logs from the real window: WebKitWebDriver starts
# quelmar-ide against the standalone fake API server with a chatty container, and the page's
# bridge follows logs through a channel: a log to its end, one cancelled, one whose page
# reloads under it, and one of a pod that does not exist. Run it under
#   xvfb-run -a dbus-run-session -- pod_logs_gui_test.sh <quelmar-ide> <fake-apiserver>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
fixture_dir=${QUELMAR_FAKE_FIXTURE_DIR:-$(dirname "$testing_dir")/tests/fake_apiserver/fixture}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../../testing/chatty_fixture.sh
source "$testing_dir/chatty_fixture.sh"

wd_begin

# The fixture with two chatty containers: one that ends after 2,000 lines, one that writes
# for minutes.
chatty_fixture "$fixture_dir" "$work/fixture" chatty-0:2000:50:5 chatty-slow:100000:5:20

wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig" --fixture "$work/fixture" || fail "no fake API server"
export KUBECONFIG=$work/kubeconfig

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
check "the session loads the fake's kubeconfig" true "$(jq -r .ok <<<"$(wd_invoke kubernetes_wrapper_init)")"

# Starts a follow from the page and keeps its events and its outcome under window.__follows[ID].
start_follow() {  # start_follow ID POD [CONTAINER]
  local container=${3:+"'$3'"}
  wd_execute sync "
    const ipc = window.__QUELMAR_IPC__;
    const f = (window.__follows = window.__follows || {})['$1'] = {events: [], outcome: null};
    const ch = new ipc.Channel();
    ch.onmessage = (m) => f.events.push(m);
    ipc.invoke('resource_explorer_follow_pod_logs', {
      request: {namespace: 'default', pod: '$2', container: ${container:-null}, previous: false, tailLines: 100},
      streamId: '$1', onEvent: ch,
    }).then((v) => { f.outcome = {ok: true, v, eventsSeen: f.events.length}; },
            (e) => { f.outcome = {ok: false, e}; });
    return true;" >/dev/null
}

# What a follow has delivered so far, once its command has answered (or now, with "now").
summary_js='(f) => {
  const lines = f.events.filter((m) => m.type === "lines");
  const all = lines.flatMap((m) => m.lines);
  const ended = f.events.filter((m) => m.type === "ended").map((m) => m.reason);
  const inOrder = all.every((l, i) => l.includes(" line " + (i + 1) + " of "));
  return {outcome: f.outcome, events: f.events.length, lines: all.length, inOrder, biggest: Math.max(0, ...lines.map((m) => m.lines.length)),
          ended, endedLast: f.events.length > 0 && f.events[f.events.length - 1].type === "ended"};
}'
follow_summary() {  # follow_summary ID [now]
  wd_execute async "const done = arguments[arguments.length - 1];
    const summary = $summary_js;
    const started = Date.now();
    (function poll() {
      const f = window.__follows['$1'];
      if ('${2:-}' === 'now' || f.outcome || Date.now() - started > 20000) done(summary(f));
      else setTimeout(poll, 20);
    })();"
}
lines_seen() { wd_execute sync "return window.__follows['$1'].events.filter((m) => m.type === 'lines').length"; }
wait_for_lines() {
  for _ in $(seq 200); do [ "$(lines_seen "$1")" -gt 0 ] && return 0; sleep 0.05; done
  return 1
}

# 1. A chatty container followed to its end: every line in order, batches of at most 200,
#    then exactly one ended event, before the command's answer.
start_follow chatty-1 chatty-0 chatty
done_1=$(follow_summary chatty-1)
check "the follow answers null" '{"ok":true,"v":null}' "$(jq -c '.outcome | del(.eventsSeen)' <<<"$done_1")"
check "after its last event" true "$(jq -r '.outcome.eventsSeen == .events' <<<"$done_1")"
check "all 2,000 lines arrive" 2000 "$(jq -r .lines <<<"$done_1")"
check "in the order of the log" true "$(jq -r .inOrder <<<"$done_1")"
check "no batch holds more than 200 lines" true "$(jq -r '.biggest <= 200' <<<"$done_1")"
check "one ended event, last" '["stream closed"] true' "$(jq -c .ended <<<"$done_1") $(jq -r .endedLast <<<"$done_1")"

# 2. A container that writes on and on, cancelled from the page.
start_follow cancel-1 chatty-slow chatty
wait_for_lines cancel-1 || fail "no lines before the cancel"
check "cancel the stream" '{"ok":true,"v":null}' "$(wd_invoke cancel_pod_log_stream "{streamId: 'cancel-1'}")"
done_2=$(follow_summary cancel-1)
check "the cancelled follow answers null" '{"ok":true,"v":null}' "$(jq -c '.outcome | del(.eventsSeen)' <<<"$done_2")"
check "it ends once, cancelled" '["cancelled"] true' "$(jq -c .ended <<<"$done_2") $(jq -r .endedLast <<<"$done_2")"
check "its lines were in order" true "$(jq -r .inOrder <<<"$done_2")"

# 3. The page reloads under a running stream: its next batch finds no page, the stream ends
#    and its id is free again for the new page.
start_follow reload-1 chatty-slow chatty
wait_for_lines reload-1 || fail "no lines before the reload"
url=$(wd_url)
wd_navigate "$url"
wd_wait_for_app_page || fail "the page did not load again"
# The old stream holds the id until its next batch finds no page.
for _ in $(seq 150); do
  start_follow reload-1 chatty-slow chatty
  wait_for "the new follow runs or is refused" \
    "window.__follows['reload-1'].outcome || window.__follows['reload-1'].events.some((m) => m.type === 'lines')" >/dev/null
  [ "$(wd_execute sync "return window.__follows['reload-1'].outcome?.e ?? null")" = '"A log stream with this id is already open."' ] ||
    break
  sleep 0.2
done
wait_for_lines reload-1 || fail "the id was not free after the reload: $(follow_summary reload-1 now)"
check "cancel the new stream" '{"ok":true,"v":null}' "$(wd_invoke cancel_pod_log_stream "{streamId: 'reload-1'}")"
done_3=$(follow_summary reload-1)
check "the new page's stream ends once, cancelled" '["cancelled"] true' \
  "$(jq -c .ended <<<"$done_3") $(jq -r .endedLast <<<"$done_3")"

# 4. A pod that does not exist ends at once, and a refused id fails the call with no event.
start_follow gone-1 no-such-pod
done_4=$(follow_summary gone-1)
check "a missing pod ends as deleted" '{"ended":["pod deleted"],"lines":0,"ok":true}' \
  "$(jq -c '{ended, lines, ok: .outcome.ok}' <<<"$done_4")"
start_follow bad.id chatty-0 chatty
done_5=$(follow_summary bad.id)
check "a bad stream id is refused" '{"ended":[],"outcome":{"e":"Invalid log stream id","ok":false}}' \
  "$(jq -c '{ended, outcome}' <<<"$done_5")"
echo "PASS"
