#!/usr/bin/env bash
# Installs what is missing, builds quelmar-ide and starts it. --demo points it at the bundled
# fake cluster instead of the user's kubeconfig, in a profile of its own (scripts/demo.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
export CCACHE_BASEDIR=$(dirname "$root")
export CCACHE_NOHASHDIR=true

# Only the application (and the fake cluster for --demo); the compiler's output goes to a
# log that is shown only when the build fails.
targets=(quelmar-ide)
for a in "$@"; do
  if [ "$a" = "--demo" ]; then targets+=(fake-apiserver); fi
done
log="$root/build-run/build.log"
mkdir -p "$root/build-run"
if ! { cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$root/build-run" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit 1
fi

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
