#!/usr/bin/env bash
# Times a cold build of what `scripts/run.sh --demo` builds (quelmar-ide and the fake cluster,
# RelWithDebInfo, each library one combined unit) in an empty build folder with the compiler cache off, and lists the slowest
# steps from ninja's log. Run it alternately on two checkouts to compare them on a shared
# machine.
#   desktop/bench/cold_build.sh <source dir> <build dir> [jobs (default 8)] [slowest steps shown (default 12)]
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
jobs=${3:-8}
shown=${4:-12}

rm -rf "$build"
mkdir -p "$build"
export CCACHE_DISABLE=1
start=$(date +%s%N)
# The configuration of run.sh; QUELMAR_UNITY_BATCH_SIZE=N in the environment sets how many
# sources a combined unit holds (0: a whole library, the default).
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMAR_UNITY=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DQUELMAR_UNITY_BATCH_SIZE="${QUELMAR_UNITY_BATCH_SIZE:-0}" >"$build/configure.log" 2>&1
configured=$(date +%s%N)
# The processor time of every step together: over the machine's processors, the shortest a
# build of this much work could take.
/usr/bin/time -f '%U %S' -o "$build/cpu.txt" nice -n 10 cmake --build "$build" --target quelmar-ide fake-apiserver \
  -- -j"$jobs" >"$build/build.log" 2>&1
built=$(date +%s%N)

steps=$(grep -vc '^#' "$build/.ninja_log")
warnings=$(grep -c 'warning:' "$build/build.log" || true)
seconds() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e9 }'; }
printf 'cold build of %s: configure %s s, build %s s (%d steps, -j%d, cache off), %d warnings\n' \
  "$src" "$(seconds $((configured - start)))" "$(seconds $((built - configured)))" "$steps" "$jobs" "$warnings"
awk -v cpus="$(nproc)" '{ printf "processor time %.0f s (over %d processors: %.1f s)\n", $1 + $2, cpus, ($1 + $2) / cpus }' \
  "$build/cpu.txt"
echo "slowest steps (s):"
grep -v '^#' "$build/.ninja_log" | awk -F'\t' '{ printf "%7.1f  %s\n", ($2 - $1) / 1000, $4 }' |
  sort -rn | head -n "$shown"
