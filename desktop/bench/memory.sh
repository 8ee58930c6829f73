#!/usr/bin/env bash
# Memory of the webview: the proportional set size (Pss of /proc/PID/smaps_rollup) of
# quelmar-ide's processes against a fake cluster, beside a bare GTK 3 + WebKitGTK 4.1 window
# with an empty page, in the same X server and session bus.
#
# Each round (QUELMAR_MEMORY_ROUNDS, default 3; odd rounds in this order, even rounds in the
# reverse order) measures:
#   bare window      bare_webview on about:blank, once the page has loaded
#   app (plain)      quelmar-ide started as a user starts it, once its window is mapped
#   app (WebDriver)  quelmar-ide started by WebKitWebDriver in its automation mode, once the
#                    context list shows the cluster's contexts; then the journey:
#   journey          in the same session: a resource explorer lists the pods of a namespace of
#                    QUELMAR_MEMORY_PODS pods (default 1,216) page by page at 500 a page, the
#                    Logs tab follows a chatty container (20 lines every 100 ms) for
#                    QUELMAR_MEMORY_FOLLOW_SECONDS (default 20), and a terminal runs a command
#                    that prints 20,000 lines; measured with all of them open
#   after closing    the same session, QUELMAR_MEMORY_AFTER_CLOSE seconds (default 30) after
#                    the explorer and the terminal were closed
# QUELMAR_MEMORY_JOURNEY names the parts of the journey to walk (default "pages logs terminal":
# pages lists every pod, logs follows the chatty pod's log, terminal prints the lines), so what
# each kind of panel keeps after it closes can be measured on its own. With
# QUELMAR_MEMORY_PROBE set to a page expression, its value is printed at every measure of the
# WebDriver session (for example what bench/heap_probe.cpp reports of the script heap).
# With QUELMAR_MEMORY_KNOBS=1 the last round also measures the bare window with each memory
# setting bare_webview offers.
# Every run starts from a fresh home, as on a first start, and is left to settle for
# QUELMAR_MEMORY_SETTLE seconds (default 15: the page's start-up garbage is given back about
# 12 s after its first screen; not for "after closing", which is taken at its time), then sampled QUELMAR_MEMORY_SAMPLES times (default 5) a second apart. The table shows
# per run the median over rounds of the per-round medians in MB (10^6 bytes), per process kind
# (other: any further descendant of the UI process) and in total. Then the three ratios, each
# per round and as median [min, max]:
#   idle             app (plain) / bare window
#   journey          journey / bare window
#   after closing    after closing / app (WebDriver), the same session's idle
# and the same three from the pages no other process maps (Private_Clean + Private_Dirty) and
# from the anonymous pages, which other programs' WebKit processes on the machine do not move.
# Screenshots of the journey and of the state after closing go to <out dir>. Prints the
# figures; asserts nothing.
#   xvfb-run -a dbus-run-session -- memory.sh <quelmar-ide> <fake-apiserver> <bare_webview> <out dir>
set -euo pipefail
binary=$1
fake=$2
bare=$3
out_dir=$4
settle=${QUELMAR_MEMORY_SETTLE:-15}
samples=${QUELMAR_MEMORY_SAMPLES:-5}
rounds=${QUELMAR_MEMORY_ROUNDS:-3}
pods=${QUELMAR_MEMORY_PODS:-1216}
follow_seconds=${QUELMAR_MEMORY_FOLLOW_SECONDS:-20}
after_close=${QUELMAR_MEMORY_AFTER_CLOSE:-30}
journey_parts=" ${QUELMAR_MEMORY_JOURNEY:-pages logs terminal} "
probe=${QUELMAR_MEMORY_PROBE:-}
probing=0
mkdir -p "$out_dir"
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
fake_pid=""
run_pid=""
cleanup() {
  wd_cleanup
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "memory.sh: $*" >&2
  exit 1
}

# The explorer's fixture (namespace bulk, which the kubeconfig names) with a chatty pod.
PODS=$pods "$explorer_dir/explorer_fixture.sh" "$(dirname "$testing_dir")/tests/fake_apiserver/fixture" "$work/fixture"
chatty_pods "$work/fixture" bulk chatty-log:100000000:20:100:0
"$fake" --port 0 --kubeconfig "$work/kubeconfig.raw" --fixture "$work/fixture" >"$work/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig.raw" ] && break; sleep 0.1; done
[ -s "$work/kubeconfig.raw" ] || fail "the fake cluster did not start: $(cat "$work/fake.log")"
jq '.contexts[].context.namespace = "bulk"' "$work/kubeconfig.raw" >"$work/kubeconfig"
chmod 600 "$work/kubeconfig"
export KUBECONFIG=$work/kubeconfig

