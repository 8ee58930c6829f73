#!/usr/bin/env bash
# kvelm in the real window: the application finds kvelm in its resource folder and puts it on
# a terminal's PATH; typed into that terminal, kvelm reads the panel state the page stored and
# writes its messages, with the page's token, into the terminal's output. Run it under
#   xvfb-run -a dbus-run-session -- kvelm_gui_test.sh <quelmar-ide> <kvelm>
set -euo pipefail

binary=$1
kvelm=$(readlink -f "$2")
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../desktop/testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin

send() {  # send <JavaScript string literal>
  local answer
  answer=$(wd_invoke pty_write "{pid: 1, data: $1}")
  [ "$answer" = '{"ok":true,"v":null}' ] || fail "pty_write $1: $answer"
  sleep 0.2
}
# The OSC 5379 sequence of one message, as a JavaScript expression.
message() { echo "'\\u001b]5379;' + window.__T.token + ';' + btoa('$1') + '\\u0007'"; }

wd_isolated_home "$work"
wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

wd_execute sync "window.__T = {out: '', token: '0123456789abcdef0123456789abcdef'};
  window.__QUELMAR_IPC__.listen('pty-data-1', (e) => { window.__T.out += String.fromCharCode(...e.payload.data); });
  return true;" >/dev/null

check "the helper folder is the build's" "\"$(dirname "$kvelm")\"" "$(wd_invoke get_kvelm_bin_dir | jq -c '.v')"
panels='{"panels":[{"id":"p1","label":"panel-alpha","active":false},{"id":"p2","label":"panel-beta","active":true}],"cells":[{"label":"panel-alpha"}]}'
check "the panel state is stored" '{"ok":true,"v":null}' "$(wd_invoke kvelm_write_panel_state "{json: '$panels'}")"
# The page writes the app's own file again whenever its layout changes (the first-run documents
# open meanwhile), so the terminal reads a copy of what the command stored.
app_state_file=$(wd_invoke get_kvelm_state_file_path | jq -r '.v')
[ -f "$app_state_file" ] || fail "no panel-state file at $app_state_file"
state_file=$work/panels.json
printf %s "$panels" >"$state_file"

check "a terminal starts" '{"ok":true,"v":1}' "$(wd_invoke pty_spawn "{file: '/bin/bash', args: ['--norc', '--noprofile', '-i'],
  cols: 80, rows: 24, env: {PS1: 'READY> ', KVELM_TOKEN: window.__T.token, KVELM_STATE_FILE: '$state_file'},
  terminalId: 'kvelm-1', enableBuiltInEditor: false}")"
wait_for "the shell prompts" "window.__T.out.includes('READY> ')"

send "'kvelm\\r'"
wait_for "kvelm sends its first hint" "window.__T.out.includes($(message '{"v":1,"action":"hint","text":"switch the active namespace"}'))"
for _ in 1 2 3 4 5 6; do send "'\\u001b[B'"; done
send "'\\r'"
wait_for "the panels come from the stored state" "window.__T.out.includes('panel-beta')"
send "'\\u001b[B'"
send "'\\r'"
wait_for "the chosen panel reaches the terminal's output after the empty hint and the restore" "(() => {
  const out = window.__T.out;
  const action = out.indexOf($(message '{"v":1,"action":"switch","id":"p2"}'));
  const restore = out.lastIndexOf('\\u001b[?1049l');
  const hint = out.lastIndexOf($(message '{"v":1,"action":"hint","text":""}'));
  return action > 0 && hint >= 0 && hint < restore && restore < action;
})()"
send "'echo kvelm-rc=\$?\\r'"
wait_for "kvelm exits with 0 and the shell takes over again" "window.__T.out.includes('kvelm-rc=0')"
echo "all kvelm gui checks passed"
