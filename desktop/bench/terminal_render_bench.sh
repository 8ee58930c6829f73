#!/usr/bin/env bash
# Terminal output rendered by the page's terminal widget in the real window, beside the two
# limits under it: the bare pseudo-terminal, and the same widget alone in a bare window.
#
# The window: the user's first terminal runs `head -c N /dev/urandom | base64` (N = 3/4 of
# QUELMAR_TERMINAL_BENCH_MB, default 100, so that much base64 text comes out), then asks the
# widget for its cursor position (ESC [ 6 n) and prints a marker once the widget has answered.
# The widget answers only after it has parsed everything before the question, so the marker's
# arrival in the page ends the measurement. The clock starts at the page's own key-down of
# Enter. After each window run, the web process's peak resident set (VmHWM) is read, and its
# resident set (VmRSS) 3 s later, so a second run shows whether memory stays bounded by the
# scrollback (50,000 lines). Output the widget had to refuse (it takes at most about 50 MB
# ahead of its parser; the page pauses the session's output long before that) is counted in
# the last column.
# The bare pseudo-terminal: the same command on a pseudo-terminal read in a tight loop (the
# PTY benchmark's bare mode): what the kernel delivers.
# The reference: the front end's probe/terminal-reference.html, built here, in a bare
# WebKitGTK window of the app window's size: the same widget build, options, fonts, add-ons and
# renderer, in a host of the app terminal's size, fed the same number of bytes of the same kind
# of text from memory in 1 MiB writes, two waiting at most, each next one as soon as the
# widget's write callback says the one before has been parsed: what this machine's webview and
# widget can draw at best. It draws as the app's window does: where the app's terminal has no
# GPU renderer (GL in software only), neither has the reference, and its window has no
# composited layers either. QUELMAR_TERMINAL_BENCH_REFERENCE=dom or webgl chooses otherwise;
# QUELMAR_TERMINAL_BENCH_REFERENCE_FLAGS are further options of the bare window.
#
# The floor: the same page in the same bare window fed by a pseudo-terminal of the window's own
# (bare_webview --pty-extension, bare_pty_extension.c): the same command, read on the window's
# main loop and handed to the web process as plain byte messages, one on its way at a time,
# each written to the widget as it comes under the page's flow control. No events, no JSON, no
# bridge: what any page in another process pays to be handed a terminal's output here, beside
# which the window's own transport and page are set.
#
# The four run QUELMAR_TERMINAL_BENCH_RUNS times (default 5), their order rotating from round
# to round; each round prints the four rates and the window's ratios to the others, and the
# ratios are summed up with their spread (median, middle half, range). After them the same
# output goes through a session that no widget shows, for what the bridge alone delivers, in
# as many rounds alternating with the bare terminal, with the bytes per event and the events
# per batch the page got.
# Then the cost of one drawn frame to the page's main thread, in the window and in the reference:
# a screenful of fresh lines every 50 ms, 150 times, timed by terminal_frame_probe.js, printed
# per part (the widget's script, style and layout, the rest of the frame up to its end) with the
# window's ratio to the reference.
# Last, the reference page runs in the app's own web view (the app's settings, web process
# extension, scheme and content policy), QUELMAR_TERMINAL_BENCH_RUNS more rotating rounds
# beside the bare window: from memory as there, and from a real session whose output comes the
# way the app's terminal gets it (the app's transport, flow control and joins), with none of the
# rest of the app's page. So the gap splits into the web view's set-up (view / ref), the way
# output comes (session / view) and our page (the window's /ref against session / ref). The
# frames the widget drew per MB are printed beside them, and the CPU time the web process's main
# thread took per MB in the two feeds: that thread is busy throughout both, so their ratio says
# what the session's way costs the page with less of this machine's noise than the rates.
# Prints the figures; asserts nothing. Needs the front end's packages (scripts/deps.sh).
#   xvfb-run -a dbus-run-session -- terminal_render_bench.sh <quelmar-ide> [<quelmar_pty_output_bench> [<quelmar_bare_webview>]]
set -euo pipefail
binary=$1
pty_bench=${2:-$(dirname "$binary")/../desktop/bench/quelmar_pty_output_bench}
bare_webview=${3:-$(dirname "$pty_bench")/quelmar_bare_webview}
frontend=$(cd "$(dirname "${BASH_SOURCE[0]}")/../frontend" && pwd)
mb=${QUELMAR_TERMINAL_BENCH_MB:-100}
runs=${QUELMAR_TERMINAL_BENCH_RUNS:-5}
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
work=$(mktemp -d)
cleanup() {
  [ -n "${REF_PID:-}" ] && kill "$REF_PID" 2>/dev/null
  wd_cleanup
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wd_find() {
  jq -n --arg css "$1" '{using: "css selector", value: $css}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' -d @- |
    jq -r '.value["element-6066-11e4-a52e-4f735466cecf"] // empty'
}
type_line() {
  local el
  el=$(wd_find '[data-testid=terminal-panel] .xterm-helper-textarea')
  [ -n "$el" ] || fail "no terminal input"
  jq -n --arg t "$1" '{text: ($t + "\ue007")}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$el/value" -H 'Content-Type: application/json' -d @- >/dev/null
}
wait_js() {  # wait_js <what> <js> <tries of 0.1 s>
  for _ in $(seq "$3"); do
    [ "$(wd_execute sync "return !!($2)")" = true ] && return 0
    sleep 0.1
  done
  fail "$1"
}

[ -d "$frontend/node_modules/@xterm/xterm" ] || fail "the front end's packages are missing (scripts/deps.sh)"
# built into the app's build folder (bin/..), its Vite cache too: nothing lands in the checkout
pages=$(cd "$(dirname "$binary")/.." && pwd)/bench-pages
(cd "$frontend" && QUELMAR_BENCH_VITE_CACHE=$pages/vite-cache npx vite build -c vite.termref.config.ts \
  --outDir "$pages/reference" --emptyOutDir --logLevel warn) || fail "the reference page did not build"

wd_isolated_home "$work"
printf "PS1='READY> '\n" >"$HOME/.bashrc"
wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
version=$(wd_invoke 'plugin:app|version' | jq -c '.v')
wd_invoke settings_update_startup_metadata \
  "{update: {hasSeenGuide: true, hasSeenKnownIssues: true, lastSeenWhatsNewVersion: $version}}" >/dev/null
wd_navigate "$(wd_url)"
wd_wait_for_app_page || fail "the page did not load again"
wait_js "no terminal" "document.querySelector('[data-testid=terminal-panel] .xterm') && !document.querySelector('[data-testid=workbench-busy]')" 300
sleep 1

ui_pid=$(wd_app_pid)
[ -n "$ui_pid" ] || fail "cannot find the app's process"
find_web_pid() {
  web_pid=""
  for pid in $(pgrep -P "$ui_pid"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "" ] && [[ "$(readlink "/proc/$pid/exe")" == */WebKitWebProcess ]] && web_pid=$pid
  done
  [ -n "$web_pid" ] || fail "cannot find the web process"
}
find_web_pid
renderer=$(wd_execute sync "return document.querySelector('[data-testid=terminal-panel] .xterm-screen canvas') ? 'WebGL' : 'DOM'" | jq -r .)
# The page is told only "Apple GPU"; the driver the web process mapped says what draws.
gl=$(grep -oE '[a-z0-9_]+_dri\.so|libgallium[^/ ]*\.so|libGLX_[a-z]+\.so' "/proc/$web_pid/maps" | sort -u | tr '\n' ' ')
echo "window renderer $renderer; GL drivers of the web process: ${gl:-none}" >&2
# The reference window, the size of the app's, its widget's host the size of the app terminal's.
size=$(wd_execute sync "const host = document.querySelector('[data-testid=terminal-panel] .xterm').parentElement.getBoundingClientRect();
  return [innerWidth, innerHeight, Math.floor(host.width), Math.floor(host.height)].join(' ')" | jq -r .)
read -r view_w view_h host_w host_h <<<"$size"
reference_renderer=${QUELMAR_TERMINAL_BENCH_REFERENCE:-$([ "$renderer" = DOM ] && echo dom || echo webgl)}
reference_flags=${QUELMAR_TERMINAL_BENCH_REFERENCE_FLAGS-$([ "$renderer" != DOM ] || echo --no-compositing)}
pty_extension=$(dirname "$bare_webview")/bare-pty-extension
[ -f "$pty_extension/libquelmar_bare_pty_extension.so" ] || fail "the bare window's transport is missing: $pty_extension"
coproc REF { exec "$bare_webview" --control --file-access "--size=${view_w}x${view_h}" $reference_flags "--pty-extension=$pty_extension" \
  "file://$pages/reference/terminal-reference.html?w=$host_w&h=$host_h&renderer=$reference_renderer" 2>"$work/reference.log"; }
REF_PID=$REF_PID
# The coprocess's pipes exist only in this shell (not in subshells), so the answer goes to REPORT.
reference_report() {  # sets REPORT to the page's next report for which the jq test $1 holds
  local line
  while read -r -t 900 line <&"${REF[0]}"; do
    [[ $line == "bench: "* ]] || continue
    line=${line#bench: }
    jq -e 'has("error")' <<<"$line" >/dev/null && fail "the reference page failed: $line"
    if jq -e "$1" <<<"$line" >/dev/null; then
      REPORT=$line
      return 0
    fi
  done
  fail "the reference page stopped answering: $(cat "$work/reference.log")"
}
reference_report 'has("ready")'
reference=$REPORT
echo "!hide" >&"${REF[1]}"
echo "reference window ${view_w}x${view_h}, widget $(jq -r '"\(.cols)x\(.rows), renderer \(.renderer)"' <<<"$reference")" >&2

status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$web_pid/status"; }
echo "web process $web_pid, renderer $renderer, before: VmHWM $(( $(status_kb VmHWM) / 1024 )) MiB, VmRSS $(( $(status_kb VmRSS) / 1024 )) MiB" >&2

# Byte counts and the end marker, seen by a listener of its own on each session's output.
wd_execute sync "window.__B = {bytes: 0, start: 0, end: 0, last: 0, armed: false};
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && window.__B.armed && !window.__B.start) window.__B.start = performance.now();
  }, true);
  const tail = new TextDecoder('latin1');  // the marker is ASCII; a spread of the bytes would cost the page more than this
  for (let i = 1; i <= 64; i++) window.__QUELMAR_IPC__.listen('pty-data-' + i, (e) => {
    const b = window.__B;
    if (!b.start || b.end) return;
    const d = e.payload.data;
    b.bytes += d.length;
    b.last = performance.now();
    if (tail.decode(d.subarray(-48)).includes('BENCH-END-42')) b.end = performance.now();
  });
  return true;" >/dev/null

