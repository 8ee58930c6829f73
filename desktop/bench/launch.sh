#!/usr/bin/env bash
# Warm launch: the time from starting quelmar-ide to its window being mapped, beside the time
# from starting a bare GTK 3 + WebKitGTK 4.1 window to its empty page having loaded, in the
# same X server and session bus, against the fake cluster.
# Each program keeps one home for all its rounds and is started once before the timed rounds
# (so the first-run documents and cold caches are out of the figures); the rounds alternate
# app, bare, app, bare, ... Prints each program's median with its range and the ratio of the
# medians with the range of the per-round ratios; asserts nothing.
#   xvfb-run -a dbus-run-session -- launch.sh <quelmar-ide> <fake-apiserver> <bare_webview>
# QUELMAR_LAUNCH_ROUNDS (default 9) sets the number of timed rounds.
set -euo pipefail
binary=$1
fake=$2
bare=$3
rounds=${QUELMAR_LAUNCH_ROUNDS:-9}

testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

work=$(mktemp -d)
run_pid=""
trap 'wd_cleanup; [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "launch.sh: $*" >&2
  exit 1
}
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake cluster"
export KUBECONFIG=$work/kubeconfig
mkdir -p "$work/home-app" "$work/home-bare"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_gone() {
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}

# launch_app: prints the milliseconds until the window is mapped.
launch_app() {
  local start end shown=0
  start=$(now_ms)
  HOME=$work/home-app XDG_CONFIG_HOME=$work/home-app/.config XDG_DATA_HOME=$work/home-app/.local/share \
    XDG_CACHE_HOME=$work/home-app/.cache QUELMAR_AUTOMATION= "$binary" >"$work/app.log" 2>&1 &
  run_pid=$!
  for _ in $(seq 3000); do
    if xwininfo -name "Quelmar IDE" 2>/dev/null | grep -q 'Map State: IsViewable'; then shown=1; break; fi
    kill -0 "$run_pid" 2>/dev/null || fail "the app ended: $(tail -5 "$work/app.log")"
    sleep 0.005
  done
  end=$(now_ms)
  [ "$shown" = 1 ] || fail "the app's window was not shown: $(tail -5 "$work/app.log")"
  kill "$run_pid" 2>/dev/null || true
  wait_gone "$run_pid"
  run_pid=""
  echo $((end - start))
}

# launch_bare: prints the milliseconds until the empty page has loaded.
launch_bare() {
  local start end
  : >"$work/bare.out"
  start=$(now_ms)
  HOME=$work/home-bare XDG_CONFIG_HOME=$work/home-bare/.config XDG_DATA_HOME=$work/home-bare/.local/share \
    XDG_CACHE_HOME=$work/home-bare/.cache "$bare" about:blank >"$work/bare.out" 2>"$work/bare.log" &
  run_pid=$!
  for _ in $(seq 3000); do
    grep -q loaded "$work/bare.out" && break
    kill -0 "$run_pid" 2>/dev/null || fail "the bare window ended: $(tail -5 "$work/bare.log")"
    sleep 0.005
  done
  end=$(now_ms)
  grep -q loaded "$work/bare.out" || fail "the bare window did not load its page"
  kill "$run_pid" 2>/dev/null || true
  wait_gone "$run_pid"
  run_pid=""
  echo $((end - start))
}

launch_app >/dev/null
launch_bare >/dev/null
for i in $(seq "$rounds"); do
  a=$(launch_app)
  b=$(launch_bare)
  echo "round $i: app $a ms, bare $b ms" >&2
  echo "$a $b" >>"$work/rounds"
done

awk '
  function sort(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
  function median(arr, n) { return (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2 }
  { n++; app[n] = $1; bare[n] = $2; ratio[n] = $1 / $2 }
  END {
    sort(app, n); sort(bare, n); sort(ratio, n)
    printf "warm launch, %d alternating rounds\n", n
    printf "app to window shown   median %d ms (%d-%d)\n", median(app, n), app[1], app[n]
    printf "bare to page loaded   median %d ms (%d-%d)\n", median(bare, n), bare[1], bare[n]
    printf "launch ratio: %.2fx (rounds %.2f-%.2f)\n", median(app, n) / median(bare, n), ratio[1], ratio[n]
  }' "$work/rounds"
