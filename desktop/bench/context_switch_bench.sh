#!/usr/bin/env bash
# Context switch benchmark on two standalone fake API servers, each with its own kubeconfig:
# our switch from begin_context_transaction to the new context's namespaces listed (timed
# inside the process, one process per run; its whole-process time beside it), and
# `kubectl --context fake get namespaces` against the second fake (whole process). Prints
# median and mean over RUNS runs (default 20); asserts nothing.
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

summary() {  # summary <label> < one figure in microseconds a line
  sort -n | awk -v label="$1" '
    { t[NR] = $1; sum += $1 }
    END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
          printf "%-48s median %8.1f ms   mean %8.1f ms   (%d runs)\n", label, m / 1000, sum / NR / 1000, NR }'
}

inside=()
whole=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$XDG_DATA_HOME"
  start=$(date +%s%N)
  inside+=("$("$bench" "$work/first.kubeconfig" "$work/second.kubeconfig" fake)")
  end=$(date +%s%N)
  whole+=($(( (end - start) / 1000 )))
done
printf '%s\n' "${inside[@]}" | summary "switch + namespaces (quelmar, in process)"
printf '%s\n' "${whole[@]}" | summary "the same run, whole process (load A first)"

kubectl_times=()
for _ in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  kubectl --kubeconfig "$work/second.kubeconfig" --context fake get namespaces >/dev/null
  end=$(date +%s%N)
  kubectl_times+=($(( (end - start) / 1000 )))
done
printf '%s\n' "${kubectl_times[@]}" | summary "kubectl --context fake get namespaces"
