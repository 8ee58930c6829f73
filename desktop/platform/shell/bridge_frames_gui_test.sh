#!/usr/bin/env bash
# The IPC bridge answers the window's main frame only. A frame inside our page sees the
# webview's message handler as the main frame does; what it posts in the bridge's format, a
# call that sets the clipboard, is not run, while the same call from the main frame's bridge is.
# Run it under
#   xvfb-run -a dbus-run-session -- bridge_frames_gui_test.sh <quelmar-ide>
set -euo pipefail

binary=$1
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"
wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"

# The clipboard takes what it is given, and the page leaves it alone: it tells whose call ran.
write_clip() { wd_invoke 'plugin:clipboard|write_text' "{text: '$1'}"; }
read_clip() { wd_invoke 'plugin:clipboard|read_text' | jq -c '.v'; }
check "the main frame's bridge sets the clipboard" '{"ok":true,"v":null}' "$(write_clip from-main)"
check "the clipboard holds the main frame's text" '"from-main"' "$(read_clip)"

# A frame of the page's own making: the content policy admits no frame source, but an empty
# frame needs none.
check "the page holds a frame" true "$(wd_execute sync "const f = document.createElement('iframe');
  f.id = 'probe-frame'; document.body.appendChild(f); return !!f.contentWindow")"
frame=$(jq -n '{using: "css selector", value: "#probe-frame"}' |
  curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' -d @- |
  jq -c '.value')
jq -n --argjson f "$frame" '{id: $f}' |
  curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/frame" -H 'Content-Type: application/json' -d @- \
    >/dev/null || fail "no switch into the frame"
check "inside the frame the message handler is there, the bridge script is not" '{"bridge":false,"handler":true}' \
  "$(wd_execute sync "return {handler: !!window.webkit?.messageHandlers?.quelmarIpc, bridge: !!window.__QUELMAR_IPC__}")"
# Posted from the frame: a call in the bridge's wire format, and the same after a made-up key.
check "the frame posts two calls" true "$(wd_execute sync "const port = window.webkit.messageHandlers.quelmarIpc;
  const call = 'plugin:clipboard|write_text\\n' + JSON.stringify({text: 'from-frame'});
  port.postMessage('1\\n' + call);
  port.postMessage('00000000000000000000000000000000\\n2\\n' + call);
  return true")"
curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/frame/parent" -H 'Content-Type: application/json' \
  -d '{}' >/dev/null || fail "no switch back to the page"

# Calls run on the main thread in the order they arrive: once a later call from the main frame
# has answered, the frame's calls have been seen.
check "a later call from the main frame answers" '{"ok":true,"v":null}' "$(wd_invoke get_build_id)"
check "the frame's calls did not run" '"from-main"' "$(read_clip)"
check "the main frame's bridge still sets the clipboard" '{"ok":true,"v":null}' "$(write_clip from-main-again)"
check "the clipboard holds its text" '"from-main-again"' "$(read_clip)"
echo "all bridge frame checks passed"
