#!/usr/bin/env bash
# Runs every fuzz target of a QUELMAR_FUZZ build: its seed corpus once, then new inputs for
# an equal share of SECONDS. Prints the executions of each target and fails on any finding
# (crash, AddressSanitizer or UndefinedBehaviorSanitizer report, leak, slow input); the
# input that found it is kept under BUILD_DIR/fuzz-findings/<name>/.
#   desktop/fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: run.sh BUILD_DIR SECONDS}
total=${2:?usage: run.sh BUILD_DIR SECONDS}

targets=()
for src in "$here"/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
share=$((total / ${#targets[@]}))
((share > 0)) || share=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

runs_of() { sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1/p' "$1" | tail -1; }

failed=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  bin="$build/desktop/fuzz/$target"
  seeds="$here/corpus/$name"
  findings="$build/fuzz-findings/$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $target is not built in $build" >&2
    failed=1
    continue
  fi
  mkdir -p "$work/$name" "$findings"
  seed_dirs=()
  [ -d "$seeds" ] && seed_dirs=("$seeds")
  common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=0)
  if ((${#seed_dirs[@]})) && ! "$bin" "${common[@]}" -runs=0 "${seed_dirs[@]}" >"$work/$name.seeds.log" 2>&1; then
    echo "fuzz: $target fails on its seed corpus:" >&2
    tail -n 40 "$work/$name.seeds.log" >&2
    failed=1
    continue
  fi
  if ! "$bin" "${common[@]}" -max_total_time="$share" "$work/$name" "${seed_dirs[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $target found a fault (input kept in $findings):" >&2
    tail -n 60 "$work/$name.log" >&2
    failed=1
    continue
  fi
  printf 'fuzz: %-22s %10s executions in %ss, %s seed inputs, corpus grew to %s\n' "$target" \
    "$(runs_of "$work/$name.log")" "$share" "$(find "${seed_dirs[@]}" -type f 2>/dev/null | wc -l)" \
    "$(find "$work/$name" -type f | wc -l)"
done
exit "$failed"
