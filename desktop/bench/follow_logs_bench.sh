#!/usr/bin/env bash
# Benchmark of followed pod logs, whole process, against the standalone fake API server:
#  - throughput: LINES (100,000) lines of a chatty container followed through quelmar-ide's
#    window into the page's channel handler (resource_explorer_follow_pod_logs), and
#    `kubectl logs -f --timestamps` of the same stream into /dev/null, in alternating rounds
#    (RUNS, default 5): wall time and CPU time (the app's UI and web processes; kubectl's user
#    and system time), and their ratios per round, printed as median [min, max];
#  - latency: a container writing 10 lines every 10 ms for 3 s; the delay of each line from
#    the time the fake wrote it to its arrival in the page, or in kubectl's output;
#  - the log view: VIEW_LINES (20,000) lines at once and then 10 lines a second followed with
#    "All lines" in the explorer's Logs tab; the web process's memory (PSS, sampled every 2 s)
#    against its idle memory (taken IDLE_SETTLE_SECONDS (15) after the window shows), also as
#    the pages only it maps (private), and its CPU over TRICKLE_SECONDS (20) of the trickle;
#    the private pages are also taken once the explorer is open, just before the view opens,
#    which shows whether the throughput rounds left anything behind;
#  - megabyte lines: a container writing two 1 MiB lines every 100 ms without end, followed in
#    the Logs tab for MEGA_SECONDS (60); the web process's memory every 5 s. The page holds at
#    most 16 MiB of text in whole lines (a row draws at most 10,000 characters of one), and a
#    channel message carries at most 1 MiB of lines plus one line (a line still growing past
#    1 MiB comes in pieces), so the samples must stay flat once the buffer is full.
# Prints the figures; asserts nothing. Run under xvfb-run -a dbus-run-session -- (the target
# does).
#   follow_logs_bench.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail
binary=$1
fake=$2
runs=${RUNS:-5}
lines=${LINES:-100000}
view_lines=${VIEW_LINES:-20000}
trickle_seconds=${TRICKLE_SECONDS:-20}
mega_seconds=${MEGA_SECONDS:-60}
idle_settle=${IDLE_SETTLE_SECONDS:-15}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$here" rev-parse --show-toplevel)/desktop/testing}
explorer_dir=$(dirname "$testing_dir")/src/resource_explorer
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../testing/chatty_fixture.sh
source "$testing_dir/chatty_fixture.sh"
# shellcheck source=../src/resource_explorer/explorer_window.sh
source "$explorer_dir/explorer_window.sh"

work=$(mktemp -d)
cleanup() {
  wd_cleanup
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The explorer's fixture (namespace bulk, which the kubeconfig names) with the bench's pods.
PODS=20 "$explorer_dir/explorer_fixture.sh" "$(dirname "$testing_dir")/tests/fake_apiserver/fixture" "$work/fixture"
chatty_pods "$work/fixture" bulk "bulk-log:$lines:500:0" trickle-log:300:10:10 \
  "view-log:$((view_lines + 10 * (trickle_seconds + 120))):1:100:$view_lines" mega-log:100000000:2:100:0:1048576
wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig.raw" --fixture "$work/fixture" || fail "no fake API server"
jq '.contexts[].context.namespace = "bulk"' "$work/kubeconfig.raw" >"$work/kubeconfig"
chmod 600 "$work/kubeconfig"
export KUBECONFIG=$work/kubeconfig

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of the processes given, so far.
cpu_s() { for p in "$@"; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk -v t="$ticks" '{s += $1} END {printf "%.3f", s / t}'; }
pss_mb() { awk '/^Pss:/ {printf "%d", $2 / 1024}' "/proc/$1/smaps_rollup"; }
# The pages no other process maps (Private_Clean + Private_Dirty): unlike PSS, this does not move
# with how many other WebKit processes on the machine share the library pages.
private_mb() { awk '/^Private_(Clean|Dirty):/ {kb += $2} END {printf "%d", kb / 1024}' "/proc/$1/smaps_rollup"; }
rss_mb() { awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$1/status"; }
# median [min, max] of the numbers on stdin
spread() { sort -g | awk '{a[NR] = $1} END {printf "{\"median\": %s, \"min\": %s, \"max\": %s}", a[int((NR + 1) / 2)], a[1], a[NR]}'; }

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_window_size 1800 1000 || true
curl -sf -X POST "$WD_BASE/session/$WD_SESSION/timeouts" -H 'Content-Type: application/json' \
  -d '{"script": 300000}' >/dev/null
ui_pid=$(wd_app_pid)
[ -n "$ui_pid" ] || fail "cannot find the app's process"
web_pid=$(ps -e -o pid=,ppid=,comm= | awk -v p="$ui_pid" '$2 == p && $3 ~ /WebKitWebProces/ {print $1}' | head -n1)
[ -n "$web_pid" ] || fail "cannot find the app's web process"
ew_wait "the workbench" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
# The page gives back its start-up garbage about 12 s in: its idle memory is taken after that.
sleep "$idle_settle"
web_idle_pss=$(pss_mb "$web_pid")
web_idle_rss=$(rss_mb "$web_pid")
web_idle_private=$(private_mb "$web_pid")
# cores_of SECONDS PID..: the processes' CPU over the next SECONDS, in cores
cores_of() {
  local seconds=$1 before
  shift
  before=$(cpu_s "$@")
  sleep "$seconds"
  awk -v a="$(cpu_s "$@")" -v b="$before" -v s="$seconds" 'BEGIN {printf "%.3f", (a - b) / s}'
}
web_idle_cores=$(cores_of 5 "$web_pid")

# follow_in_page ID POD WANT_DELAYS: {lines, seconds, ended, events, p50, p99, max}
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
      request: {namespace: 'bulk', pod: '$2', container: 'chatty', previous: false, tailLines: 100000},
      streamId: '$1', onEvent: ch,
    }).then(() => {
      const seconds = (performance.now() - started) / 1000;
      delays.sort((a, b) => a - b);
      const at = (q) => delays.length ? delays[Math.min(delays.length - 1, Math.floor(q * delays.length))] : null;
      done({lines, seconds, ended, events, p50: at(0.5), p99: at(0.99), max: at(1)});
    }, (e) => done({error: String(e)}));"
}

