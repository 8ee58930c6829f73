#!/usr/bin/env bash
# The namespace list of a cluster of NAMESPACES namespaces (default 5,000) served by the
# standalone fake API server: our namespace list command (through the command table, on one
# open connection: the median of 9 calls after the first, one process per round) beside curl
# fetching the same list in the same metadata-only form on one connection (the median of 9
# transfers after the first), which is the fake's own serving time with the transfer. RUNS
# alternating rounds (default 10); prints both and the per-round ratios with their range;
# asserts nothing.
#   namespace_list_bench.sh <fake-apiserver> <quelmar_namespace_list_bench>
set -euo pipefail
fake=$1
bench=$2
runs=${RUNS:-10}
namespaces=${NAMESPACES:-5000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
"$here/scale_fixture.sh" cluster "$here/../tests/fake_apiserver/fixture" "$work/fixture" "$namespaces" 0
"$fake" --fixture "$work/fixture" --port 0 --kubeconfig "$work/kubeconfig" >"$work/url" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
export KUBECONFIG=$work/kubeconfig
url=$(head -1 "$work/url")
jq -r '.clusters[0].cluster["certificate-authority-data"]' "$KUBECONFIG" | base64 -d >"$work/ca.pem"
token=$(jq -r '.users[0].user.token' "$KUBECONFIG")
accept='application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json'

# shellcheck source=bench_rounds.sh
source "$here/bench_rounds.sh"
median_after_first() { tail -n +2 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours() { "$bench" 10 | median_after_first; }
theirs() {
  local urls=()
  for _ in $(seq 10); do urls+=(-o /dev/null "$url/api/v1/namespaces"); done
  curl -s --cacert "$work/ca.pem" -H "Authorization: Bearer $token" -H "Accept: $accept" \
    -w '%{time_total}\n' "${urls[@]}" | awk '{ printf "%d\n", $1 * 1000000 }' | median_after_first
}

alternate "$runs" ours theirs "$work"
summary "namespace list command, $namespaces namespaces" <"$work/ours"
summary "curl, the same list (the fake's serving)" <"$work/theirs"
ratio_line "command / curl" "$work/ours" "$work/theirs"
