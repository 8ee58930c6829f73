#!/usr/bin/env bash
# Quitting the real window while everything runs, ten times in a row: each run starts
# quelmar-ide on a kubeconfig that an OpenSSH bastion on loopback fronts (its context set up
# through the SSH tunnel's SOCKS5 relay), opens a terminal that keeps printing, follows a pod's
# log through the relay, and has the kubeconfig appended to every 10 ms; then the app is ended
# (in turn: app_request_quit, closing the window from WebDriver, ending the WebDriver session,
# SIGTERM, SIGINT, SIGHUP) while the file keeps changing for 2 s more. The SIGTERM and SIGHUP
# runs first make a terminal busy and open the quit confirmation, which a signal does not wait
# for; the SIGTERM run sends a second signal straight after the first. Every run must exit with
# status 0 and no signal (the harness checks it), a signal's run after one orderly shutdown.
# Run it as root (the bastion serves a dedicated local account) under
#   xvfb-run -a dbus-run-session -- quit_journey_gui_test.sh <quelmar-ide> <fake-apiserver> [RUNS]
set -euo pipefail

binary=$1
fake=$2
runs=${3:-10}
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
fixture_dir=${QUELMAR_FAKE_FIXTURE_DIR:-$(dirname "$testing_dir")/tests/fake_apiserver/fixture}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../../testing/chatty_fixture.sh
source "$testing_dir/chatty_fixture.sh"
# shellcheck source=../../testing/test_sshd.sh
source "$testing_dir/test_sshd.sh"

wd_begin
# The bastion's account reads authorized_keys in here.
chmod 755 "$work"
sshd_pid=""
appender=""
test_cleanup() {
  [ -n "$appender" ] && kill "$appender" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
}

test_sshd_bastion "$work" || fail "sshd did not start"
sshd_pid=$TEST_SSHD_PID
ssh_user=$TEST_SSHD_USER
ssh_port=$TEST_SSHD_PORT

wd_isolated_home "$work/home"
chatty_fixture "$fixture_dir" "$work/fixture" chatty-slow:1000000:5:20
config=$work/kubeconfig
wd_start_fake "$fake" "$config.json" --fixture "$work/fixture" || fail "no fake API server"
kubectl config view --raw --kubeconfig "$config.json" >"$config"
chmod 600 "$config"
cluster=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.clusters[0].name}')
context=$(kubectl --kubeconfig "$config" config view -o jsonpath='{.contexts[0].name}')
kubectl --kubeconfig "$config" config set "clusters.$cluster.proxy-url" "socks5://127.0.0.1:1" >/dev/null
export KUBECONFIG=$config

plan="{mode: 'sshSocks', localPort: 0, sshHost: '127.0.0.1', sshPort: $ssh_port, sshUsername: '$ssh_user',
  sshPrivateKeyPath: '$work/login', enableWslListener: false, useProxyDns: true}"
wd_start_driver || fail "no WebDriver"
main_log=$XDG_DATA_HOME/io.quelmar.ide/logs/main.log
log_count() { grep -c "$1" "$main_log" 2>/dev/null || true; }
dialogs_open() { xwininfo -root -tree | grep -c '"Quit Quelmar IDE?"' || true; }
# The driver's helper starts the app as a background job, which ignores SIGINT; the app keeps a
# signal its launcher ignored, so it is started here with SIGINT at its default.
printf '#!/bin/sh\nexec env --default-signal=INT "$@"\n' >"$work/with-sigint"
chmod 755 "$work/with-sigint"
app=("$work/with-sigint" "$binary")

