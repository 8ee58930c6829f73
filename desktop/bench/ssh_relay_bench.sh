#!/usr/bin/env bash
# 256 MB downloaded through a SOCKS5 proxy over one SSH connection to a loopback sshd: once
# through `ssh -D`, once through our relay (quelmar_ssh_relay_bench), in alternating rounds.
# Prints both median throughputs, the median ratio (ours / ssh -D) and the relay's peak RSS.
#   ssh_relay_bench.sh <quelmar_ssh_relay_bench> [megabytes] [rounds]
set -euo pipefail

bench=$1
megabytes=${2:-256}
rounds=${3:-15}
# shellcheck source=bench_bastion.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_bastion.sh"

# The far side: an HTTP/1.0 answer of the given size.
target_port=$(free_port)
python3 - "$target_port" "$megabytes" <<'PY' &
import socket, sys, threading
port, size = int(sys.argv[1]), int(sys.argv[2]) << 20
chunk = memoryview(b"x" * (1 << 20))
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(16)
def serve(c):
    c.recv(65536)
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
    left = size
    while left:
        n = min(left, len(chunk)); c.sendall(chunk[:n]); left -= n
    c.close()
while True:
    c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
pids+=($!)
wait_port "$target_port"

ssh_socks=$(free_port)
ssh -N -D "127.0.0.1:$ssh_socks" -p "$ssh_port" -i "$work/login" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR "$user@127.0.0.1" &
pids+=($!)
wait_port "$ssh_socks"

mkfifo "$work/relay.in"
HOME=$work XDG_DATA_HOME= "$bench" "$ssh_port" "$user" "$work/login" <"$work/relay.in" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
pids+=($relay_pid)
exec 9>"$work/relay.in"
for _ in $(seq 100); do [ -s "$work/relay.out" ] && break; sleep 0.1; done
read -r relay_port relay_token <"$work/relay.out"

speed() {  # bytes per second of one download
  local s
  s=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "http://127.0.0.1:$target_port/")
  echo "${s%.*}"
}
# Alternating rounds, so that a busy machine slows both alike; medians of the rounds.
theirs_all=() ours_all=()
for _ in $(seq "$rounds"); do
  theirs_all+=("$(speed --socks5 "127.0.0.1:$ssh_socks")")
  ours_all+=("$(speed --socks5 "127.0.0.1:$relay_port" --proxy-user "quelmar:$relay_token")")
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$relay_pid/status")
exec 9>&-
python3 - "$megabytes" "$rounds" "${theirs_all[*]}" "${ours_all[*]}" "$peak" <<'PY'
import statistics, sys
mb, rounds = sys.argv[1], int(sys.argv[2])
theirs = [int(x) for x in sys.argv[3].split()]
ours = [int(x) for x in sys.argv[4].split()]
ratios = [o / t for o, t in zip(ours, theirs)]
print("payload: %s MiB, %d alternating rounds" % (mb, rounds))
print("ssh -D: %d MiB/s (median)" % (statistics.median(theirs) / 1048576))
print("relay:  %d MiB/s (median)" % (statistics.median(ours) / 1048576))
print("ratio (relay / ssh -D): %.2fx (median of the rounds; lowest %.2fx, highest %.2fx)"
      % (statistics.median(ratios), min(ratios), max(ratios)))
print("relay peak RSS: %d MiB" % (int(sys.argv[5]) // 1024))
PY
