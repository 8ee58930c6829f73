#!/usr/bin/env bash
# Whole-process benchmark of a 500-row Table page: a fixture cluster of 500 pods is written
# into WORKDIR, served by the standalone fake API server, and listed in RUNS alternating rounds
# (default 20) by our client (one process per run) and by `kubectl get pods --chunk-size=500`
# (with its discovery cache warm, as in daily use). Prints the median (lowest-highest) and mean
# wall time of each and the per-round ratios with their range; asserts nothing.
#   kube_list_bench.sh <fake-apiserver> <quelmar_kube_list_bench> <WORKDIR>
# With PODS and CHUNK set and the explorer's bench program as <quelmar_kube_list_bench>
# (EXPLORER=1), it lists every page of PODS pods at page size CHUNK through the explorer's
# list path instead, and also prints the explorer's peak RSS.
set -euo pipefail
fake=$1
bench=$2
work=$3
runs=${RUNS:-20}
pods=${PODS:-500}
chunk=${CHUNK:-500}
command -v kubectl >/dev/null || { echo "kubectl is needed for this benchmark" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/fixture" "$work/kube-cache"
cat > "$work/fixture/users.json" <<'JSON'
{"kind": "FixtureUsers", "users": [{"name": "admin", "groups": ["system:masters"]}]}
JSON
cat > "$work/fixture/namespaces.json" <<'JSON'
{"kind": "List", "items": [{"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "default", "creationTimestamp": "2026-01-05T09:00:00Z"}, "status": {"phase": "Active"}}]}
JSON
{
  echo '{"kind": "List", "items": ['
  for i in $(seq 1 $pods); do
    sep=$([ "$i" -lt $pods ] && echo , || true)
    printf '{"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web-%04d", "namespace": "default", "uid": "00000000-0000-4000-8000-%012d", "creationTimestamp": "2026-03-01T08:00:00Z", "labels": {"app": "web", "shard": "s%d"}}, "spec": {"nodeName": "node-%d", "containers": [{"name": "web", "image": "nginx:1.27"}, {"name": "sidecar", "image": "busybox:1.36"}]}, "status": {"phase": "Running", "podIP": "10.244.%d.%d", "hostIP": "10.0.0.%d", "startTime": "2026-03-01T08:00:02Z", "containerStatuses": [{"name": "web", "ready": true, "restartCount": %d, "image": "nginx:1.27", "state": {"running": {"startedAt": "2026-03-01T08:00:05Z"}}}, {"name": "sidecar", "ready": true, "restartCount": 0, "image": "busybox:1.36", "state": {"running": {"startedAt": "2026-03-01T08:00:05Z"}}}]}}%s\n' \
      "$i" "$i" $((i % 7)) $((i % 5)) $((i / 250)) $((i % 250)) $((i % 5)) $((i % 3)) "$sep"
  done
  echo ']}'
} > "$work/fixture/pods.json"

"$fake" --fixture "$work/fixture" --port 0 --kubeconfig "$work/kubeconfig" > "$work/fake.out" 2> "$work/fake.err" &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$work/fake.out" ] && [ -s "$work/kubeconfig" ] && break
  sleep 0.05
done
[ -s "$work/kubeconfig" ] || { echo "fake-apiserver did not start: $(cat "$work/fake.err")" >&2; exit 1; }

ours=("$bench" "$work/kubeconfig" default "$chunk")
theirs=(kubectl --kubeconfig "$work/kubeconfig" --cache-dir "$work/kube-cache" get pods -n default --chunk-size="$chunk")

# Both must list every pod (a header line plus the rows); this run also warms kubectl's cache.
for cmd in ours theirs; do
  declare -n argv=$cmd
  lines=$("${argv[@]}" | wc -l)
  [ "$lines" -eq $((pods + 1)) ] || { echo "$cmd printed $lines lines, expected $((pods + 1))" >&2; exit 1; }
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench_rounds.sh
source "$here/bench_rounds.sh"
run_ours() { wall_us "${ours[@]}"; }
run_theirs() { wall_us "${theirs[@]}"; }
mkdir -p "$work/rounds"
alternate "$runs" run_ours run_theirs "$work/rounds"

if [ "${EXPLORER:-0}" = 1 ]; then
  echo "Every page of $pods pods at page size $chunk from the fake API server, whole process:"
  summary "explorer list path (all pages)" <"$work/rounds/ours"
  summary "kubectl get pods --chunk-size=$chunk" <"$work/rounds/theirs"
  ratio_line "explorer list path / kubectl" "$work/rounds/ours" "$work/rounds/theirs"
  "${ours[@]}" 2>&1 >/dev/null | grep 'peak RSS' | sed 's/^/explorer list path: /'
else
  echo "500-row Table page of pods from the fake API server, whole process:"
  summary "quelmar_kube_list_bench" <"$work/rounds/ours"
  summary "kubectl get pods --chunk-size=500" <"$work/rounds/theirs"
  ratio_line "quelmar_kube_list_bench / kubectl" "$work/rounds/ours" "$work/rounds/theirs"
fi
