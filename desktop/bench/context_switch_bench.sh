#!/usr/bin/env bash
# Context switch benchmark on two standalone fake API servers, each with its own kubeconfig:
# our switch from begin_context_transaction to the new context's namespaces listed (timed
# inside the process, one process per run; its whole-process time beside it), and
# `kubectl --context fake get namespaces` against the second fake (whole process), in
# alternating rounds. Prints median (lowest-highest) and mean over RUNS rounds (default 20)
# and the per-round ratios with their range; asserts nothing.
#   context_switch_bench.sh <fake-apiserver> <quelmar_context_switch_bench>
set -euo pipefail
fake=$1
bench=$2
runs=${RUNS:-20}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
for name in first second; do
  "$fake" --port 0 --kubeconfig "$work/$name.kubeconfig" >"$work/$name.url" 2>/dev/null &
  pids+=($!)
done
for name in first second; do
  for _ in $(seq 100); do [ -s "$work/$name.url" ] && break; sleep 0.1; done
done
export KUBECONFIG=$work/first.kubeconfig

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench_rounds.sh
source "$here/bench_rounds.sh"

# ours: the switch timed inside the process; the whole process's time goes to $work/whole
ours() {
  rm -rf "$XDG_DATA_HOME"
  local start end inside
  start=$(date +%s%N)
  inside=$("$bench" "$work/first.kubeconfig" "$work/second.kubeconfig" fake)
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$work/whole"
  echo "$inside"
}
theirs() { wall_us kubectl --kubeconfig "$work/second.kubeconfig" --context fake get namespaces; }

: >"$work/whole"
alternate "$runs" ours theirs "$work"
summary "switch + namespaces (quelmar, in process)" <"$work/ours"
summary "the same run, whole process (load A first)" <"$work/whole"
summary "kubectl --context fake get namespaces" <"$work/theirs"
ratio_line "whole process / kubectl" "$work/whole" "$work/theirs"
