#!/usr/bin/env bash
# The kubeconfig editor in the real window: the fake API server's kubeconfig (as YAML, with a
# comment) is the user's ~/.kube/config; the editor opens it from the new-panel menu, a broken
# cluster reference blocks saving and is marked, the fixed text is saved (kubectl reads it,
# the comment stays, a backup exists), and a change on disk while the text is dirty shows the
# banner: Keep editing, then Apply meets the conflict and Overwrite anyway writes, keeping the
# outside edit in a backup that its banner names; another change is taken with Reload. Then `kubectl edit` in a terminal session of a terminal panel
# opens the editor panel over that terminal; its Save hands the edited object back, kubectl
# applies it to the fake cluster and the terminal is the active panel again. Run it under
#   xvfb-run -a dbus-run-session -- kubeconfig_editor_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots go to <output dir>/kubeconfig-editor-*.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin

wd_isolated_home "$work"
# The kubectl edit hand-off folder and kubectl's own temporary files stay in this run's folder.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
wd_start_fake "$fake" "$work/fake.json" || fail "no fake API server"
mkdir -p "$HOME/.kube"
config=$HOME/.kube/config
{
  echo "# the team's cluster: keep this comment"
  kubectl config view --raw --kubeconfig "$work/fake.json"
} >"$config"
chmod 600 "$config"
unset KUBECONFIG

page_summary() {
  wd_screenshot "$out_dir/kubeconfig-editor-failed.png"
  wd_execute sync "return 'alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none')"
}

