#!/usr/bin/env bash
# Longer fuzzing than the test run: builds the libFuzzer targets with clang in build-fuzz
# and runs them for SECONDS in all (default 1200, shared equally between the targets).
#   desktop/bench/fuzz.sh [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-1200}
export CCACHE_BASEDIR=$(dirname "$root")
export CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUELMAR_FUZZ=ON -DQUELMAR_GUI=OFF >/dev/null
cmake --build "$root/build-fuzz" -- -j"$(nproc)" quelmar_fuzz
"$root/desktop/fuzz/run.sh" "$root/build-fuzz" "$seconds"