raw=$((mb * 750000))
# The bare terminal's rate of the same command, in MB/s (10^6 bytes).
bare_run() {
  QUELMAR_PTY_BENCH_COMMAND="head -c $raw /dev/urandom | base64" "$pty_bench" 0 bare |
    awk '/^bare pseudo-terminal:/ {printf "%.3f\n", $3 / 1e6 / $6}'
}
window_run() {  # prints "bytes seconds hwm rss dropped"
  wd_execute sync "Object.assign(window.__B, {bytes: 0, start: 0, end: 0, last: 0, armed: true}); return true" >/dev/null
  type_line "head -c $raw /dev/urandom | base64; printf '\\033[6n'; read -rs -d R; echo BENCH-END-\$((40+2))"
  # Output the widget refused may take the cursor question with it: then the run ends once
  # nothing has arrived for 5 s, at the last output.
  wait_js "run $run did not finish" "window.__B.end > 0 || (document.querySelector('[data-dropped-output-bytes]') && window.__B.last && performance.now() - window.__B.last > 5000)" 6000
  local result bytes seconds hwm dropped
  result=$(wd_execute sync "return window.__B")
  bytes=$(jq -r '.bytes' <<<"$result")
  seconds=$(jq -r '((if .end > 0 then .end else .last end) - .start) / 1000' <<<"$result")
  hwm=$(( $(status_kb VmHWM) / 1024 ))
  sleep 3
  dropped=$(wd_execute sync "return document.querySelector('[data-dropped-output-bytes]')?.dataset.droppedOutputBytes ?? '0'" | jq -r .)
  echo "$bytes $seconds $hwm $(( $(status_kb VmRSS) / 1024 )) $dropped"
  type_line "clear"
  sleep 1
}
# What `base64` writes for $raw bytes, on a terminal (each LF becomes CR LF): what the reference gets.
text=$(( (raw + 2) / 3 * 4 ))
reference_bytes=$(( text + 2 * ((text + 75) / 76) ))
reference_run() {  # sets ref to the rate in MB/s
  echo "!show" >&"${REF[1]}"
  echo "window.__termRef.run($reference_bytes)" >&"${REF[1]}"
  reference_report 'has("seconds")'
  echo "!hide" >&"${REF[1]}"
  ref=$(jq -r '.bytes / 1e6 / .seconds' <<<"$REPORT")
}
floor_run() {  # sets floor to the rate in MB/s and floor_report to the page's report
  echo "!show" >&"${REF[1]}"
  echo "window.__termRef.runBare($raw)" >&"${REF[1]}"
  reference_report 'has("seconds")'
  echo "!hide" >&"${REF[1]}"
  floor_report=$REPORT
  floor=$(jq -r '.bytes / 1e6 / .seconds' <<<"$REPORT")
}
printf "%-6s %10s %10s %11s %10s %9s %9s %9s %12s %12s %12s %10s %12s\n" run "bare MB/s" "ref MB/s" "floor MB/s" "MB/s" \
  "/bare" "/ref" "/floor" "seconds" "VmHWM (MiB)" "VmRSS 3 s on" "dropped" "floor kB/msg"
