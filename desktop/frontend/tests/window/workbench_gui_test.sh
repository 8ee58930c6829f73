#!/usr/bin/env bash
# The workbench in the real window: WebKitWebDriver starts quelmar-ide in its automation mode
# with a fresh home (a first start: the guide, what's new and known issues open from the
# resource directory), splits the grid with the keyboard, and checks the panel-state file, the
# resize edges, the status bar and the shell's window and clipboard operations. Run it under
#   xvfb-run -a dbus-run-session -- workbench_gui_test.sh <quelmar-ide> <output dir>
# The 2 x 2 workbench's screenshot is written to <output dir>/workbench-2x2.png.
set -euo pipefail

binary=$1
out_dir=$2
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"

page_summary() {
  wd_execute sync "return 'tabs: ' + [...document.querySelectorAll('[data-testid=panel-tab]')].map((t) => t.textContent).join('|') + ' / ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'no alert')"
}
key() {  # key <code> <ctrl> <alt> <shift>
  wd_execute sync "document.dispatchEvent(new KeyboardEvent('keydown', {code: '$1', key: 'x', ctrlKey: $2, altKey: $3, shiftKey: $4, bubbles: true, cancelable: true})); return true" >/dev/null
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

wait_for "the workbench is drawn" "document.querySelector('[data-testid=workbench-grid]')"
wait_for "the first-run documents open from the resource directory" \
  "document.querySelectorAll('[data-testid=panel-tab]').length + parseInt(document.querySelector('[aria-label=hidden-panels]')?.title ?? '0', 10) === 3 && document.querySelector('[data-testid=document-known-issues] h1')"
check "the guide rendered its Markdown with a jump list" true \
  "$(wd_execute sync "return !!document.querySelector('[data-testid=document-guide] h2#getting-started') && !!document.querySelector('.guide-jump a[href=\"#getting-started\"]')")"

# The page hands the panel state to kvelm_write_panel_state on every change of the layout;
# the file is checked where this build has the command (the probe's write is replaced by the
# page's next one).
probe=$(wd_invoke kvelm_write_panel_state '{json: "{}"}')
key Equal false true true
key Minus false true true
wait_for "Alt + Shift + = and Alt + Shift + - make the grid 2 x 2" \
  "document.querySelector('[data-grid=\"2x2\"]') && document.querySelectorAll('[data-workbench-cell]').length === 4"

state_file=$XDG_DATA_HOME/io.quelmar.ide/kvelm-panels.json
expected='{"panels":[{"id":"guide","label":"Guide","active":false},{"id":"whats-new","label":"What'"'"'s New","active":false},{"id":"known-issues","label":"Known Issues and Limitations","active":true}],"cells":[{"label":"Known Issues and Limitations"},{"label":"What'"'"'s New"},{"label":"Guide"},{"label":null}]}'
if [ "$probe" = '{"ok":true,"v":null}' ]; then
  for _ in $(seq 50); do
    [ -f "$state_file" ] && [ "$(cat "$state_file")" = "$expected" ] && break
    sleep 0.1
  done
  check "the panel-state file holds the 2 x 2 layout" "$expected" "$(cat "$state_file" 2>/dev/null || echo missing)"
else
  check "without the command the page's write fails quietly" \
    '{"e":"Command kvelm_write_panel_state is not available in this build","ok":false}' "$probe"
  echo "note: this build has no kvelm_write_panel_state; the file itself was not checked"
fi

wait_for "the status bar shows its blocks" \
  "document.querySelector('[data-testid=statusbar-context]') && document.querySelector('[data-testid=statusbar-namespace]')"
check "the resize edges lie over the border" 8 "$(wd_execute sync "return document.querySelectorAll('[data-resize]').length")"
check "a resize drag without a held button is answered" '{"ok":true,"v":null}' \
  "$(wd_invoke 'plugin:window|start_resize_dragging' '{label: "main", value: "East"}')"
check "an unknown resize direction is refused" '{"e":"unknown resize direction Up","ok":false}' \
  "$(wd_invoke 'plugin:window|start_resize_dragging' '{label: "main", value: "Up"}')"
check "the clipboard takes text" '{"ok":true,"v":null}' "$(wd_invoke 'plugin:clipboard|write_text' '{text: "kubectl get pods"}')"
check "the clipboard gives it back" '{"ok":true,"v":"kubectl get pods"}' "$(wd_invoke 'plugin:clipboard|read_text')"

sleep 0.5
wd_screenshot "$out_dir/workbench-2x2.png"
[ -s "$out_dir/workbench-2x2.png" ] || fail "no screenshot"
echo "ok: screenshot in $out_dir/workbench-2x2.png"

# A window manager may be missing under Xvfb: only a maximize that took effect is followed.
wd_invoke 'plugin:window|maximize' '{label: "main"}' >/dev/null
sleep 1
if [ "$(wd_invoke 'plugin:window|is_maximized' '{label: "main"}')" = '{"ok":true,"v":true}' ]; then
  wait_for "the resize edges go while the window is maximized" "document.querySelectorAll('[data-resize]').length === 0" 50
  wd_invoke 'plugin:window|unmaximize' '{label: "main"}' >/dev/null
  wait_for "and come back when it is restored" "document.querySelectorAll('[data-resize]').length === 8" 50
else
  echo "note: no window manager maximized the window; the maximized state was not exercised"
fi
echo "all workbench gui checks passed"
