#!/usr/bin/env bash
# The terminal panel in the real window, against the standalone fake API server: the page
# opens its first terminal with the user's shell, the user types into the widget (WebDriver
# keys into the widget's text input), and what the widget holds is read back through the
# panel's own find bar and its match count. Covers the echo round trip, Ctrl+C on a running
# command, kubectl on the snapshot kubeconfig, the output a session writes before the page
# listens, the menu channel (a message with another token does nothing, one with the
# terminal's own token is carried out), and kvelm typed into the terminal opening the panel
# it picks, Tab completion from kubectl (where this build has kubectl_get_completions), and
# `kubectl edit` opening the built-in editor over the terminal. Run it under
#   xvfb-run -a dbus-run-session -- terminal_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# The screenshot is written to <output dir>/terminal-panel.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../../../testing/terminal_window.sh
source "$testing_dir/terminal_window.sh"

wd_begin

wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake API server"
export KUBECONFIG="$work/kubeconfig"
# The kubectl edit hand-off folder and kubectl's own temporary files stay in this run's folder.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
# The user's own shell set-up: the terminal's bash reads it after the system's.
cat >"$HOME/.bashrc" <<'EOF'
PS1='READY> '
EOF

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

# A returning user: the documents are seen, so the page opens the first terminal itself.
wd_open_first_terminal
wait_for "its shell is ready (no start-up text left)" \
  "!document.querySelector('[data-testid=workbench-busy]') && document.querySelectorAll('[data-testid=panel-tab]').length === 1"
check "the tab is named after the shell" '"Bash"' "$(wd_execute sync "return document.querySelector('[data-testid=panel-tab]').textContent")"
wait_count "the user's prompt is in the widget" "READY>" "1 of 1"

type_line 'echo hello-$((6*7))'
wait_count "echo round trip" "hello-42" "1 of 1"

type_line 'sleep 100'
sleep 0.5
keys_to "$term_input" '"\ue009c"'
type_line 'echo after-$((1+1))'
wait_count "Ctrl+C stops sleep 100 and the shell takes the next line" "after-2" "1 of 1"

# 240 KB in one burst (3,000 lines of ten numbers) reaches the page in many reads and batches
# and the widget in few writes: it holds all of it, in order.
type_line "clear; seq -f 'n%06g' 1 30000 | paste -d ' ' - - - - - - - - - -; echo flood-\$((6*7))"
wait_count "a flood ends in the widget" "flood-42" "1 of 1"
for pair in "n000001 n000002" "n012345 n012346" "n029999 n030000"; do
  wait_count "the flood holds $pair in order" "$pair" "1 of 1"
done
# The scroll bar follows the flood to its end, and a page up (Shift+PageUp) moves the view from
# where the output is: the row on top comes to the bottom. A page down brings the end back.
slider="document.querySelector('[data-testid=terminal-panel] .scrollbar.vertical > .slider')"
wait_for "the scroll bar stands at the end of the flood" \
  "$slider.offsetTop + $slider.offsetHeight >= $slider.parentElement.clientHeight - 1 && $slider.offsetTop > 0"
rows="[...document.querySelectorAll('[data-testid=terminal-panel] .xterm-rows > div')].map((r) => r.textContent.trimEnd())"
at_end=$(wd_execute sync "return $rows")
keys_to "$term_input" '"\ue008\ue00e\ue000"'
wait_for "a page up brings the top row to the bottom" "(($rows).at(-1) === $at_end[0])"
keys_to "$term_input" '"\ue008\ue00f\ue000"'
wait_for "a page down brings the end back" "JSON.stringify($rows) === JSON.stringify($at_end)"
type_line 'clear'

type_line 'kubectl get ns'
wait_count "kubectl get ns lists the fake's namespaces" "team-a" "1 of 1"
wait_count "through the snapshot kubeconfig" "kube-system" "1 of 1"

