# A loopback OpenSSH server for the shell tests and benchmarks: its own host key and
# authorized_keys in a folder, `UsePAM no`, keys only. Run as root it serves a dedicated local
# account (created on first use), otherwise the current user.
#   source test_sshd.sh
#   test_sshd_user            -> the account to log in as
#   test_sshd_start DIR PORT HOSTKEY [EXTRA-LINE...]
#                             -> starts sshd with DIR/authorized_keys; its pid in TEST_SSHD_PID
#   test_sshd_bastion DIR     -> a bastion on a free port: the login key DIR/login (authorized),
#                                the host key DIR/host_key; TEST_SSHD_USER, TEST_SSHD_PORT and
#                                TEST_SSHD_PID

test_sshd_user() {
  if [ "$(id -u)" = 0 ]; then
    getent passwd quelmar-sshtest >/dev/null ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quelmar-sshtest
    # useradd leaves the account locked ("!"), which sshd refuses even for keys without PAM;
    # "*" keeps password logins impossible.
    case "$(getent shadow quelmar-sshtest | cut -d: -f2)" in
      '!'*) usermod -p '*' quelmar-sshtest ;;
    esac
    mkdir -p /run/sshd
    echo quelmar-sshtest
  else
    id -un
  fi
}

test_sshd_start() {
  local dir=$1 port=$2 host_key=$3
  shift 3
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $host_key"
    echo "PidFile $dir/sshd.pid"
    echo "UsePAM no"
    echo "StrictModes no"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "AllowTcpForwarding yes"
    echo "AllowUsers $(test_sshd_user)"
    for line in "$@"; do echo "$line"; done
  } >"$dir/sshd_config"
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log" &
  TEST_SSHD_PID=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; sleep 0.1; done
  echo "sshd did not start: $(cat "$dir/sshd.log")" >&2
  return 1
}

test_sshd_bastion() {
  local dir=$1
  TEST_SSHD_USER=$(test_sshd_user)
  TEST_SSHD_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ssh-keygen -q -t ed25519 -N '' -C login -f "$dir/login"
  cp "$dir/login.pub" "$dir/authorized_keys"
  ssh-keygen -q -t ed25519 -N '' -C host -f "$dir/host_key"
  test_sshd_start "$dir" "$TEST_SSHD_PORT" "$dir/host_key"
}
