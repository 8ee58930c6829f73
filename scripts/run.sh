#!/usr/bin/env bash
# Installs what is missing, builds quelmar-ide and starts it. --demo points it at the bundled
# fake cluster instead of the user's kubeconfig, in a profile of its own (scripts/demo.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
export CCACHE_BASEDIR=$(dirname "$root")
export CCACHE_NOHASHDIR=true

# Only the application (and the fake cluster for --demo). The compiler's output goes to a log
# of this run's own (the last 20 are kept) and is shown only when the build fails; meanwhile
# ninja's status is one line that is rewritten (on a terminal) or every tenth of the build.
targets=(quelmar-ide)
for a in "$@"; do
  if [ "$a" = "--demo" ]; then targets+=(fake-apiserver); fi
done
logs="$root/build-run/logs"
mkdir -p "$logs"
log="$logs/build-$(date +%Y%m%d-%H%M%S)-$$.log"
find "$logs" -maxdepth 1 -name 'build-*.log' -printf '%T@ %p\n' | sort -rn | tail -n +20 | cut -d' ' -f2- |
  xargs -r -d '\n' rm -f
ln -sfn "logs/$(basename "$log")" "$root/build-run/build.log"
show_progress() {
  local line shown=-1 tenth width
  width=$(tput cols 2>/dev/null || echo 100)
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    if [ -t 2 ]; then
      printf '\r\033[K%s' "${line:0:$((width - 1))}" >&2
    else
      tenth=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      if ((tenth > shown)); then
        shown=$tenth
        printf 'run.sh: building [%s/%s]\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
      fi
    fi
  done
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi
}
echo "run.sh: building ${targets[*]} (log: $log)" >&2
build_started=$SECONDS
# Each library compiles as one combined unit, its heaviest sources in a few units of their own
# (QUELMAR_UNITY): well under half the compiler's work of one unit per source, for a build
# folder that is mostly built once. lld links the application in under a second where GNU ld
# takes four, at the build's end where nothing else runs.
if ! { cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMAR_UNITY=ON \
         -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld &&
       cmake --build "$root/build-run" --target "${targets[@]}"; } 2>&1 | show_progress; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit 1
fi
echo "run.sh: built in $((SECONDS - build_started)) s" >&2

# The resource directory beside the executable (bin/../lib/quelmar-ide): the built-in kubectl
# is the one this machine has (nothing is downloaded).
resources="$root/build-run/lib/quelmar-ide"
mkdir -p "$resources/tools"
if machine_kubectl=$(command -v kubectl); then
  install -m 0755 "$(readlink -f "$machine_kubectl")" "$resources/tools/kubectl"
else
  echo "run.sh: no kubectl on PATH; terminals get no built-in kubectl" >&2
fi
# The build links the menu helper straight into "$resources/kvelm" (kvelm/CMakeLists.txt).

demo=0
args=()
for a in "$@"; do
  if [ "$a" = "--demo" ]; then demo=1; else args+=("$a"); fi
done

if [ "$demo" = 1 ]; then
  fake="$root/build-run/desktop/tests/fake_apiserver/fake-apiserver"
  if [ ! -x "$fake" ]; then
    echo "run.sh: the fake cluster is not part of this build yet" >&2
    exit 1
  fi
  # In a profile of its own, removed when it ends.
  exec "$root/scripts/demo.sh" "$root/build-run/bin/quelmar-ide" "$fake" "${args[@]}"
fi

exec "$root/build-run/bin/quelmar-ide" "${args[@]}"
