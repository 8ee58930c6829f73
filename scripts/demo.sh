#!/usr/bin/env bash
# The demo's start-up (scripts/run.sh --demo runs it after the build): the bundled fake cluster
# on loopback and quelmar-ide against it, in a profile of its own. Its data, configuration,
# state and caches (settings with the first-run documents seen, the discovery cache, window
# state, logs, the page's storage, kubectl's cache in its terminals) live in a temporary folder
# that goes when the demo ends, so the user's own profile is not touched and the user's own
# first start still shows the first-run documents.
#   demo.sh QUELMAR_IDE FAKE_APISERVER [ARG...]
# SIGTERM, SIGINT and SIGHUP end the app in order; the exit status is the app's.
set -euo pipefail

app=$1
fake=$2
shift 2

state=$(mktemp -d "${TMPDIR:-/tmp}/quelmar-demo.XXXXXX")
app_pid=""
fake_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

export XDG_DATA_HOME=$state/data XDG_CONFIG_HOME=$state/config XDG_STATE_HOME=$state/state
export XDG_CACHE_HOME=$state/cache KUBECACHEDIR=$state/cache/kube
mkdir -m 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

"$fake" --port 0 --kubeconfig "$state/kubeconfig" >"$state/url" 2>"$state/fake.log" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$state/kubeconfig" ] && break; sleep 0.1; done
if [ ! -s "$state/kubeconfig" ]; then
  echo "demo: the fake cluster did not start: $(cat "$state/fake.log")" >&2
  exit 1
fi
export KUBECONFIG="$state/kubeconfig"

"$app" "$@" &
app_pid=$!
# The app runs as a background job (which ignores SIGINT): each of the three reaches it as
# SIGTERM, which ends it as its own quit does.
for signal in TERM INT HUP; do trap 'kill -TERM "$app_pid" 2>/dev/null || true' "$signal"; done
# A trapped signal ends a wait early, with the app still running; bash keeps the status.
while kill -0 "$app_pid" 2>/dev/null; do wait "$app_pid" 2>/dev/null || true; done
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