to_bare=()
to_reference=()
to_floor=()
reference_to_bare=()
floor_to_bare=()
for run in $(seq "$runs"); do
  # W R B F, R B F W, B F W R, ...: each takes each place in turn.
  for step in 0 1 2 3; do
    case $(( (run - 1 + step) % 4 )) in
      0) read -r bytes seconds hwm rss dropped < <(window_run) ;;
      1) reference_run ;;
      2) bare=$(bare_run) ;;
      3) floor_run ;;
    esac
  done
  rate=$(jq -rn "$bytes / 1e6 / $seconds")
  to_bare+=("$(jq -rn "$rate / $bare")")
  to_reference+=("$(jq -rn "$rate / $ref")")
  to_floor+=("$(jq -rn "$rate / $floor")")
  reference_to_bare+=("$(jq -rn "$ref / $bare")")
  floor_to_bare+=("$(jq -rn "$floor / $bare")")
  printf "%-6s %10.1f %10.1f %11.1f %10.1f %9.3f %9.3f %9.3f %12.2f %12s %12s %10s %12.0f\n" "$run" "$bare" "$ref" "$floor" \
    "$rate" "${to_bare[-1]}" "${to_reference[-1]}" "${to_floor[-1]}" "$seconds" "$hwm" "$rss" "$dropped" \
    "$(jq -r '.bytes / .pieces / 1000' <<<"$floor_report")"