# ---- throughput, alternating rounds --------------------------------------------------------
[ "$(jq -r .ok <<<"$(wd_invoke kubernetes_wrapper_init)")" = true ] || fail "the session did not load the kubeconfig"
time_ratios=()
cpu_ratios=()
rounds=()
for i in $(seq "$runs"); do
  cpu_before=$(cpu_s "$ui_pid" "$web_pid")
  r=$(follow_in_page "bulk-$i" bulk-log false)
  ours_cpu=$(awk -v a="$(cpu_s "$ui_pid" "$web_pid")" -v b="$cpu_before" 'BEGIN {printf "%.3f", a - b}')
  [ "$(jq -r .lines <<<"$r")" = "$lines" ] || fail "the page saw $(jq -c . <<<"$r")"
  ours_s=$(jq -r .seconds <<<"$r")
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" kubectl logs -f --timestamps bulk-log -c chatty >/dev/null
  read -r theirs_s user sys peak <"$work/time"
  theirs_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')
  time_ratios+=("$(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN {printf "%.3f", a / b}')")
  cpu_ratios+=("$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN {printf "%.3f", a / b}')")
  rounds+=("$(jq -nc --argjson s "$ours_s" --argjson c "$ours_cpu" --argjson ks "$theirs_s" --argjson kc "$theirs_cpu" \
    --argjson kp "$peak" '{quelmar_seconds: ($s * 1000 | round / 1000), quelmar_cpu_seconds: $c,
      kubectl_seconds: $ks, kubectl_cpu_seconds: $kc, kubectl_peak_rss_mb: ($kp / 1024 | floor)}')")
  echo "round $i: ${rounds[-1]}" >&2
