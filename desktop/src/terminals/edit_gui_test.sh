#!/usr/bin/env bash
# End-to-end test of kubectl in the real window's terminals against the standalone fake API
# server, through the commands and events the page uses: a zsh terminal started with the
# generated zsh folder keeps the user's own start files and gets the `k` alias, Tab
# completion asks kubectl, and `kubectl edit` hands its file to the page, which saves it
# back. Run it under
#   xvfb-run -a dbus-run-session -- edit_gui_test.sh <quelmar-ide> <fake-apiserver>
set -euo pipefail

binary=$1
fake=$2
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin


wd_isolated_home "$work"
# The edits directory and kubectl's own temporary files stay in this run's folder.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake API server"
export KUBECONFIG="$work/kubeconfig"

# The user's own zsh folder: a marker, a prompt and a `k` of their own that ours replaces.
mkdir -p "$work/user-zsh"
printf '%s\n' 'MARKER=users-zshrc' "PS1='READY> '" 'alias k=not-kubectl' >"$work/user-zsh/.zshrc"

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

wd_execute sync "window.__T = {out: '', edits: [], failed: []};
  const ipc = window.__QUELMAR_IPC__;
  ipc.listen('pty-data-1', (e) => { window.__T.out += String.fromCharCode(...e.payload.data); });
  ipc.listen('kubectl-edit-data', (e) => window.__T.edits.push(e.payload));
  ipc.listen('kubectl-edit-watcher-failed', (e) => window.__T.failed.push(e.payload));
  return true;" >/dev/null

init=$(wd_invoke kubernetes_wrapper_init)
[[ "$init" == '{"ok":true'* ]] || fail "init: $init"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')
[ -n "$snapshot" ] && [ "$snapshot" != null ] || fail "no snapshot path"

zsh_dir=$(wd_invoke shell_prepare_zsh_alias_dir)
check "the zsh folder" "$XDG_DATA_HOME/io.quelmar.ide/shell-integration/zsh" "$(jq -r '.v.dir' <<<"$zsh_dir")"
check "a terminal starts" '{"ok":true,"v":1}' "$(wd_invoke pty_spawn "{file: '/usr/bin/zsh', args: ['-i'],
  cols: 200, rows: 40, terminalId: 'gui-edit-1', enableBuiltInEditor: true,
  env: {KUBECONFIG: '$snapshot', ZDOTDIR: $(jq '.v.dir' <<<"$zsh_dir"), QUELMAR_USER_ZDOTDIR: '$work/user-zsh'}}")"
wait_for "zsh prompts with the user's prompt" "window.__T.out.includes('READY> ')"
wd_invoke pty_write "{pid: 1, data: 'alias k; echo \"M=\$MARKER Z=\$ZDOTDIR\"\\n'}" >/dev/null
wait_for "the alias is ours" "window.__T.out.includes('k=kubectl')"
wait_for "the user's .zshrc ran and ZDOTDIR is theirs again" "window.__T.out.includes('M=users-zshrc Z=$work/user-zsh')"

completions=$(wd_invoke kubectl_get_completions "{commandLine: 'k get po ', cursorPosition: 9}")
check "Tab after 'k get po ' lists the fake's pods" true "$(jq '[.v.items[].option] | index("worker-0") != null' <<<"$completions")"

wd_invoke pty_write "{pid: 1, data: 'k edit configmap app-config; echo \"rc=\$?\"\\n'}" >/dev/null
wait_for "kubectl edit hands its file to the page" "window.__T.edits.length === 1"
check "the hand-off names the terminal" '"gui-edit-1"' "$(wd_execute sync 'return window.__T.edits[0].pausedTerminalId')"
saved=$(wd_execute async "const done = arguments[arguments.length - 1];
  const e = window.__T.edits[0];
  window.__QUELMAR_IPC__.invoke('save_or_cancel_edit_in_terminal', {terminalId: e.pausedTerminalId,
    editDataFilePath: e.editDataFilePath, shouldSaveChanges: true,
    editDataFileContent: e.editDataFileContent.replace('LOG_LEVEL: info', 'LOG_LEVEL: debug')})
    .then((v) => done({ok: true, v}), (e) => done({ok: false, e}));")
check "the page saves the edit" '{"ok":true,"v":null}' "$saved"
wait_for "kubectl applies the change" "window.__T.out.includes('configmap/app-config edited')"
wait_for "and exits 0" "window.__T.out.includes('rc=0')"
check "the fake cluster has the new value" debug "$(kubectl get configmap app-config -o jsonpath='{.data.LOG_LEVEL}')"
check "the watcher never failed" '[]' "$(wd_execute sync 'return window.__T.failed')"

check "the terminal ends" '{"ok":true,"v":null}' "$(wd_invoke pty_kill '{pid: 1}')"
check "its hand-off is forgotten" '{"e":"No registered kubectl edit terminal","ok":false}' \
  "$(wd_invoke save_or_cancel_edit_in_terminal "{terminalId: 'gui-edit-1', editDataFilePath: '/x',
    editDataFileContent: '', shouldSaveChanges: false}")"
echo "all kubectl edit gui checks passed"
