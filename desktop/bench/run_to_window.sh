#!/usr/bin/env bash
# Times `scripts/run.sh --demo` in a checkout from the command to the app's window being shown,
# and its build, with the compiler cache off and the checkout's build-run folder removed first
# (a cold clone, packages installed). Needs a display and a session bus:
#   xvfb-run -a dbus-run-session -- desktop/bench/run_to_window.sh <checkout> [jobs (default 8)]
set -euo pipefail
checkout=$(cd "$1" && pwd)
jobs=${2:-8}
limit=${QUELMAR_RUN_TO_WINDOW_LIMIT:-1800}
work=$(mktemp -d)
rm -rf "$checkout/build-run"

start=$(date +%s%N)
# run.sh in a process group of its own, so that it and everything it started can be ended.
set -m
CCACHE_DISABLE=1 CMAKE_BUILD_PARALLEL_LEVEL=$jobs nice -n 10 "$checkout/scripts/run.sh" --demo >"$work/out" 2>&1 &
run=$!
set +m
trap 'kill -TERM -- -$run 2>/dev/null || true; wait $run 2>/dev/null || true; rm -rf "$work"' EXIT
shown=
while kill -0 "$run" 2>/dev/null; do
  if xwininfo -name "Quelmar IDE" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    shown=$(date +%s%N)
    break
  fi
  if (( ($(date +%s%N) - start) / 1000000000 > limit )); then break; fi
  sleep 0.2
done
if [ -z "$shown" ]; then
  cat "$work/out" >&2
  echo "run_to_window: no window was shown" >&2
  exit 1
fi
built=$(sed -n 's/^run.sh: built in \([0-9]*\) s$/\1/p' "$work/out")
awk -v ns=$((shown - start)) -v built="$built" -v jobs="$jobs" \
  'BEGIN { printf "run.sh --demo, cold: window after %.1f s (build %s s, -j%s, cache off)\n", ns / 1e9, built, jobs }'
