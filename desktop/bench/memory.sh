#!/usr/bin/env bash
# Memory of the webview: the proportional set size (Pss of /proc/PID/smaps_rollup) of
# quelmar-ide's processes after start-up against the demo cluster, beside a bare GTK 3 +
# WebKitGTK 4.1 window with an empty page, in the same X server and session bus.
#
# Runs, one after the other:
#   app (WebDriver)  quelmar-ide started by WebKitWebDriver in its automation mode; measured
#                    once the context list shows the demo cluster's contexts; the view's
#                    screenshot at that point goes to <out dir>/memory-app.png
#   app (plain)      quelmar-ide started as a user starts it; measured once its window is mapped
#   bare window      bare_webview on about:blank; measured once the page has loaded (with
#                    QUELMAR_MEMORY_KNOBS=1 also once per memory setting bare_webview offers)
# Each starts from a fresh home and is left to settle for QUELMAR_MEMORY_SETTLE seconds
# (default 5), then sampled QUELMAR_MEMORY_SAMPLES times (default 5) a second apart; the table
# shows the medians in MB (10^6 bytes), per process kind (other: any further descendant of the
# UI process) and in total (the median of the per-sample totals). Prints the figures; asserts
# nothing.
#   xvfb-run -a dbus-run-session -- memory.sh <quelmar-ide> <fake-apiserver> <bare_webview> <out dir>
set -euo pipefail
binary=$1
fake=$2
bare=$3
out_dir=$4
settle=${QUELMAR_MEMORY_SETTLE:-5}
samples=${QUELMAR_MEMORY_SAMPLES:-5}
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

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

"$fake" --port 0 --kubeconfig "$work/kubeconfig" >"$work/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
[ -s "$work/kubeconfig" ] || fail "the fake cluster did not start: $(cat "$work/fake.log")"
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

# One sample: "ui web network other total" in kB.
sample() {
  process_tree "$1" | while read -r pid kind; do
    echo "$kind $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)"
  done | awk '{ kb[$1] += $2; total += $2 }
    END { printf "%d %d %d %d %d\n", kb["ui"], kb["web"], kb["network"], kb["other"], total }'
}

# measure <label> <pid>: settles, samples and appends the medians to the results.
measure() {
  local label=$1 pid=$2
  sleep "$settle"
  for _ in $(seq "$samples"); do
    sample "$pid"
    sleep 1
  done >"$work/samples"
  echo "processes of $label: $(process_tree "$pid" | awk '{print $2}' | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')" >&2
  awk -v label="$label" '
    { for (i = 1; i <= 5; i++) v[i, NR] = $i }
    END {
      printf "%s", label
      for (i = 1; i <= 5; i++) {
        n = 0; for (r = 1; r <= NR; r++) col[++n] = v[i, r]
        for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (col[b] < col[a]) { t = col[a]; col[a] = col[b]; col[b] = t }
        m = (n % 2) ? col[(n + 1) / 2] : (col[n / 2] + col[n / 2 + 1]) / 2
        printf "\t%.1f", m * 1024 / 1e6
      }
      printf "\n"
    }' "$work/samples" >>"$work/results"
}

wait_gone() {
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill "$1" 2>/dev/null || true
}

# Each run starts from a fresh home, as on a first start.
# 1. The app through WebDriver, measured when the context list is filled.
wd_isolated_home "$work/webdriver"
wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the app's page did not load: $(wd_url)"
contexts=0
for _ in $(seq 300); do
  contexts=$(wd_execute sync "return document.querySelectorAll('[data-testid^=\"context-row-\"]').length")
  [ "${contexts:-0}" -gt 0 ] && break
  sleep 0.1
done
[ "${contexts:-0}" -gt 0 ] || fail "the context list stayed empty"
echo "app page: $(wd_url), $contexts contexts, connection $(wd_execute sync \
  "return document.querySelector('[data-testid=\"status-bar\"]')?.dataset.status ?? null")" >&2
ui_pid=$(wd_app_pid)
[ -n "$ui_pid" ] || fail "cannot find the app's process"
measure "app (WebDriver)" "$ui_pid"
wd_screenshot "$out_dir/memory-app.png"
echo "screenshot: $out_dir/memory-app.png" >&2
wd_cleanup
wait_gone "$ui_pid"

# 2. The app as a user starts it, measured when its window is mapped.
wd_isolated_home "$work/plain"
QUELMAR_AUTOMATION= "$binary" >"$work/app.log" 2>&1 &
run_pid=$!
mapped=0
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

# 3. The bare window on an empty page; with QUELMAR_MEMORY_KNOBS=1 also with each memory
# setting of its options on its own.
measure_bare() {  # measure_bare <label> [bare_webview options]
  local label=$1
  shift
  wd_isolated_home "$work/bare-${label//[^a-z0-9]/-}"
  "$bare" "$@" about:blank >"$work/bare.out" 2>"$work/bare.log" &
  run_pid=$!
  for _ in $(seq 300); do grep -q loaded "$work/bare.out" && break; sleep 0.1; done
  grep -q loaded "$work/bare.out" || fail "the bare window did not load its page: $(cat "$work/bare.log")"
  measure "$label" "$run_pid"
  kill "$run_pid" 2>/dev/null || true
  wait_gone "$run_pid"
  run_pid=""
}
measure_bare "bare window"
if [ "${QUELMAR_MEMORY_KNOBS:-0}" = 1 ]; then
  measure_bare "bare doc-viewer" --document-viewer
  measure_bare "bare no-pagecache" --no-page-cache
  measure_bare "bare limit 200MB" --memory-limit=200
  measure_bare "bare limit 100MB" --memory-limit=100
fi

echo "PSS in MB, median of $samples samples after ${settle} s of settling"
awk -F '\t' 'BEGIN { printf "%-18s %8s %8s %8s %8s %8s\n", "", "UI", "web", "network", "other", "total" }
  { printf "%-18s %8s %8s %8s %8s %8s\n", $1, $2, $3, $4, $5, $6 }' "$work/results"
