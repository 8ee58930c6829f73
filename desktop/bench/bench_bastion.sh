# Sourced by the relay benches: a work folder removed at exit with every process listed in
# `pids`, free_port and wait_port, and a loopback sshd that takes the key "$work/login" for
# the test account. Sets work, pids, user and ssh_port.
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on $1" >&2
  exit 1
}

# shellcheck source=../testing/test_sshd.sh
source "$(dirname "${BASH_SOURCE[0]}")/../testing/test_sshd.sh"
user=$(test_sshd_user)
ssh_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/login"
cp "$work/login.pub" "$work/authorized_keys"
test_sshd_start "$work" "$ssh_port" "$work/host"
pids+=("$TEST_SSHD_PID")
