#!/usr/bin/env bash
# Benchmark of followed pod logs, whole process, against the standalone fake API server:
#  - throughput: 100,000 lines of a chatty container followed through quelmar-ide's window
#    into the page's channel handler (resource_explorer_follow_pod_logs), beside
#    `kubectl logs -f --timestamps` of the same stream into /dev/null; wall time, lines per
#    second and peak RSS (VmHWM) of the app's UI process (the back end) and web process, and
#    of kubectl;
#  - latency: a container writing 10 lines every 10 ms for 3 s; each line carries the time
#    the fake wrote it, and the reader (the page, or a reader of kubectl's output) takes the
#    delay to its arrival.
# Median of RUNS runs (default 3). Prints the figures; asserts nothing. Run under
# xvfb-run -a dbus-run-session -- (the target does).
#   follow_logs_bench.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail
binary=$1
fake=$2
runs=${RUNS:-3}
lines=${LINES:-100000}
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
fixture_dir=${QUELMAR_FAKE_FIXTURE_DIR:-$(dirname "$testing_dir")/tests/fake_apiserver/fixture}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../testing/chatty_fixture.sh
source "$testing_dir/chatty_fixture.sh"

work=$(mktemp -d)
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  wd_cleanup
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chatty_fixture "$fixture_dir" "$work/fixture" "bulk-log:$lines:500:0" trickle-log:3000:10:10

wd_isolated_home "$work"
"$fake" --fixture "$work/fixture" --port 0 --kubeconfig "$work/kubeconfig" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.05; done
[ -s "$work/kubeconfig" ] || fail "fake-apiserver did not start: $(cat "$work/fake.err")"
export KUBECONFIG=$work/kubeconfig

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- quelmar-ide ---------------------------------------------------------------------------
wd_start_driver
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
curl -sf -X POST "$WD_BASE/session/$WD_SESSION/timeouts" -H 'Content-Type: application/json' \
  -d '{"script": 300000}' >/dev/null
[ "$(jq -r .ok <<<"$(wd_invoke kubernetes_wrapper_init)")" = true ] || fail "the session did not load the kubeconfig"
ui_pid=$(wd_app_pid)
[ -n "$ui_pid" ] || fail "cannot find the app's process"
web_pid=$(ps -e -o pid=,ppid=,comm= | awk -v p="$ui_pid" '$2 == p && $3 ~ /WebKitWebProces/ {print $1}' | head -n1)
ui_rss_before=$(rss_kb "$ui_pid")
web_rss_before=$( [ -n "$web_pid" ] && rss_kb "$web_pid" || echo 0)

# follow_in_page ID POD: {lines, seconds, ended, events, delays: [ms...] (only when asked)}
follow_in_page() {
  wd_execute async "const done = arguments[arguments.length - 1];
    const ipc = window.__QUELMAR_IPC__;
    const ch = new ipc.Channel();
    let lines = 0, events = 0, ended = null;
    const delays = [];
    const wantDelays = $3;
    ch.onmessage = (m) => {
      events++;
      if (m.type === 'ended') { ended = m.reason; return; }
      lines += m.lines.length;
      if (wantDelays) {
        const now = Date.now();
        for (const l of m.lines) delays.push(now - Date.parse(l.slice(0, l.indexOf(' '))));
      }
    };
    const started = performance.now();
    ipc.invoke('resource_explorer_follow_pod_logs', {
      request: {namespace: 'default', pod: '$2', container: 'chatty', previous: false, tailLines: 100000},
      streamId: '$1', onEvent: ch,
    }).then(() => {
      const seconds = (performance.now() - started) / 1000;
      delays.sort((a, b) => a - b);
      const at = (q) => delays.length ? delays[Math.min(delays.length - 1, Math.floor(q * delays.length))] : null;
      done({lines, seconds, ended, events, p50: at(0.5), p99: at(0.99), max: at(1)});
    }, (e) => done({error: String(e)}));"
}

ours=()
for i in $(seq "$runs"); do
  r=$(follow_in_page "bulk-$i" bulk-log false)
  [ "$(jq -r .lines <<<"$r")" = "$lines" ] || fail "the page saw $(jq -c . <<<"$r")"
  ours+=("$(jq -r .seconds <<<"$r")")
  echo "quelmar-ide run $i: $(jq -c '{lines, seconds, events, ended}' <<<"$r")" >&2
done
ui_hwm=$(hwm_kb "$ui_pid")
web_hwm=$( [ -n "$web_pid" ] && hwm_kb "$web_pid" || echo 0)
ui_rss_after=$(rss_kb "$ui_pid")
ours_latency=$(follow_in_page trickle-1 trickle-log true)
wd_cleanup

# ---- kubectl -------------------------------------------------------------------------------
theirs=()
kubectl_peaks=()
for i in $(seq "$runs"); do
  /usr/bin/time -f "%e %M" -o "$work/time" kubectl logs -f --timestamps bulk-log -c chatty >/dev/null
  read -r seconds peak <"$work/time"
  theirs+=("$seconds")
  kubectl_peaks+=("$peak")
done
kubectl_latency=$(/usr/bin/python3 - <<'PY'
import datetime, json, subprocess, time
p = subprocess.Popen(["kubectl", "logs", "-f", "--timestamps", "trickle-log", "-c", "chatty"], stdout=subprocess.PIPE)
delays = []
for line in p.stdout:
    stamp = line.split(b" ", 1)[0].decode()
    written = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()
    delays.append((time.time() - written) * 1000)
p.wait()
delays.sort()
at = lambda q: round(delays[min(len(delays) - 1, int(q * len(delays)))], 1)
print(json.dumps({"lines": len(delays), "p50": at(0.5), "p99": at(0.99), "max": at(1)}))
PY
)

ours_s=$(printf '%s\n' "${ours[@]}" | median)
theirs_s=$(printf '%s\n' "${theirs[@]}" | median)
kubectl_peak=$(printf '%s\n' "${kubectl_peaks[@]}" | median)
jq -n --argjson lines "$lines" --argjson ours "$ours_s" --argjson theirs "$theirs_s" \
  --argjson ui_hwm "$ui_hwm" --argjson web_hwm "$web_hwm" --argjson ui_before "$ui_rss_before" \
  --argjson ui_after "$ui_rss_after" --argjson web_before "$web_rss_before" --argjson kubectl_peak "$kubectl_peak" \
  --argjson ours_latency "$ours_latency" --argjson kubectl_latency "$kubectl_latency" '{
  lines: $lines,
  quelmar_ide: {median_seconds: $ours, lines_per_second: ($lines / $ours | floor),
                ui_process_rss_mb_before: ($ui_before / 1024 | floor), ui_process_rss_mb_after: ($ui_after / 1024 | floor),
                ui_process_peak_rss_mb: ($ui_hwm / 1024 | floor),
                web_process_rss_mb_before: ($web_before / 1024 | floor), web_process_peak_rss_mb: ($web_hwm / 1024 | floor),
                trickle_delay_ms: ($ours_latency | {lines, p50, p99, max})},
  kubectl_logs_f: {median_seconds: $theirs, lines_per_second: ($lines / $theirs | floor),
                   peak_rss_mb: ($kubectl_peak / 1024 | floor), trickle_delay_ms: $kubectl_latency}}'
