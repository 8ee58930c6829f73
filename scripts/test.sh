#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the C++ tests, the
# same unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the window's quit
# journey with the application built under both, the async runtime's tests under
# ThreadSanitizer, the libFuzzer targets for about a minute, and the front end's checks and
# tests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"

# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR=$(dirname "$root")
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
jobs=$(nproc)

# Each step says its name as it starts and its time as it ends; a failed step says so.
step_name=
step_start=$SECONDS
run_start=$SECONDS
end_step() {
  [ -n "$step_name" ] || return 0
  printf '==> %s: %s after %d s\n' "$step_name" "$1" $((SECONDS - step_start))
  step_name=
}
step() {
  end_step done
  step_name=$*
  step_start=$SECONDS
  printf '\n==> %s\n' "$*"
}
trap 'end_step failed' EXIT

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -- -j"$jobs" "${targets[@]}"
}

run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" "$@")
}

step "format of the C++ sources (clang-format)"
git -C "$root" ls-files -z '*.cpp' '*.hpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror
# Test names are CamelCase, as googletest expects (an underscore can clash with its own names).
if git -C "$root" grep -nE '^\s*TEST(_F|_P)?\(\s*\w+,\s*([a-z]\w*|\w*_\w*)\s*\)' -- '*.cpp'; then
  echo "the tests above are not named in CamelCase" >&2
  exit 1
fi

step "build"
targets=()
configure_and_build "$root/build"
step "tests"
run_ctest "$root/build" -LE gui
step "window tests (Xvfb)"
# Each window test runs a whole application with its web process; more than four at once makes
# their timings depend on the machine's load rather than on the application.
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j"$(( jobs < 4 ? jobs : 4 ))" -L gui)

step "benchmarks, each once at a short size"
"$root/desktop/bench/smoke.sh" "$root/build"

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_build "$root/build-asan" -DQUELMAR_SANITIZE=ON -DQUELMAR_GUI=OFF
run_ctest "$root/build-asan" -L unit

step "quitting the window while everything runs, under AddressSanitizer and UndefinedBehaviorSanitizer"
# The exit paths run only in the real window: the application built with the sanitizers runs
# the quit journey (a terminal, a followed log, the SSH relay and a changing kubeconfig, ten
# quits). Only what that journey needs is built, and as run.sh builds it, each library one
# combined unit, so that a name clash between two sources of a library fails here. GLib and GTK
# keep their allocations to the end by design, so leaks are not checked here; every other
# report fails the step.
targets=(quelmar-ide fake-apiserver)
configure_and_build "$root/build-asan-gui" -DQUELMAR_SANITIZE=ON -DQUELMAR_GUI=ON -DQUELMAR_UNITY=ON
targets=()
asan_reports=$root/build-asan-gui/sanitizer-reports
rm -rf "$asan_reports"
mkdir -p "$asan_reports"
journey_ok=true
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=$asan_reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$asan_reports/ubsan \
  run_ctest "$root/build-asan-gui" -R '^quelmar_quit_journey_gui_test$' || journey_ok=false
if compgen -G "$asan_reports/*" >/dev/null; then
  cat "$asan_reports"/*
  journey_ok=false
fi
$journey_ok || { echo "the quit journey under the sanitizers failed" >&2; exit 1; }

if [ -f "$root/desktop/platform/runtime/CMakeLists.txt" ]; then
  step "async runtime tests under ThreadSanitizer"
  targets=(quelmar_runtime_tests)
  configure_and_build "$root/build-tsan" -DQUELMAR_TSAN=ON -DQUELMAR_GUI=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$root/build-tsan/desktop/platform/runtime/quelmar_runtime_tests" --gtest_brief=1
  targets=()
fi

if [ -d "$root/desktop/fuzz" ]; then
  step "fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer (clang, libFuzzer)"
  targets=(quelmar_fuzz)
  configure_and_build "$root/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUELMAR_FUZZ=ON -DQUELMAR_GUI=OFF
  targets=()
  "$root/desktop/fuzz/run.sh" "$root/build-fuzz" "${QUELMAR_FUZZ_SECONDS:-60}"
fi

if [ -f "$root/desktop/frontend/package.json" ]; then
  step "front end"
  (cd "$root/desktop/frontend" && npm run --silent ci)
fi

end_step done
printf '\n==> all tests passed in %d s\n' $((SECONDS - run_start))
