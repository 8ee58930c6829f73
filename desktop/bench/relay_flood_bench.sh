#!/usr/bin/env bash
# Real clients of both loopback relays while a local process floods them with connections that
# never send a byte (from 127.0.0.1, the clients' own address, to 127.0.0.250 in turn): kubectl
# and curl through the SOCKS5 relay over a loopback sshd, curl through the header forwarder and tinyproxy, all to
# the standalone fake API server. For each flood rate it prints, per client, the fraction of
# requests served and the time to be served (median and slowest, whole client run), beside
# the same clients with no flood.
#   relay_flood_bench.sh <fake-apiserver> <quelmar_relay_flood_bench> [requests per rate] [rates...]
# A rate of 0 is no flood; "max" floods as fast as one process can.
set -euo pipefail

fake=$1
bench=$2
requests=${3:-10}
shift $(($# < 3 ? $# : 3))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(0 500 2000 10000 max)
limit=10  # seconds a client may take before it counts as not served
# shellcheck source=bench_bastion.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_bastion.sh"

proxy_port=$(free_port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\nMaxClients 100\n' \
  "$proxy_port" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" &
pids+=($!)
wait_port "$proxy_port"

"$fake" --port 0 --kubeconfig "$work/fake.json" >"$work/fake.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q current-context "$work/fake.json" 2>/dev/null && break; sleep 0.1; done
server=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["clusters"][0]["cluster"]["server"])' \
  "$work/fake.json")

mkfifo "$work/relays.in"
HOME=$work XDG_DATA_HOME='' "$bench" relays "$ssh_port" "$user" "$work/login" "$server" \
  "http://127.0.0.1:$proxy_port" <"$work/relays.in" >"$work/relays.out" 2>"$work/relays.err" &
pids+=($!)
exec 9>"$work/relays.in"
for _ in $(seq 100); do [ -s "$work/relays.out" ] && break; sleep 0.1; done
read -r socks_port socks_token forwarder_url <"$work/relays.out" || {
  cat "$work/relays.err" >&2
  exit 1
}
forwarder_port=${forwarder_url##*:}

# The snapshot kubeconfig as kubectl in a terminal reads it: the proxy-url is the SOCKS relay.
python3 - "$work/fake.json" "$work/kubeconfig" "socks5://quelmar:$socks_token@127.0.0.1:$socks_port" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for c in doc["clusters"]:
    c["cluster"]["proxy-url"] = sys.argv[3]
json.dump(doc, open(sys.argv[2], "w"))
PY

now() { date +%s.%N; }
# One request per client kind; appends "kind ok seconds" to $work/results.
client_kubectl() {
  local t0 ok=0
  t0=$(now)
  HOME=$work timeout $((limit + 2)) kubectl --kubeconfig "$work/kubeconfig" get --raw /version \
    --request-timeout="${limit}s" >/dev/null 2>&1 && ok=1
  echo "kubectl-socks $ok $(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')" >>"$work/results"
}
client_curl() {  # kind, proxy arguments...
  local kind=$1 t0 code ok=0
  shift
  t0=$(now)
  code=$(curl -sk -o /dev/null -w '%{http_code}' -m "$limit" "$@" "$server/version" 2>/dev/null) || true
  [ "${code:-000}" != 000 ] && ok=1
  echo "$kind $ok $(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')" >>"$work/results"
}
run_clients() {
  local i
  for i in $(seq "$requests"); do client_kubectl; done &
  local a=$!
  for i in $(seq "$requests"); do
    client_curl curl-socks --socks5-hostname "127.0.0.1:$socks_port" --proxy-user "quelmar:$socks_token"
  done &
  local b=$!
  for i in $(seq "$requests"); do client_curl curl-forwarder -x "$forwarder_url"; done &
  local c=$!
  wait "$a" "$b" "$c"
}

echo "requests per client and rate: $requests; a request not answered within ${limit} s counts as not served"
for rate in "${rates[@]}"; do
  : >"$work/results"
  flooders=()
  if [ "$rate" != 0 ]; then
    r=$rate
    [ "$rate" = max ] && r=0
    # Long enough for the clients; stopped once they are done.
    "$bench" flood "$socks_port" "$r" 600 >"$work/flood-socks.out" &
    flooders+=($!)
    "$bench" flood "$forwarder_port" "$r" 600 >"$work/flood-forwarder.out" &
    flooders+=($!)
    sleep 1
  fi
  run_clients
  for pid in "${flooders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${flooders[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$rate" != 0 ]; then
    echo "  SOCKS5 relay $(cat "$work/flood-socks.out"); forwarder $(cat "$work/flood-forwarder.out")"
  fi
  python3 - "$rate" "$work/results" <<'PY'
import statistics, sys
rate, path = sys.argv[1], sys.argv[2]
rows = {}
for line in open(path):
    kind, ok, seconds = line.split()
    rows.setdefault(kind, []).append((ok == "1", float(seconds)))
label = "no flood" if rate == "0" else ("flood flat out" if rate == "max" else "flood %s/s" % rate)
for kind in sorted(rows):
    runs = rows[kind]
    served = [s for ok, s in runs if ok]
    if served:
        print("%-16s %-14s served %2d/%-2d  time to be served: median %.2f s, slowest %.2f s"
              % (label, kind, len(served), len(runs), statistics.median(served), max(served)))
    else:
        print("%-16s %-14s served  0/%-2d" % (label, kind, len(runs)))
PY
done