# A session's first output can arrive before the page listens: it is kept for the first listener.
early=$(wd_execute async "const done = arguments[arguments.length - 1];
  (async () => {
    const ipc = window.__QUELMAR_IPC__;
    const id = await ipc.invoke('pty_spawn', {file: '/bin/echo', args: ['early-bird'], cols: 80, rows: 24});
    await new Promise((r) => setTimeout(r, 1000));
    let out = '';
    await ipc.listen('pty-data-' + id, (e) => { out += String.fromCharCode(...e.payload.data); });
    await new Promise((r) => setTimeout(r, 200));
    done(out.trim());
  })().catch((e) => done('error: ' + e));")
check "output written before the page listened reaches its first listener" '"early-bird"' "$early"

# The menu channel: a message with another page's token does nothing and prints nothing; one
# with the token the terminal was given is carried out.
split=$(printf '{"v":1,"action":"split","rows":2,"cols":2}' | base64 -w0)
type_line "printf 'x\\033]5379;%s;%s\\007y\\n' 0123456789abcdef0123456789abcdef $split"
sleep 1
check "another token's message is not acted on" '"1x1"' "$(wd_execute sync "return document.querySelector('[data-testid=workbench-grid]').dataset.grid")"
wait_count "and not shown: the two sides of it meet" "xy" "1 of 1"
type_line "printf '\\033]5379;%s;%s\\007' \$KVELM_TOKEN $split; clear"
wait_for "a message with the terminal's token splits the grid" "document.querySelector('[data-grid=\"2x2\"]')"

# kvelm typed into the terminal: its hints reach the info bar; "New resource explorer" (the
# fourth entry) opens a resource explorer panel; the hint is cleared when it ends.
type_line 'kvelm'
wait_for "kvelm's hint shows in the info bar" \
  "document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('switch the active namespace')"
keys_to "$term_input" '"jjj"'
wait_for "its highlighted entry's hint follows" \
  "document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('open a resource explorer panel')"
keys_to "$term_input" '"\ue007"'
wait_for "kvelm opens the panel it picked" \
  "[...document.querySelectorAll('[data-testid=panel-tab]')].some((t) => t.textContent === 'Resources')"
wait_for "and its hint is gone" \
  "!document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('open a resource')"

completions=$(wd_invoke kubectl_get_completions '{commandLine: "kubectl get po", cursorPosition: 14}')
if [[ "$completions" == *"not available in this build"* ]]; then
  echo "note: this build has no kubectl_get_completions; Tab completion was not exercised in the window"
else
  wd_execute sync "document.querySelector('[data-testid=panel-tab]').click(); return true" >/dev/null
  type_line 'clear'
  tab_after 'kubectl get po'
  # Several kinds start with "po": the list opens at the cursor, and "ds" leaves only pods. It
  # waits for kubectl's answer, which a busy machine can hold up for seconds.
  listed=false
  for _ in $(seq 200); do
    [ "$(wd_execute sync "return !!document.querySelector('[data-testid=autocomplete]')")" = true ] && { listed=true; break; }
    sleep 0.1
  done
  if $listed; then keys_to "$term_input" '"ds\ue007"'; fi
  wait_count "Tab completes kubectl get po to pods" "get pods" "1 of 1"
fi

# kubectl edit in the panel's own shell: the built-in editor opens over the terminal; Save hands
# the file back (unchanged, so kubectl reports no change) and the terminal is on top again.
wd_execute sync "[...document.querySelectorAll('[data-testid=panel-tab]')][0].click(); return true" >/dev/null
type_line 'clear; kubectl edit configmap app-config; echo "edit-rc=$?"'
wait_for "kubectl edit opens the editor panel over its terminal" \
  "document.querySelector('[data-cell-panel] [data-testid=kubectl-edit-editor]')" 300
sleep 1
wd_screenshot "$out_dir/terminal-kubectl-edit.png"
wait_for "the editor is ready to save" "document.querySelector('[data-testid=editor-save]')?.disabled === false" 300
wd_execute sync "document.querySelector('[data-testid=editor-save]').click(); return true" >/dev/null
wait_for "the editor panel closes and the terminal is back on top" \
  "!document.querySelector('[data-testid=kubectl-edit-editor]') && document.querySelector('[data-cell-panel] [data-testid=terminal-panel]')"
wait_count "kubectl edit ends with 0" "edit-rc=0" "1 of 1"
wait_count "having got its file back unchanged" "Edit cancelled, no changes made." "1 of 1"

wd_execute sync "[...document.querySelectorAll('[data-testid=panel-tab]')][0].click(); return true" >/dev/null
type_line 'clear; echo "quelmar terminal: $(kubectl config current-context)"; kubectl get ns'
sleep 1.5
wd_screenshot "$out_dir/terminal-panel.png"
[ -s "$out_dir/terminal-panel.png" ] || fail "no screenshot"
echo "ok: screenshot in $out_dir/terminal-panel.png"
echo "all terminal panel gui checks passed"
