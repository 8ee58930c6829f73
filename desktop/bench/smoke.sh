#!/usr/bin/env bash
# Runs every benchmark once at a short size so that none of them rots: each must exit 0 and
# print the line that carries its figures. The figures themselves are not judged (a loaded
# machine makes them meaningless at these sizes). Window benchmarks run under their own
# xvfb-run and session bus. With names after the build folder only those run.
#   desktop/bench/smoke.sh <build dir> [name...]
set -uo pipefail
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
bench=$build/desktop/bench
app=$build/bin/quelmar-ide
fake=$build/desktop/tests/fake_apiserver/fake-apiserver
export QUELMAR_TESTING_DIR=$root/desktop/testing
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gui() { xvfb-run -a dbus-run-session -- "$@"; }

# name | what its output must show | command
cases=(
  "context_switch|median .* ms.*runs|RUNS=1 $here/context_switch_bench.sh $fake $bench/quelmar_context_switch_bench"
  "namespace_list|command / curl: median|RUNS=1 NAMESPACES=200 $here/namespace_list_bench.sh $fake $bench/quelmar_namespace_list_bench"
  "kube_list|quelmar_kube_list_bench +median|RUNS=1 $here/kube_list_bench.sh $fake $bench/quelmar_kube_list_bench $work/kube-list"
  "explorer_list|explorer list path: peak RSS|RUNS=1 EXPLORER=1 PODS=120 CHUNK=50 $here/kube_list_bench.sh $fake $bench/quelmar_explorer_list_bench $work/explorer-list"
  "kubeconfig_discovery|discovery \(quelmar\) +median|RUNS=1 $here/kubeconfig_discovery_bench.sh $bench/quelmar_kubeconfig_discovery_bench"
  "matrix|floor|$here/matrix_bench.sh $fake $bench/quelmar_matrix_bench 2"
  "pty_output|MB/s|$bench/quelmar_pty_output_bench 2 && $bench/quelmar_pty_output_bench 2 slow && $bench/quelmar_pty_output_bench 2 bare"
  "update_verify|BM_VerifyPackage/16|$bench/quelmar_update_verify_bench --benchmark_filter=/16 --benchmark_min_time=0.01"
  "relay_admission|ns/connection|$bench/quelmar_relay_admission_bench "
  "header_forwarder|ratio: |$bench/quelmar_header_forwarder_bench 1"
  "ssh_relay|ratio|$here/ssh_relay_bench.sh $bench/quelmar_ssh_relay_bench 4 1"
  "relay_flood|flood flat out .*served|$here/relay_flood_bench.sh $fake $bench/quelmar_relay_flood_bench 1 0 max"
  "memory|after closing ratio .*: median [0-9]|QUELMAR_MEMORY_ROUNDS=1 QUELMAR_MEMORY_SETTLE=1 QUELMAR_MEMORY_SAMPLES=1 QUELMAR_MEMORY_PODS=600 QUELMAR_MEMORY_FOLLOW_SECONDS=1 QUELMAR_MEMORY_AFTER_CLOSE=1 gui $here/memory.sh $app $fake $bench/quelmar_bare_webview $work/memory"
  "launch|against the React splash: [0-9]|QUELMAR_LAUNCH_ROUNDS=1 gui $here/launch.sh $app $fake $bench/quelmar_bare_webview $bench/quelmar_launch_timer"
  "shell_ipc|medianInvokeMs|gui $here/shell_ipc_bench.sh $app"
  "terminal_render|MB/s|QUELMAR_TERMINAL_BENCH_MB=1 QUELMAR_TERMINAL_BENCH_RUNS=1 gui $here/terminal_render_bench.sh $app"
  "follow_logs|time_ratio_to_kubectl|RUNS=1 LINES=2000 VIEW_LINES=500 TRICKLE_SECONDS=2 MEGA_SECONDS=5 QUELMAR_FAKE_FIXTURE_DIR=$root/desktop/tests/fake_apiserver/fixture gui $here/follow_logs_bench.sh $app $fake"
  "explorer_table|first paint|RUNS=1 gui $here/explorer_table_bench.sh $app $fake $work/explorer-table"
  "scale|filter keystroke|SCALE_SMOKE=1 gui $here/scale_bench.sh $app $fake $work/scale"
)

failed=()
for entry in "${cases[@]}"; do
  IFS='|' read -r name expect command <<<"$entry"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  start=$(date +%s)
  output=$(eval "$command" 2>&1)
  status=$?
  seconds=$(( $(date +%s) - start ))
  if [ "$status" -eq 0 ] && grep -Eq -- "$expect" <<<"$output"; then
    echo "bench smoke: $name ok (${seconds} s)"
  else
    echo "bench smoke: $name FAILED (exit $status, ${seconds} s; expected a line matching /$expect/):"
    sed 's/^/    /' <<<"$output" | tail -n 40
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "benchmarks that did not run: ${failed[*]}"; exit 1; }