# The process tree under a PID, as "pid kind" lines; kind is ui for the root.
process_tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p
    }' | while read -r pid; do
    local exe kind
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$pid:${exe##*/}" in
      "$1":*) kind=ui ;;
      *:WebKitWebProcess) kind=web ;;
      *:WebKitNetworkProcess) kind=network ;;
      *) kind=other ;;
    esac
    echo "$pid $kind"
  done
}

# One sample: "ui web network other total private anonymous" in kB: Pss by kind, their total,
# the total of the pages no other process maps (Private_Clean + Private_Dirty), and the total of
# the anonymous pages (what the processes allocated, no code or files).
sample() {
  process_tree "$1" | while read -r pid kind; do
    echo "$kind $(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} /^Anonymous:/ {a = $2} END {print p + 0, u + 0, a + 0}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0 0 0)"
  done | awk '{ kb[$1] += $2; total += $2; private += $3; anonymous += $4 }
    END { printf "%d %d %d %d %d %d %d\n", kb["ui"], kb["web"], kb["network"], kb["other"], total, private, anonymous }'
}

round=0
# measure <label> <pid> [settle seconds]: settles, samples and appends the round's medians to
# the results as "round<TAB>label<TAB>ui<TAB>web<TAB>network<TAB>other<TAB>total<TAB>private<TAB>anonymous"
# in MB.
measure() {
  local label=$1 pid=$2
  sleep "${3:-$settle}"
  for _ in $(seq "$samples"); do
    sample "$pid"
    sleep 1
  done >"$work/samples"
  echo "round $round, processes of $label: $(process_tree "$pid" | awk '{print $2}' | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')" >&2
  awk -v label="$label" -v round="$round" '
    { for (i = 1; i <= 7; i++) v[i, NR] = $i }
    END {
      printf "%s\t%s", round, label
      for (i = 1; i <= 7; i++) {
        n = 0; for (r = 1; r <= NR; r++) col[++n] = v[i, r]
        for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (col[b] < col[a]) { t = col[a]; col[a] = col[b]; col[b] = t }
        m = (n % 2) ? col[(n + 1) / 2] : (col[n / 2] + col[n / 2 + 1]) / 2
        printf "\t%.1f", m * 1024 / 1e6
      }
      printf "\n"
    }' "$work/samples" >>"$work/results"
  if [ -n "$probe" ] && [ "$probing" = 1 ]; then
    echo "round $round, probe at $label: $(wd_execute sync "try { return String($probe); } catch (e) { return 'probe failed: ' + e; }")" >&2
  fi
}

wait_gone() {
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill "$1" 2>/dev/null || true
}

# wait_js WHAT JS [tries of 0.1 s, default 600]: waits for a page condition.
wait_js() {
  for _ in $(seq "${3:-600}"); do
    [ "$(wd_execute sync "try { return !!($2); } catch (e) { return false; }")" = true ] && return 0
    sleep 0.1
  done
  wd_screenshot "$out_dir/memory-failed.png"
  fail "round $round: waiting for $1 timed out (screenshot $out_dir/memory-failed.png)"
}