done
ui_hwm=$(awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$ui_pid/status")
ours_latency=$(follow_in_page trickle-1 trickle-log true)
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

# ---- the log view --------------------------------------------------------------------------
viewer="[data-testid=explorer-detail] [data-testid=logs-viewer]"
# open_logs POD: the pod's Logs tab, following all its lines
open_logs() {
  ew_clear '[aria-label=explorer-filter]'
  ew_type '[aria-label=explorer-filter]' "metadata.name=$1"
  ew_wait "the pod $1" "document.querySelectorAll('[data-testid=explorer-row]').length === 1 && document.querySelector('[data-testid=explorer-row]').textContent.includes('$1')"
  ew_click '[data-testid=explorer-row]'
  ew_wait "the detail of $1" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === '$1'"
  ew_tab Logs
  ew_wait "the tail choice" "!!document.querySelector('[aria-label=logs-tail]')"
  wd_execute sync "const s = document.querySelector('[aria-label=logs-tail]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '100000');
    s.dispatchEvent(new Event('change', {bubbles: true})); return true" >/dev/null
  ew_wait "the Follow toggle" "document.querySelector('[aria-label=logs-follow]') && !document.querySelector('[aria-label=logs-follow]').disabled"
  ew_click '[aria-label=logs-follow]'
}

ew_open_explorer
ew_wait "the pods of bulk" "document.querySelectorAll('[data-testid=explorer-row]').length > 0"
web_explorer_cores=$(cores_of 5 "$web_pid")
web_explorer_pss=$(pss_mb "$web_pid")
web_explorer_private=$(private_mb "$web_pid")
open_logs view-log
for _ in $(seq 600); do
  [ "$(wd_execute sync "return /line [0-9]+ of/.test(document.querySelector('$viewer')?.textContent ?? '') &&
    Number(/line ([0-9]+) of/.exec([...document.querySelectorAll('$viewer .log-row')].at(-1).textContent)[1]) >= $view_lines")" = true ] && break
  sleep 0.2
done
shown=$(wd_execute sync "return [...document.querySelectorAll('$viewer .log-row')].at(-1)?.textContent.slice(0, 24) ?? null")
view_cpu_before=$(cpu_s "$web_pid")
ui_view_cpu_before=$(cpu_s "$ui_pid")
# memory every 2 s while it trickles (the collector makes single samples jump by tens of MB)
view_samples=()
view_private_samples=()
for _ in $(seq $((trickle_seconds / 2))); do
  sleep 2
  view_samples+=("$(pss_mb "$web_pid")")
  view_private_samples+=("$(private_mb "$web_pid")")
done
view_web_cores=$(awk -v a="$(cpu_s "$web_pid")" -v b="$view_cpu_before" -v s="$trickle_seconds" 'BEGIN {printf "%.3f", (a - b) / s}')
view_ui_cores=$(awk -v a="$(cpu_s "$ui_pid")" -v b="$ui_view_cpu_before" -v s="$trickle_seconds" 'BEGIN {printf "%.3f", (a - b) / s}')
view_pss=$(printf '%s\n' "${view_samples[@]}" | spread)
view_private=$(printf '%s\n' "${view_private_samples[@]}" | spread)
view_rss=$(rss_mb "$web_pid")

open_logs mega-log
mega=()
for t in $(seq 5 5 "$mega_seconds"); do
  sleep 5
  mega+=("$(jq -nc --argjson t "$t" --argjson pss "$(pss_mb "$web_pid")" --argjson rss "$(rss_mb "$web_pid")" \
    --argjson ui "$(rss_mb "$ui_pid")" '{seconds: $t, web_pss_mb: $pss, web_rss_mb: $rss, ui_rss_mb: $ui}')")
  echo "megabyte lines: ${mega[-1]}" >&2
done
mega_last=$(wd_execute sync "return [...document.querySelectorAll('$viewer .log-row')].at(-1)?.textContent.slice(-40) ?? null")

jq -n --argjson lines "$lines" --argjson rounds "$(printf '%s\n' "${rounds[@]}" | jq -s .)" \
  --argjson time_ratio "$(printf '%s\n' "${time_ratios[@]}" | spread)" \
  --argjson cpu_ratio "$(printf '%s\n' "${cpu_ratios[@]}" | spread)" \
  --argjson ui_hwm "$ui_hwm" --argjson ours_latency "$ours_latency" --argjson kubectl_latency "$kubectl_latency" \
  --argjson idle_pss "$web_idle_pss" --argjson idle_rss "$web_idle_rss" --argjson view_pss "$view_pss" \
  --argjson idle_private "$web_idle_private" --argjson view_private "$view_private" \
  --argjson view_rss "$view_rss" --argjson web_cores "$view_web_cores" --argjson ui_cores "$view_ui_cores" \
  --argjson view_lines "$view_lines" --argjson shown "$shown" --argjson idle_cores "$web_idle_cores" \
  --argjson explorer_cores "$web_explorer_cores" --argjson explorer_pss "$web_explorer_pss" --argjson explorer_private "$web_explorer_private" --argjson mega "$(printf '%s\n' "${mega[@]}" | jq -s .)" \
  --argjson mega_last "$mega_last" '{
  throughput: {lines: $lines, rounds: $rounds, time_ratio_to_kubectl: $time_ratio, cpu_ratio_to_kubectl: $cpu_ratio,
               ui_process_peak_rss_mb: $ui_hwm},
  trickle_delay_ms: {quelmar_ide: ($ours_latency | {lines, p50, p99, max}), kubectl_logs_f: $kubectl_latency},
  log_view: {lines: $view_lines, last_row_shown: $shown, web_idle_pss_mb: $idle_pss, web_idle_rss_mb: $idle_rss,
             web_pss_mb_with_the_explorer_open: $explorer_pss,
             web_pss_mb: $view_pss, web_rss_mb: $view_rss,
             web_pss_to_idle: ($view_pss | map_values(. / $idle_pss * 100 | round / 100)),
             web_idle_private_mb: $idle_private, web_private_mb_with_the_explorer_open: $explorer_private,
             web_private_mb: $view_private,
             web_private_to_idle: ($view_private | map_values(. / $idle_private * 100 | round / 100)),
             web_cores_at_idle: $idle_cores, web_cores_with_the_explorer_open: $explorer_cores,
             web_cores_while_trickling: $web_cores, ui_cores_while_trickling: $ui_cores},
  megabyte_lines: {samples: $mega, last_row_end: $mega_last,
                   web_pss_growth_mb_after_30s: (($mega | last | .web_pss_mb) - ($mega | map(select(.seconds == 30)) | first // ($mega | first) | .web_pss_mb))}}'
