#!/usr/bin/env bash
# Whole-process benchmark of kubeconfig discovery: 200 kubeconfig files holding 2,000
# contexts in all, named by KUBECONFIG, discovered by our discovery (one process per run)
# and listed by `kubectl config get-contexts` over the same files. Prints the median and
# mean wall time of each over RUNS runs (default 20); asserts nothing.
#   kubeconfig_discovery_bench.sh <quelmar_kubeconfig_discovery_bench>
set -euo pipefail
bench=$1
runs=${RUNS:-20}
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
export KUBECONFIG

found=$("$bench")
listed=$(kubectl config get-contexts --no-headers | wc -l)
echo "contexts: discovery $found, kubectl $listed"

# median and mean of RUNS wall times (ms) of a command
measure() {
  local times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
    { t[NR] = $1; sum += $1 }
    END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
          printf "%-32s median %8.1f ms   mean %8.1f ms   (%d runs)\n", label, m / 1000, sum / NR / 1000, NR }'
}
label="discovery (quelmar)" measure "$bench"
label="kubectl config get-contexts" measure kubectl config get-contexts