# The app through WebDriver: its idle memory once the context list is filled, then the
# journey, then the memory after closing the journey's panels.
measure_journey() {
  wd_isolated_home "$work/webdriver-$round"
  wd_start_driver || fail "no WebDriver"
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the app's page did not load: $(wd_url)"
  curl -sf -X POST "$WD_BASE/session/$WD_SESSION/timeouts" -H 'Content-Type: application/json' \
    -d '{"script": 120000}' >/dev/null
  wait_js "the context list" "document.querySelectorAll('[data-testid^=\"context-row-\"]').length > 0" 300
  wait_js "the workbench" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
  local ui_pid
  ui_pid=$(wd_app_pid)
  [ -n "$ui_pid" ] || fail "cannot find the app's process"
  probing=1
  measure "app (WebDriver)" "$ui_pid"
  local before
  before=$(wd_execute sync "return [...document.querySelectorAll('[data-testid=panel-tab]')].map((t) => t.dataset.tabId)")

  # The explorer lists every pod of bulk, 500 a page.
  if [[ $journey_parts == *" pages "* || $journey_parts == *" logs "* ]]; then
    ew_open_explorer
  fi
  if [[ $journey_parts == *" pages "* ]]; then
    wait_js "the first page of pods" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.includes(' of ')"
    ew_click '[aria-label=explorer-page-size]'
    wait_js "the page-size menu" "[...document.querySelectorAll('[role=menuitem]')].some((e) => e.textContent === '500 / page')"
    wd_execute sync "[...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent === '500 / page').click(); return true" >/dev/null
    wait_js "a page of 500 pods" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-500 of')"
    local page=1
    while [ "$(wd_execute sync "return !document.querySelector('[aria-label=explorer-next-page]').disabled")" = true ]; do
      ew_click '[aria-label=explorer-next-page]'
      page=$((page + 1))
      wait_js "page $page of the pods" "document.querySelector('.table-paging .page-number')?.textContent === 'Page $page' &&
        document.querySelector('[data-testid=explorer-page-range]')?.textContent.replace(/,/g, '').startsWith('$(((page - 1) * 500 + 1))-')"
    done
    echo "round $round: $page pages of pods listed" >&2
  fi

  if [[ $journey_parts == *" logs "* ]]; then
    # The chatty pod's log, followed.
    ew_clear '[aria-label=explorer-filter]'
    ew_type '[aria-label=explorer-filter]' "metadata.name=chatty-log"
    wait_js "the chatty pod" "document.querySelectorAll('[data-testid=explorer-row]').length === 1 && document.querySelector('[data-testid=explorer-row]').textContent.includes('chatty-log')"
    ew_click '[data-testid=explorer-row]'
    wait_js "the chatty pod's detail" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'chatty-log'"
    ew_tab Logs
    wait_js "the Follow toggle" "document.querySelector('[aria-label=logs-follow]') && !document.querySelector('[aria-label=logs-follow]').disabled"
    ew_click '[aria-label=logs-follow]'
    wait_js "followed lines" "document.querySelectorAll('[data-testid=explorer-detail] [data-testid=logs-viewer] .log-row').length > 0"
    sleep "$follow_seconds"
  fi

  # One terminal printing 20,000 lines.
  if [[ $journey_parts == *" terminal "* ]]; then
    ew_click '[aria-label=select-terminal]'
    ew_click '[data-testid=shell-profile-item]'
    wait_js "the terminal" "!!document.querySelector('[data-testid=terminal-panel] .xterm-helper-textarea')"
    # The widget draws into a canvas: the end mark is looked for in the output the page gets.
    wd_execute sync "window.__journeyDone = false;
      const text = new TextDecoder();
      let tail = '';
      for (let i = 1; i <= 64; i++) window.__QUELMAR_IPC__.listen('pty-data-' + i, (e) => {
        tail = (tail + text.decode(Uint8Array.from(e.payload.data))).slice(-64);
        if (tail.includes('JOURNEY-42')) window.__journeyDone = true;
      });
      return true" >/dev/null
    local input
    input=$(ew_element '[data-testid=terminal-panel] .xterm-helper-textarea')
    jq -n '{text: "seq 1 20000 | sed s/^/line-/; echo JOURNEY-$((40+2))\ue007"}' |
      curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$input/value" -H 'Content-Type: application/json' -d @- >/dev/null
    wait_js "the terminal's output" "window.__journeyDone === true"
  fi
  measure "journey" "$ui_pid"
  wd_screenshot "$out_dir/memory-journey.png"

  # Close every panel the journey opened (the strip hides tabs that do not fit; closing one
  # shows the next).
  local left id
  for _ in $(seq 20); do
    left=$(wd_execute sync "const before = new Set($before);
      return [...document.querySelectorAll('.tab-measure [data-panel-id]')].map((t) => t.dataset.panelId).filter((id) => !before.has(id))")
    [ "$(jq length <<<"$left")" = 0 ] && break
    id=$(wd_execute sync "const left = new Set($left);
      return [...document.querySelectorAll('[data-testid=panel-tab]')].map((t) => t.dataset.tabId).find((id) => left.has(id)) ?? null" | jq -r .)
    [ "$id" != null ] || fail "round $round: the panels $left are not in the tab strip"
    ew_click "[aria-label=panel-selector-close-$id]"
    wait_js "panel $id closed" "!document.querySelector('.tab-measure [data-panel-id=\"$id\"]')"
  done
  wait_js "no terminal or explorer" "!document.querySelector('[data-testid=terminal-panel]') && !document.querySelector('[data-testid=resource-explorer]')"
  measure "after closing" "$ui_pid" "$after_close"
  probing=0
  wd_screenshot "$out_dir/memory-after-closing.png"
  wd_cleanup
  wait_gone "$ui_pid"
}

# The app as a user starts it, measured when its window is mapped.
measure_plain() {
  wd_isolated_home "$work/plain-$round"
  QUELMAR_AUTOMATION= "$binary" >"$work/app.log" 2>&1 &
  run_pid=$!
  local mapped=0
  for _ in $(seq 300); do
    if xwininfo -name "Quelmar IDE" 2>/dev/null | grep -q 'Map State: IsViewable'; then mapped=1; break; fi
    sleep 0.1
  done
  [ "$mapped" = 1 ] || fail "the app's window was not shown: $(cat "$work/app.log")"
  measure "app (plain)" "$run_pid"
  import -window "$(xwininfo -name "Quelmar IDE" | awk '/Window id:/ {print $4}')" "$out_dir/memory-app-plain.png" || true
  kill "$run_pid" 2>/dev/null || true
  wait_gone "$run_pid"
  run_pid=""
}

# The bare window on an empty page, with the bare_webview options given.
measure_bare() {  # measure_bare <label> [bare_webview options]
  local label=$1
  shift
  wd_isolated_home "$work/bare-$round-${label//[^a-z0-9]/-}"
  "$bare" "$@" about:blank >"$work/bare.out" 2>"$work/bare.log" &
  run_pid=$!
  for _ in $(seq 300); do grep -q loaded "$work/bare.out" && break; sleep 0.1; done
  grep -q loaded "$work/bare.out" || fail "the bare window did not load its page: $(cat "$work/bare.log")"
  measure "$label" "$run_pid"
  kill "$run_pid" 2>/dev/null || true
  wait_gone "$run_pid"
  run_pid=""
}

for round in $(seq "$rounds"); do
  if ((round % 2 == 1)); then
    measure_bare "bare window"
    measure_plain
    measure_journey
  else
    measure_journey
    measure_plain
    measure_bare "bare window"
  fi
done
if [ "${QUELMAR_MEMORY_KNOBS:-0}" = 1 ]; then
  measure_bare "bare doc-viewer" --document-viewer
  measure_bare "bare no-pagecache" --no-page-cache
  measure_bare "bare limit 200MB" --memory-limit=200
  measure_bare "bare limit 100MB" --memory-limit=100
fi

echo "PSS in MB: per run, the median over $rounds round(s) of the median of $samples samples; private: the pages of these processes that no other process maps; anonymous: their anonymous pages"
awk -F '\t' '
  BEGIN { printf "%-18s %8s %8s %8s %8s %8s %8s %9s\n", "", "UI", "web", "network", "other", "total", "private", "anonymous" }
  !($2 in seen) { seen[$2] = 1; order[++kinds] = $2 }
  { n[$2]++; for (i = 3; i <= 9; i++) v[$2, i, n[$2]] = $i }
  END {
    for (k = 1; k <= kinds; k++) {
      label = order[k]; c = n[label]
      printf "%-18s", label
      for (i = 3; i <= 9; i++) {
        for (r = 1; r <= c; r++) col[r] = v[label, i, r]
        for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (col[b] < col[a]) { t = col[a]; col[a] = col[b]; col[b] = t }
        printf " %8.1f", (c % 2) ? col[(c + 1) / 2] : (col[c / 2] + col[c / 2 + 1]) / 2
      }
      printf "\n"
    }
  }' "$work/results"

# ratio <name> <numerator label> <denominator label> [column]: per round and median [min, max]
# of the totals (column 7: Pss; 8: private pages; 9: anonymous pages).
ratio() {
  awk -F '\t' -v name="$1" -v num="$2" -v den="$3" -v col="${4:-7}" '
    $2 == num { a[$1] = $col }
    $2 == den { b[$1] = $col }
    END {
      n = 0
      for (r in a) if ((r in b) && b[r] > 0) { x[++n] = a[r] / b[r]; per = per sprintf("%s%.2f", sep, a[r] / b[r]); sep = " " }
      if (n == 0) { printf "%s ratio: none\n", name; exit }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      m = (n % 2) ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
      printf "%s ratio (%s / %s): median %.2fx [%.2f, %.2f] over %d round(s): %s\n", name, num, den, m, x[1], x[n], n, per
    }' "$work/results"
}
ratio idle "app (plain)" "bare window"
ratio journey "journey" "bare window"
ratio "after closing" "after closing" "app (WebDriver)"
# Pss splits each shared page among all processes that map it, other programs' WebKit
# processes too, so its totals move with what else runs. The private pages move less, but the
# WebKit libraries' code counts as private whenever no other process maps it (up to about
# 45 MB in the web process). The anonymous pages move with neither: use them to compare builds.
echo "the same from private pages only:"
ratio "  idle" "app (plain)" "bare window" 8
ratio "  journey" "journey" "bare window" 8
ratio "  after closing" "after closing" "app (WebDriver)" 8
echo "the same from anonymous pages only:"
ratio "  idle" "app (plain)" "bare window" 9
ratio "  journey" "journey" "bare window" 9
ratio "  after closing" "after closing" "app (WebDriver)" 9