element() {  # element <css or //xpath>: the WebDriver element id
  local using="css selector"
  [[ "$1" == //* ]] && using=xpath
  jq -n --arg css "$1" --arg using "$using" '{using: $using, value: $css}' |
    curl -s -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' -d @- |
    jq -r '.value["element-6066-11e4-a52e-4f735466cecf"]'
}
click() {  # click <css>: a real pointer click through the driver
  local id
  id=$(element "$1")
  [ -n "$id" ] && [ "$id" != null ] || fail "no element $1"
  curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$id/click" -H 'Content-Type: application/json' -d '{}' >/dev/null ||
    fail "could not click $1"
}
send_keys() {  # send_keys <css> <text>
  local id
  id=$(element "$1")
  jq -n --arg t "$2" '{text: $t}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$id/value" -H 'Content-Type: application/json' -d @- >/dev/null ||
    fail "could not type into $1"
}
editor_area="[data-testid=kubeconfig-editor-view] textarea"
# replace_text <file> [textarea css]: selects the editor's whole text and pastes the file's text over it
replace_text() {
  local area=${2:-$editor_area}
  send_keys "$area" $'\uE009a\uE000'
  local js
  js=$(jq -rn --rawfile t "$1" --arg css "$area" '"const area = document.querySelector(\($css | tojson));
    area.focus(); const data = new DataTransfer(); data.setData(\"text/plain\", \($t | tojson));
    area.dispatchEvent(new ClipboardEvent(\"paste\", {clipboardData: data, bubbles: true, cancelable: true})); return true;"')
  wd_execute sync "$js" >/dev/null
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wait_for "the workbench is drawn" "document.querySelector('[data-testid=workbench-grid]') && document.querySelector('[aria-label=select-terminal]')"

# The page discovers the files on its own; the menu entry opens the active one.
for attempt in $(seq 50); do
  click "[aria-label=select-terminal]"
  wait_for "the new-panel menu opens" "document.querySelector('[data-testid=panel-kubeconfig-editor]')" 50 >/dev/null
  click "[data-testid=panel-kubeconfig-editor]"
  sleep 0.2
  [ "$(wd_execute sync "return !!document.querySelector('[data-testid=kubeconfig-editor]')")" = true ] && break
  [ "$attempt" = 50 ] && fail "the kubeconfig editor did not open"
  sleep 0.2
done
wait_for "the editor shows the file" "document.querySelector('$editor_area') && document.querySelector('[data-testid=editor-marker-status]')"
check "the tab is named after the file" "Kubeconfig" "$(wd_execute sync "return document.querySelector('[data-testid=kubeconfig-editor-file-switcher] .mono')?.textContent === '$config' ? 'Kubeconfig' : 'wrong file'" | jq -r .)"
check "a clean file cannot be saved" true "$(wd_execute sync "return document.querySelector('[data-testid=kubeconfig-editor-save]').disabled")"

sed '0,/^    cluster: fake$/s//    cluster: nowhere/' "$config" >"$work/broken.yaml"
grep -q "cluster: nowhere" "$work/broken.yaml" || fail "no context to break in $(cat "$config")"
replace_text "$work/broken.yaml"
wait_for "the broken reference is marked and blocks saving" \
  "document.querySelector('[data-testid=editor-marker-errors]')?.textContent === '1' && document.querySelector('[data-testid=kubeconfig-editor-save]').disabled"
check "the Save tooltip says why" '"Fix the broken references (or duplicate names) before saving"' \
  "$(wd_execute sync "return document.querySelector('[data-testid=kubeconfig-editor-save]').title")"
wd_execute sync "document.querySelector('[aria-label=next-problem]').click(); return true" >/dev/null
wait_for "Next problem reveals the marked value" "document.querySelector('.monaco-editor .squiggly-error')"
line=$(grep -n "cluster: nowhere" "$work/broken.yaml" | cut -d: -f1)
check "the status bar names the problem" "\"Ln $line: Context references cluster 'nowhere' which is not defined in clusters\"" \
  "$(wd_execute sync "return document.querySelector('[data-testid=workbench-info-bar]').textContent")"
wd_screenshot "$out_dir/kubeconfig-editor-invalid.png"

sed 's/^    namespace: default$/    namespace: team-a/' "$config" >"$work/fixed.yaml"
replace_text "$work/fixed.yaml"
wait_for "the fixed text may be saved" "!document.querySelector('[data-testid=kubeconfig-editor-apply]').disabled && document.querySelector('[data-testid=editor-marker-clean]')"
click "[data-testid=kubeconfig-editor-apply]"
# Apply is disabled while the save runs too: the file is read once the save has ended.
wait_for "Apply wrote the file" "(b => b.disabled && b.getAttribute('aria-busy') !== 'true')(document.querySelector('[data-testid=kubeconfig-editor-apply]'))"
check "the file holds the saved text" "$(cat "$work/fixed.yaml")" "$(cat "$config")"
check "the comment stays" "# the team's cluster: keep this comment" "$(head -n 1 "$config")"
check "kubectl reads the saved file" "team-a" "$(kubectl --kubeconfig "$config" config view -o jsonpath='{.contexts[0].context.namespace}')"
check "kubectl reaches the cluster with it" "namespace/default" "$(kubectl --kubeconfig "$config" get namespace default -o name 2>&1)"
backups=("$XDG_DATA_HOME"/io.quelmar.ide/kubeconfig-backups/config-*.yaml)
check "one backup of the old file" 1 "${#backups[@]}"
grep -q "namespace: default" "${backups[0]}" || fail "the backup does not hold the old text"
check "the file stays owner-only" 600 "$(stat -c %a "$config")"

# Dirty text, then a change on disk: the banner; Keep editing, then Apply meets the conflict.
sed 's/^    namespace: team-a$/    namespace: team-b/' "$config" >"$work/mine.yaml"
replace_text "$work/mine.yaml"
wait_for "the text is dirty" "!document.querySelector('[data-testid=kubeconfig-editor-apply]').disabled"
sed -i 's/^# the team.*/# changed outside the editor/' "$config"
wait_for "the change on disk shows the banner" \
  "document.querySelector('[data-testid=kubeconfig-editor-banner]')?.textContent.includes('File changed on disk. Reload to pick up the new content')"
# The watcher also announces the snapshot's refresh and the page's reload that follow; each
# read of a changed file sets the banner again. A button is pressed in the page's own turn, so
# a banner redrawn meanwhile is never pressed by mistake.
wd_screenshot "$out_dir/kubeconfig-editor-changed-on-disk.png"
press() {  # press <button text>: true when the banner had that button
  wd_execute sync "const b = [...document.querySelectorAll('[data-testid=kubeconfig-editor-banner] button')].find((x) => x.textContent === '$1');
    if (!b) return false; b.click(); return true"
}
overwritten=false
for _ in $(seq 10); do
  sleep 1
  press "Keep editing" >/dev/null
  click "[data-testid=kubeconfig-editor-apply]"
  wait_for "Apply meets the conflict" \
    "document.querySelector('[data-testid=kubeconfig-editor-banner]')?.textContent.includes('File changed on disk since you loaded it')"
  check "the conflict wrote nothing" "# changed outside the editor" "$(head -n 1 "$config")"
  [ "$overwritten" = false ] && wd_screenshot "$out_dir/kubeconfig-editor-conflict.png"
  sleep 1
  if [ "$(press "Overwrite anyway")" = true ]; then overwritten=true; break; fi
done
check "Overwrite anyway was offered" true "$overwritten"
# The outside edit is not lost: the write first kept the file as it was on disk, and the
# banner names that backup.
wait_for "Overwrite anyway writes and names its backup" \
  "document.querySelector('[data-testid=kubeconfig-editor-banner][data-banner=overwritten]') && document.querySelector('[data-testid=kubeconfig-editor-apply]').disabled"
check "the file holds the editor's text" "$(cat "$work/mine.yaml")" "$(cat "$config")"
note=$(wd_execute sync "return document.querySelector('[data-testid=kubeconfig-editor-backup-note]').textContent" | jq -r .)
backup=${note##* kept in }
[[ "$backup" == "$XDG_DATA_HOME"/io.quelmar.ide/kubeconfig-backups/config-*.yaml ]] || fail "the banner names no backup of this file: $note"
[ -f "$backup" ] || fail "the named backup $backup does not exist"
check "the named backup holds the outside edit" "# changed outside the editor" "$(head -n 1 "$backup")"
grep -q "namespace: team-a" "$backup" || fail "the named backup is not the file as it was on disk"
check "the backup stays owner-only" 600 "$(stat -c %a "$backup")"
backups=("$XDG_DATA_HOME"/io.quelmar.ide/kubeconfig-backups/config-*.yaml)
check "the first save's backup stays too" 2 "${#backups[@]}"
wd_screenshot "$out_dir/kubeconfig-editor-overwritten.png"
click "[data-testid=kubeconfig-editor-banner][data-banner=overwritten] button"
wait_for "Dismiss hides the note" "!document.querySelector('[data-testid=kubeconfig-editor-banner]')"

# Another change while dirty, taken with Reload.
sed 's/^    namespace: team-b$/    namespace: team-c/' "$config" >"$work/again.yaml"
replace_text "$work/again.yaml"
wait_for "the text is dirty again" "!document.querySelector('[data-testid=kubeconfig-editor-apply]').disabled"
sed -i 's/^    namespace: team-b$/    namespace: team-z/' "$config"
wait_for "the banner comes back" "document.querySelector('[data-testid=kubeconfig-editor-banner]')"
for _ in $(seq 20); do [ "$(press Reload)" = true ] && break; sleep 0.5; done
wait_for "Reload takes the disk's text" \
  "!document.querySelector('[data-testid=kubeconfig-editor-banner]') && [...document.querySelectorAll('[data-testid=kubeconfig-editor-view] .view-line')].some((l) => l.textContent.includes('team-z'))"
wd_screenshot "$out_dir/kubeconfig-editor-reloaded.png"

# kubectl edit: a terminal panel, a session started for it with the built-in editor, and the
# edit typed into that session.
click "[aria-label=select-terminal]"
wait_for "the new-panel menu lists a shell" "document.querySelector('[data-testid=shell-profile-item]')" 50
click "[data-testid=shell-profile-item]"
# The panel runs a shell of its own; a second session carries its terminal id and this run's kubeconfig.
wait_for "a terminal panel opens" \
  "!(document.querySelector('[data-testid=terminal-panel]')?.closest('[data-cell-panel]')?.dataset.cellPanel ?? 'pending-').startsWith('pending-')"
terminal_id=$(wd_execute sync "return document.querySelector('[data-testid=terminal-panel]').closest('[data-cell-panel]').dataset.cellPanel" | jq -r .)
session=$(wd_invoke pty_spawn "{file: '/bin/bash', args: ['--norc', '--noprofile'],
  cols: 160, rows: 40, terminalId: '$terminal_id', enableBuiltInEditor: true, env: {KUBECONFIG: '$work/fake.json', PS1: 'READY> '}}" | jq -r '.v')
[[ "$session" =~ ^[0-9]+$ ]] || fail "no session for the terminal panel: $session"
echo "ok: a session starts for the terminal panel"
wd_execute sync "window.__T = {out: ''}; window.__QUELMAR_IPC__.listen('pty-data-$session', (e) => { window.__T.out += String.fromCharCode(...e.payload.data); }); return true" >/dev/null
wait_for "bash prompts" "window.__T.out.includes('READY> ')"
wd_invoke pty_write "{pid: $session, data: 'kubectl edit configmap app-config; echo \"rc=\$?\"\\n'}" >/dev/null
kubectl_view="[data-testid=kubectl-edit-view] textarea"
wait_for "kubectl edit opens the editor panel over its terminal" \
  "document.querySelector('$kubectl_view') && document.querySelector('[data-cell-panel] [data-testid=kubectl-edit-editor]')"
wait_for "the editor holds the object" "[...document.querySelectorAll('[data-testid=kubectl-edit-view] .view-line')].some((l) => /LOG_LEVEL:\s+info/.test(l.textContent))"
check "the diff is off while nothing changed" true "$(wd_execute sync "return document.querySelector('[data-testid=editor-diff]').disabled")"
edit_file=$(find "$TMPDIR" -name '*.yaml' -path '*kubectl-edit*' | head -n 1)
[ -n "$edit_file" ] || fail "no kubectl edit file under $TMPDIR"
sed 's/LOG_LEVEL: info/LOG_LEVEL: debug/' "$edit_file" >"$work/edited.yaml"
replace_text "$work/edited.yaml" "$kubectl_view"
wait_for "the diff can be shown once the text changed" "!document.querySelector('[data-testid=editor-diff]').disabled"
click "[data-testid=editor-diff]"
wait_for "the diff against kubectl's text shows" "document.querySelector('[data-testid=kubectl-edit-editor] .monaco-diff-editor')"
wd_screenshot "$out_dir/kubectl-edit-diff-window.png"
click "[data-testid=editor-diff]"
wait_for "the status bar offers the save key" "document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('Ctrl+S save and apply')"
wd_screenshot "$out_dir/kubectl-edit-window.png"
click "[data-testid=editor-save]"
wait_for "kubectl applies the change" "window.__T.out.includes('configmap/app-config edited')"
wait_for "and exits 0" "window.__T.out.includes('rc=0')"
check "the fake cluster has the new value" debug "$(kubectl --kubeconfig "$work/fake.json" get configmap app-config -o jsonpath='{.data.LOG_LEVEL}')"
wait_for "the editor panel closed and the terminal is back on top" \
  "!document.querySelector('[data-testid=kubectl-edit-editor]') && document.querySelector('[data-cell-panel] [data-testid=terminal-panel]')"
wd_screenshot "$out_dir/kubectl-edit-terminal-back.png"
echo "all kubeconfig editor gui checks passed"
