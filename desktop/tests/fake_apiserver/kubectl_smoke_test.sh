#!/usr/bin/env bash
# kubectl against the standalone fake API server, with the kubeconfig it writes.
# usage: kubectl_smoke_test.sh FAKE_APISERVER_BINARY
set -euo pipefail

fake=$1
if ! command -v kubectl >/dev/null; then
  echo "kubectl is needed for this test (Debian package kubectl)" >&2
  exit 1
fi

work=$(mktemp -d)
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$fake" --port 0 --kubeconfig "$work/kubeconfig" >"$work/out" 2>"$work/err" &
fake_pid=$!
for _ in $(seq 100); do
  [ -s "$work/out" ] && break
  sleep 0.05
done
url=$(head -n1 "$work/out")
case "$url" in
  https://127.0.0.1:*) ;;
  *) echo "fake-apiserver did not print its URL: $(cat "$work/err")" >&2; exit 1 ;;
esac

export KUBECONFIG=$work/kubeconfig HOME=$work
[ "$(stat -c %a "$KUBECONFIG")" = 600 ] || { echo "kubeconfig is not owner-only" >&2; exit 1; }
fails=0
check() {  # check NAME EXPECTED-SUBSTRING -- COMMAND...
  local name=$1 want=$2
  shift 3
  local got
  if got=$("$@" 2>&1) && grep -qF -- "$want" <<<"$got"; then
    echo "ok   $name"
  else
    echo "FAIL $name: wanted '$want' in:" >&2
    echo "$got" >&2
    fails=$((fails + 1))
  fi
}
check_fails() {  # check_fails NAME EXPECTED-SUBSTRING -- COMMAND...
  local name=$1 want=$2
  shift 3
  local got
  if ! got=$("$@" 2>&1) && grep -qF -- "$want" <<<"$got"; then
    echo "ok   $name"
  else
    echo "FAIL $name: wanted a failure with '$want' in:" >&2
    echo "$got" >&2
    fails=$((fails + 1))
  fi
}

check "version" "Server Version: v1.32.4" -- kubectl version
check "api-resources" "deployments                 deploy       apps/v1" -- kubectl api-resources
check "get pods (table)" "web-5c9f7d8b6d-x2k4q   1/1     Running" -- kubectl get pods
check "get pods with selector" "worker-0" -- kubectl get pods -A -l tier=backend,app!=batch
check "get secret as YAML" "password: ZmFrZS1wYXNzd29yZC1mb3ItdGVzdHM=" -- kubectl get secret db-credentials -o yaml
check "auth can-i" "yes" -- kubectl auth can-i get pods
check "auth can-i as developer" "yes" -- kubectl --context fake-developer auth can-i get pods/log
check_fails "auth can-i denied" "no" -- kubectl --context fake-developer auth can-i delete deployments
check_fails "RBAC enforced" 'User "developer" cannot list resource "secrets"' -- kubectl --context fake-developer get secrets
check "paged list" "cache-6f8d9-pending" -- kubectl get pods --chunk-size=1
check "logs of a finished container" "export finished" -- kubectl logs batch-28461-7qz9m
check_fails "logs of a waiting container" "is waiting to start: ContainerCreating" -- kubectl logs cache-6f8d9-pending

# A followed log and a watch stream what there is, then stay open: only the time-out
# ends them (exit 124).
check_held_open() {  # check_held_open NAME EXPECTED-SUBSTRING -- COMMAND...
  local name=$1 want=$2 rc
  shift 3
  set +e
  timeout 2 "$@" >"$work/held" 2>&1
  rc=$?
  set -e
  if [ "$rc" = 124 ] && grep -qF -- "$want" "$work/held"; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $rc):" >&2
    cat "$work/held" >&2
    fails=$((fails + 1))
  fi
}
check_held_open "logs -f" "GET /healthz" -- kubectl logs -f web-5c9f7d8b6d-x2k4q
check_held_open "get -w" "worker-0" -- kubectl get pods -w

exit $((fails > 0))