done
spread() {  # spread <name> <ratio>...
  local name=$1
  shift
  printf '%s\n' "$@" | jq -sr --arg name "$name" 'sort as $v | def q(f): (f * (($v | length) - 1)) as $at
      | ($at | floor) as $lo | ([$lo + 1, ($v | length) - 1] | min) as $hi | $v[$lo] + ($v[$hi] - $v[$lo]) * ($at - $lo);
    def r: . * 100 | round / 100;
    "\($name) over \($v | length) rotating rounds: median \(q(0.5) | r)x, middle half \(q(0.25) | r)-\(q(0.75) | r), range \($v[0] | r)-\($v[-1] | r)"'
}
spread "window / bare" "${to_bare[@]}"
spread "window / reference" "${to_reference[@]}"
spread "window / floor" "${to_floor[@]}"
spread "reference / bare" "${reference_to_bare[@]}"
spread "floor / bare" "${floor_to_bare[@]}"

# What a drawn frame costs the page's main thread, in the window and in the reference: a
# screenful of fresh lines every 50 ms, 150 times, so each is a frame of its own with the thread
# otherwise idle, in as many rounds, the two alternating (terminal_frame_probe.js times them).
probe=$(grep -v '^ *//' "$(dirname "${BASH_SOURCE[0]}")/terminal_frame_probe.js" | tr '\n' ' ')
echo "$probe" >&"${REF[1]}"
wd_execute sync "$probe; return true" >/dev/null
screen_raw=$(( 57 * ($(jq -r .rows <<<"$reference") + 1) ))  # base64 makes 76 characters a line of 57 bytes
window_frames() {  # prints the window's summary
  wd_execute sync "Object.assign(window.__B, {bytes: 0, start: 0, end: 0, last: 0, armed: true});
    Object.assign(window.__frames, {frames: [], on: true}); return true" >/dev/null
  type_line "for i in \$(seq 150); do head -c $screen_raw /dev/urandom | base64; sleep 0.05; done; echo BENCH-END-\$((40+2))"
  wait_js "the window's frames did not finish" "window.__B.end > 0" 3000
  wd_execute sync "window.__frames.on = false; return window.__frames.summary()"
  type_line "clear"
  sleep 1
}
reference_frames() {  # sets REPORT to the reference's summary
  echo "!show" >&"${REF[1]}"
  echo "Object.assign(window.__frames, {frames: [], on: true}); window.__termRef.bursts(150, 50)" >&"${REF[1]}"
  reference_report 'has("bursts")'
  echo "window.__frames.on = false; window.webkit.messageHandlers.bench.postMessage(JSON.stringify({frame: window.__frames.summary()}))" >&"${REF[1]}"
  reference_report 'has("frame")'
  echo "!hide" >&"${REF[1]}"
  REPORT=$(jq -c .frame <<<"$REPORT")
}
printf "%-6s %14s %9s %9s %9s %9s %14s %9s %9s %9s %9s %9s\n" run "window ms/fr" script layout rest frames \
  "ref ms/fr" script layout rest frames "/ref"