for run in $(seq "$runs"); do
  echo "--- run $run of $runs"
  wd_new_session "${app[@]}" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  wd_execute sync "window.__T = {out: '', lines: 0, ended: []};
    const ipc = window.__QUELMAR_IPC__;
    return true;" >/dev/null

  # The tunnel: the bastion's key is trusted once (the store outlives the runs).
  preflight=$(wd_invoke inspect_ssh_host_key "{sshHost: '127.0.0.1', sshPort: $ssh_port}")
  if [ "$(jq -r '.v.requiresConfirmation' <<<"$preflight")" = true ]; then
    fp=$(jq -r '.v.hostKey.fingerprint' <<<"$preflight")
    check "the bastion's key is trusted" '{"ok":true,"v":null}' \
      "$(wd_invoke trust_ssh_host_key "{sshHost: '127.0.0.1', sshPort: $ssh_port, fingerprint: '$fp', previousFingerprint: null}")"
  fi
  # The page's own start-up sets up the proxy of its context in a transaction of its own, which
  # may begin after ours and supersede it; the journey then takes its context again.
  wait_for "the ready layout" "document.querySelector('[data-testid=app-ready]')"
  for attempt in 1 2 3 4 5; do
    id=$(( $(date +%s%3N) * 1000 + 1 ))
    wd_invoke begin_context_transaction "{transactionId: $id}" >/dev/null
    activated=$(wd_invoke set_active_discovered_context "{source: {type: 'native', path: '$config'}, contextName: '$context',
      transactionId: $id, proxyPlan: {mode: 'deferred'}}")
    id=$((id + 1))
    if [ "$(jq -r '.ok' <<<"$activated")" = true ]; then
      wd_invoke begin_context_transaction "{transactionId: $id}" >/dev/null
      configured=$(wd_invoke configure_context_proxy "{contextName: '$context', transactionId: $id, proxyPlan: $plan}")
    else
      configured=$activated
    fi
    [ "$(jq -r '.e // empty' <<<"$configured")" = __CONTEXT_TRANSACTION_SUPERSEDED__ ] || break
    echo "the page's own transaction came between (attempt $attempt)"
  done
  check "the tunnel settles" '{"kind":"socks","message":null,"status":"settled"}' "$(jq -c '.v' <<<"$configured")"

  # A terminal that keeps printing from a background job (its shell stays in the foreground,
  # so quitting asks nothing). The page may have opened terminals of its own.
  spawned=$(wd_invoke pty_spawn "{file: '/bin/bash', args: ['--norc', '--noprofile', '-i'], cols: 80, rows: 24, env: {PS1: 'READY> '}}")
  pty=$(jq -r '.v' <<<"$spawned")
  [[ "$pty" =~ ^[0-9]+$ ]] || fail "pty_spawn: $spawned"
  wd_execute sync "window.__QUELMAR_IPC__.listen('pty-data-$pty', (e) => {
    window.__T.out = (window.__T.out + String.fromCharCode(...e.payload.data)).slice(-200); }); return true;" >/dev/null
  wd_invoke pty_write "{pid: $pty, data: '(while :; do echo tick; sleep 0.02; done) &\\n'}" >/dev/null
  wait_for "the terminal prints" "window.__T.out.includes('tick')"

  # A log followed through the relay.
  wd_execute sync "const ipc = window.__QUELMAR_IPC__;
    const ch = new ipc.Channel();
    ch.onmessage = (m) => { if (m.type === 'lines') window.__T.lines += m.lines.length; else if (m.type === 'ended') window.__T.ended.push(m.reason); };
    ipc.invoke('resource_explorer_follow_pod_logs', {request: {namespace: 'default', pod: 'chatty-slow', container: 'chatty',
      previous: false, tailLines: 10}, streamId: 'quit-$run', onEvent: ch}).catch((e) => window.__T.ended.push(String(e)));
    return true;" >/dev/null
  wait_for "the log's lines arrive" "window.__T.lines > 0"

  # The kubeconfig changes every 10 ms from now on.
  (for i in $(seq 100000); do echo "# run $run line $i" >>"$config"; sleep 0.01; done) &
  appender=$!
  for _ in $(seq 200); do [ "$(grep -c "^# run $run " "$config")" -ge 20 ] && break; sleep 0.05; done

  signals=()
  case $((run % 6)) in
    4) signals=(TERM TERM) ;;
    5) signals=(INT) ;;
    0) signals=(HUP) ;;
  esac
  if [ "${signals[0]:-}" = TERM ] || [ "${signals[0]:-}" = HUP ]; then
    # A command in the foreground of a second terminal: quitting asks, and the signal comes
    # while the question is open.
    busy=$(wd_invoke pty_spawn "{file: '/bin/bash', args: ['--norc', '--noprofile', '-i'], cols: 80, rows: 24, env: {PS1: 'BUSY> '}}")
    busy_pty=$(jq -r '.v' <<<"$busy")
    [[ "$busy_pty" =~ ^[0-9]+$ ]] || fail "pty_spawn: $busy"
    wd_execute sync "window.__T.busy = ''; window.__QUELMAR_IPC__.listen('pty-data-$busy_pty', (e) => {
      window.__T.busy = (window.__T.busy + String.fromCharCode(...e.payload.data)).slice(-200); }); return true;" >/dev/null
    wait_for "the busy terminal's prompt" "window.__T.busy.includes('BUSY> ')"
    # The line typed is echoed; only the command itself prints 42-busy, from the foreground.
    wd_invoke pty_write "{pid: $busy_pty, data: \"sh -c 'echo \$((6*7))-busy; exec sleep 6$run'\\n\"}" >/dev/null
    wait_for "a command runs in the foreground" "window.__T.busy.includes('42-busy')"
    before=$(dialogs_open)
    check "the app asks before it quits" '{"ok":true,"v":null}' "$(wd_invoke app_request_quit)"
    for _ in $(seq 300); do [ "$(dialogs_open)" -gt "$before" ] && break; sleep 0.1; done
    [ "$(dialogs_open)" -gt "$before" ] || fail "no quit confirmation"
    echo "ok: the quit confirmation is open"
  fi
  if [ ${#signals[@]} -gt 0 ]; then
    orderly=$(log_count "Quitting$")
    received=$(log_count "received; quitting")
    pid=$(wd_app_pid)
    echo "ending: ${signals[*]}"
    for signal in "${signals[@]}"; do kill -"$signal" "$pid"; done
    wd_app_exits_ok || exit 1
    check "one orderly shutdown" "$((orderly + 1)) $((received + 1))" "$(log_count "Quitting$") $(log_count "received; quitting")"
    pgrep -x -f "sleep 6$run" >/dev/null && fail "the busy terminal's command outlived the app"
    curl -s -m 10 -X DELETE "$WD_BASE/session/$WD_SESSION" >/dev/null 2>&1 || true
    WD_SESSION=""
  else
    case $((run % 6)) in
      1) echo "ending: app_request_quit"; wd_quit_app ;;
      2) echo "ending: the window closed from WebDriver"
         curl -s -m "$WD_CALL_TIMEOUT" -X DELETE "$WD_BASE/session/$WD_SESSION/window" >/dev/null || true
         wd_app_exits_ok || exit 1
         wd_end_session ;;
      3) echo "ending: the WebDriver session ended"; wd_end_session ;;
    esac
  fi
  sleep 2
  kill "$appender" 2>/dev/null || true
  wait "$appender" 2>/dev/null || true
  appender=""
  wd_app_exits_ok || exit 1
done
echo "all $runs runs quit cleanly"
