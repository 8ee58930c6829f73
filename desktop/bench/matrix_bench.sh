#!/usr/bin/env bash
# The permission matrix of the standalone fake's fixture for a user, a service account and
# Self, each beside the floor of its own pacing, with the fake answering every access review
# after LATENCY_MS (default 50).
#   matrix_bench.sh <fake-apiserver> <quelmar_matrix_bench> [LATENCY_MS]
set -euo pipefail
fake=$1
bench=$2
latency=${3:-50}
work=$(mktemp -d)
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$fake" --port 0 --kubeconfig "$work/kubeconfig" --review-latency-ms "$latency" > "$work/fake.out" 2> "$work/fake.err" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.05; done
[ -s "$work/kubeconfig" ] || { echo "fake-apiserver did not start: $(cat "$work/fake.err")" >&2; exit 1; }
echo "review latency ${latency} ms"
"$bench" "$work/kubeconfig" "$latency" User developer
"$bench" "$work/kubeconfig" "$latency" ServiceAccount deployer default
"$bench" "$work/kubeconfig" "$latency" Group developers