frame_to_reference=()
for run in $(seq "$runs"); do
  if (( run % 2 )); then
    window_frame=$(window_frames)
    reference_frames
  else
    reference_frames
    window_frame=$(window_frames)
  fi
  frame_to_reference+=("$(jq -rn "$window_frame.total / $REPORT.total")")
  read -ra parts < <(jq -rn --argjson w "$window_frame" --argjson r "$REPORT" \
    '[$w, $r] | map(.total, .script, .layout, .rest, .frames) | join(" ")')
  printf "%-6s %14.2f %9.2f %9.2f %9.2f %9d %14.2f %9.2f %9.2f %9.2f %9d %9.3f\n" "$run" "${parts[@]}" "${frame_to_reference[-1]}"
done
spread "window / reference, main-thread ms per drawn frame" "${frame_to_reference[@]}"

# The same output from a session that no widget shows: what the bridge alone delivers, in
# rounds alternating with the bare terminal, since both move with the machine's load. The
# listener also counts the events and the batches they came in (a batch's events are
# dispatched in one go, before any microtask runs).
bridge_run() {  # prints "MB/s bytes-per-event events-per-batch"
  local result
  result=$(wd_execute async "const done = arguments[arguments.length - 1];
    (async () => {
      const ipc = window.__QUELMAR_IPC__;
      let bytes = 0, first = 0, last = 0, events = 0, batches = 0, inBatch = false;
      const id = await ipc.invoke('pty_spawn', {file: '/bin/bash', args: ['-c', 'sleep 0.5; head -c $raw /dev/urandom | base64'], cols: 80, rows: 24});
      await ipc.listen('pty-data-' + id, (e) => {
        if (!first) first = performance.now();
        if (!inBatch) { inBatch = true; batches++; queueMicrotask(() => { inBatch = false; }); }
        events++;
        bytes += e.payload.data.length;
        last = performance.now();
      });
      await new Promise((resolve) => ipc.listen('pty-exit-' + id, resolve));
      done({bytes, events, batches, seconds: (last - first) / 1000});
    })().catch((e) => done({error: String(e)}));")
  jq -e 'has("error")' <<<"$result" >/dev/null && fail "the bridge run failed: $result"
  jq -r '"\(.bytes / 1e6 / .seconds) \(.bytes / .events) \(.events / .batches)"' <<<"$result"
}
printf "%-6s %10s %12s %9s %14s %16s   (no widget: the bridge alone)\n" run "bare MB/s" "bridge MB/s" "/bare" \
  "bytes/event" "events/batch"
bridge_to_bare=()
for run in $(seq "$runs"); do
  if (( run % 2 )); then
    bare=$(bare_run)
    read -r rate per_event per_batch < <(bridge_run)
  else
    read -r rate per_event per_batch < <(bridge_run)
    bare=$(bare_run)
  fi
  bridge_to_bare+=("$(jq -rn "$rate / $bare")")
  printf "%-6s %10.1f %12.1f %9.3f %14.0f %16.1f\n" "$run" "$bare" "$rate" "${bridge_to_bare[-1]}" "$per_event" "$per_batch"
done
spread "bridge / bare" "${bridge_to_bare[@]}"
# The reference page in the app's own web view (served there in builds with the automation mode).
origin=$(wd_execute sync "return location.origin" | jq -r .)
wd_navigate "$origin/probe/terminal-reference.html?w=$host_w&h=$host_h&renderer=$reference_renderer"
wait_js "the reference page did not start in the app's window" "(window.__termRefReports || []).length > 0" 300
in_view=$(wd_execute sync "return window.__termRefReports[0]")
find_web_pid  # a navigation may have moved the page to another web process
jq -e 'has("error")' <<<"$in_view" >/dev/null && fail "the reference page failed in the app's window: $in_view"
# CPU time of the web process's main thread (page script, style, layout, paint and the delivery
# of the app's messages all run there), in clock ticks.
clock_ticks=$(getconf CLK_TCK)
main_thread_ticks() { awk '{print $14 + $15}' "/proc/$web_pid/task/$web_pid/stat"; }
in_view_run() {  # in_view_run <call>: sets VIEW to the page's report of window.__termRef.<call>, and
  # VIEW_CPU to the main thread's CPU milliseconds per MB meanwhile
  local before ticks
  ticks=$(main_thread_ticks)
  before=$(wd_execute sync "window.__termRef.$1; return window.__termRefReports.length")
  wait_js "the reference page in the app's window did not finish" "window.__termRefReports.length > $before" 6000
  VIEW=$(wd_execute sync "return window.__termRefReports[window.__termRefReports.length - 1]")
  ticks=$(( $(main_thread_ticks) - ticks ))
  jq -e 'has("error")' <<<"$VIEW" >/dev/null && fail "the reference page failed in the app's window: $VIEW"
  VIEW_CPU=$(jq -r --argjson t "$ticks" --argjson hz "$clock_ticks" '$t * 1000 / $hz / (.bytes / 1e6)' <<<"$VIEW")
  return 0
}
frames_per_mb() { jq -r '.renders / (.bytes / 1e6)' <<<"$1"; }
echo "the reference page in the app's web view: widget $(jq -r '"\(.cols)x\(.rows), renderer \(.renderer)"' <<<"$in_view")" >&2
printf "%-6s %10s %10s %12s %9s %9s %12s %12s %12s %12s %14s %14s\n" run "ref MB/s" "view MB/s" "session MB/s" "view/ref" \
  "sess/ref" "sess/view" "ref fr/MB" "view fr/MB" "sess fr/MB" "view cpu ms/MB" "sess cpu ms/MB"
view_to_reference=()
session_to_reference=()
session_to_view=()
session_cpu_to_view=()
for run in $(seq "$runs"); do
  for step in 0 1 2; do
    case $(( (run - 1 + step) % 3 )) in
      0) in_view_run "run($reference_bytes)"; from_memory=$VIEW; memory_cpu=$VIEW_CPU ;;
      1) reference_run; reference_report=$REPORT ;;
      2) in_view_run "runPty($raw)"; from_session=$VIEW; session_cpu=$VIEW_CPU ;;
    esac
  done
  view_rate=$(jq -r '.bytes / 1e6 / .seconds' <<<"$from_memory")
  session_rate=$(jq -r '.bytes / 1e6 / .seconds' <<<"$from_session")
  view_to_reference+=("$(jq -rn "$view_rate / $ref")")
  session_to_reference+=("$(jq -rn "$session_rate / $ref")")
  session_to_view+=("$(jq -rn "$session_rate / $view_rate")")
  # A short run (the smoke size) can take less than one clock tick from memory: no ratio then.
  if jq -en "$memory_cpu > 0" >/dev/null; then session_cpu_to_view+=("$(jq -rn "$session_cpu / $memory_cpu")"); fi
  printf "%-6s %10.1f %10.1f %12.1f %9.3f %9.3f %12.3f %12.1f %12.1f %12.1f %14.1f %14.1f\n" "$run" "$ref" "$view_rate" \
    "$session_rate" "${view_to_reference[-1]}" "${session_to_reference[-1]}" "${session_to_view[-1]}" \
    "$(frames_per_mb "$reference_report")" "$(frames_per_mb "$from_memory")" "$(frames_per_mb "$from_session")" \
    "$memory_cpu" "$session_cpu"
done
spread "in the app's view / bare window (set-up)" "${view_to_reference[@]}"
spread "session / memory in the app's view (transport)" "${session_to_view[@]}"
spread "session in the app's view / bare window" "${session_to_reference[@]}"
((${#session_cpu_to_view[@]} == 0)) ||
  spread "session / memory in the app's view, main-thread CPU per MB" "${session_cpu_to_view[@]}"
echo "($mb MB of base64 per run; MB = 10^6 bytes; window renderer $renderer, reference $(jq -r .renderer <<<"$reference"))"
