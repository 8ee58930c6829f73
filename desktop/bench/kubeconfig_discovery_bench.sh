#!/usr/bin/env bash
# Whole-process benchmark of kubeconfig discovery beside `kubectl config get-contexts` over
# the same files, one process per run, in alternating rounds:
#   200 kubeconfig files holding 2,000 contexts in all, named by KUBECONFIG: our discovery
#     (files parsed on the blocking pool, as the command does) and the same scan one file
#     after another (--one-thread), each beside kubectl;
#   one of those files alone: the pool against one after another, the discovery call alone;
#   with HUGE=N (e.g. 100000) one file of N contexts on ten clusters and users in place of the 200.
# Prints each side's median (lowest-highest) over RUNS rounds (default 20) and the median of the
# per-round ratios with their range; asserts nothing.
#   kubeconfig_discovery_bench.sh <quelmar_kubeconfig_discovery_bench>
set -euo pipefail
bench=$1
runs=${RUNS:-20}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench_rounds.sh
source "$here/bench_rounds.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=()
for f in $(seq -w 1 200); do
  path=$work/config-$f.yaml
  {
    echo "apiVersion: v1"
    echo "kind: Config"
    echo "clusters:"
    for c in $(seq 1 10); do
      echo "- name: cluster-$f-$c"
      echo "  cluster:"
      echo "    server: https://10.0.$((10#$f % 250)).$c:6443"
      echo "    certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJkakNDQVIyZ0F3SUJBZ0lCQURBS0JnZ3Foa2pPUFFRREFqQWpNU0V3SHdZRFZRUUREQmhyTTNNdGMyVnkK"
    done
    echo "contexts:"
    for c in $(seq 1 10); do
      echo "- name: ctx-$f-$c"
      echo "  context:"
      echo "    cluster: cluster-$f-$c"
      echo "    user: user-$f-$c"
      echo "    namespace: team-$c"
    done
    echo "current-context: ctx-$f-1"
    echo "users:"
    for c in $(seq 1 10); do
      echo "- name: user-$f-$c"
      echo "  user:"
      if [ $((c % 2)) -eq 0 ]; then
        echo "    exec:"
        echo "      apiVersion: client.authentication.k8s.io/v1"
        echo "      command: aws"
        echo "      args: [eks, get-token, --cluster-name, c$c]"
      else
        echo "    token: token-$f-$c"
      fi
    done
  } > "$path"
  files+=("$path")
done
KUBECONFIG=$(IFS=:; echo "${files[*]}")
if [ -n "${HUGE:-}" ]; then
  # one file of HUGE contexts on ten clusters and ten users (half of them exec users), about
  # 52 bytes a context, as a generated kubeconfig of that size has them
  path=$work/huge.yaml
  awk -v n="$HUGE" 'BEGIN {
    print "apiVersion: v1\nkind: Config\nclusters:"
    for (i = 0; i < 10; i++) printf "- name: cluster-%d\n  cluster:\n    server: https://10.0.0.%d:6443\n", i, i
    print "users:"
    for (i = 0; i < 10; i++) {
      if (i % 2) printf "- name: user-%d\n  user:\n    token: token-%d\n", i, i
      else printf "- name: user-%d\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: aws\n", i
    }
    print "current-context: ctx-1\ncontexts:"
    for (i = 1; i <= n; i++) printf "- name: ctx-%d\n  context: {cluster: cluster-%d, user: user-%d}\n", i, i % 10, i % 10
  }' >"$path"
  echo "one file of $HUGE contexts: $(($(stat -c %s "$path") / 1024)) KiB"
  KUBECONFIG=$path
fi
export KUBECONFIG

found=$("$bench")
listed=$(kubectl config get-contexts --no-headers | wc -l)
echo "contexts: discovery $found, kubectl $listed"

pool() { wall_us "$bench"; }
one_thread() { wall_us "$bench" --one-thread; }
kubectl_list() { wall_us kubectl config get-contexts; }

if [ -n "${HUGE:-}" ]; then size="one file of $HUGE contexts"; else size="200 files, 2,000 contexts"; fi
echo "== $size ($runs alternating rounds each)"
mkdir -p "$work/pool" "$work/one"
alternate "$runs" pool kubectl_list "$work/pool"
summary "discovery (quelmar)" <"$work/pool/ours"
summary "kubectl config get-contexts" <"$work/pool/theirs"
ratio_line "discovery / kubectl" "$work/pool/ours" "$work/pool/theirs"
alternate "$runs" one_thread kubectl_list "$work/one"
summary "discovery, one file after another" <"$work/one/ours"
summary "kubectl config get-contexts" <"$work/one/theirs"
ratio_line "one file after another / kubectl" "$work/one/ours" "$work/one/theirs"

if [ -z "${HUGE:-}" ]; then
  export KUBECONFIG=${files[0]}
  echo "== one file of 10 contexts, the discovery call alone (inside the process)"
  pool_call() { "$bench" --micros; }
  one_thread_call() { "$bench" --micros --one-thread; }
  mkdir -p "$work/single"
  alternate "$runs" pool_call one_thread_call "$work/single"
  summary "discovery (quelmar), one file" <"$work/single/ours"
  summary "discovery, one file, one thread" <"$work/single/theirs"
  ratio_line "pool / one thread, one file" "$work/single/ours" "$work/single/theirs"
fi
