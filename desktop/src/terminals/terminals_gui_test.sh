#!/usr/bin/env bash
# End-to-end test of the terminals in the real window against the standalone fake API
# server: a terminal's kubectl reaches the fake cluster through the snapshot kubeconfig, and a
# `kubectl config use-context` typed in it reaches the page as the watcher's event. Run it
# under
#   xvfb-run -a dbus-run-session -- terminals_gui_test.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin


wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake API server"
export KUBECONFIG="$work/kubeconfig"
current=$(kubectl config current-context)
other=$(kubectl config get-contexts -o name | grep -vx "$current" | head -n1)
[ -n "$other" ] || fail "the fake's kubeconfig has one context only"

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

wd_execute sync "window.__T = {out: {}, exit: {}, ctx: []};
  const ipc = window.__QUELMAR_IPC__;
  for (let i = 1; i <= 3; i++) {
    ipc.listen('pty-data-' + i, (e) => { window.__T.out[i] = (window.__T.out[i] || '') + String.fromCharCode(...e.payload.data); });
    ipc.listen('pty-exit-' + i, (e) => { window.__T.exit[i] = e.payload.exit_code; });
  }
  ipc.listen('kubeconfig-context-changed', (e) => window.__T.ctx.push(JSON.stringify(e.payload)));
  return true;" >/dev/null

init=$(wd_invoke kubernetes_wrapper_init)
[[ "$init" == '{"ok":true'* ]] || fail "init: $init"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
[ -n "$snapshot" ] && [ "$snapshot" != null ] || fail "no snapshot path"

check "a terminal starts" '{"ok":true,"v":1}' "$(wd_invoke pty_spawn "{file: '/bin/bash', args: ['--norc', '--noprofile', '-i'],
  cols: 80, rows: 24, env: {KUBECONFIG: '$snapshot', PS1: 'READY> '}, terminalId: 'gui-1', enableBuiltInEditor: true}")"
wait_for "the shell prompts" "(window.__T.out[1] || '').includes('READY> ')"
wd_invoke pty_write "{pid: 1, data: 'echo \"\$KUBECONFIG|\$TERM|\$COLORTERM\"\\n'}" >/dev/null
wait_for "the terminal's environment" "(window.__T.out[1] || '').includes('$snapshot|xterm-256color|truecolor')"
wd_invoke pty_write "{pid: 1, data: 'kubectl get ns\\n'}" >/dev/null
wait_for "kubectl in the terminal lists the fake's namespaces" \
  "['default', 'kube-system', 'team-a'].every((n) => (window.__T.out[1] || '').includes(n + ' '))"

wd_invoke pty_write "{pid: 1, data: 'kubectl config use-context $other\\n'}" >/dev/null
wait_for "the context switch typed in the terminal reaches the page" "window.__T.ctx.length > 0"
for _ in $(seq 100); do
  [ "$(kubectl --kubeconfig "$work/kubeconfig" config current-context)" = "$other" ] && break
  sleep 0.1
done
check "the switch is mirrored into the user's kubeconfig" "$other" "$(kubectl --kubeconfig "$work/kubeconfig" config current-context)"

check "a resize" '{"ok":true,"v":null}' "$(wd_invoke pty_resize '{pid: 1, cols: 100, rows: 30}')"
check "the terminal ends" '{"ok":true,"v":null}' "$(wd_invoke pty_kill '{pid: 1}')"
wait_for "the exit event" "window.__T.exit[1] === 1"
check "an ended terminal" '{"e":"Invalid PID","ok":false}' "$(wd_invoke pty_write '{pid: 1, data: "x"}')"

# Every byte value, 64 times over (16 KiB, so several reads), reaches the page's listener
# unchanged through the window's bridge: controls, ESC, C1 and bytes of no UTF-8 sequence.
for b in $(seq 0 255); do printf "\\$(printf %03o "$b")"; done >"$work/256-bytes"
for _ in $(seq 64); do cat "$work/256-bytes"; done >"$work/all-bytes"
check "a raw terminal starts" '{"ok":true,"v":2}' "$(wd_invoke pty_spawn "{file: '/bin/sh', args: ['-c',
  'stty raw -echo; cat $work/all-bytes'], cols: 80, rows: 24}")"
wait_for "the raw terminal ends" "window.__T.exit[2] !== undefined"
check "every byte arrives as it was written" true "$(wd_execute sync "const out = window.__T.out[2] || '';
  return out.length === 16384 && [...out].every((c, i) => c.charCodeAt(0) === i % 256)")"
echo "all terminal gui checks passed"
