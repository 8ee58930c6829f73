#!/usr/bin/env bash
# End-to-end test of the desktop shell: WebKitWebDriver starts the real quelmar-ide in its
# automation mode and the test drives the page over raw WebDriver HTTP. Run it under
#   xvfb-run -a dbus-run-session -- app_shell_gui_test.sh <quelmar-ide> <output dir>
# (ctest does). The window's screenshot is written to <output dir>/quelmar-ide-window.png.
set -euo pipefail

binary=$1
out_dir=$2
mkdir -p "$out_dir"
# The harness sits in desktop/testing of this checkout; ctest says where.
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
owner_pid=""
test_cleanup() {
  [ -n "$owner_pid" ] && kill "$owner_pid" 2>/dev/null || true
}

wd_isolated_home "$work"

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"

wd_wait_for_app_page || true
url=$(wd_url)
check "page loads from the embedded scheme" "quelmar://localhost/index.html" "$url"
check "CSP header on the page" true "$(wd_execute async "const done = arguments[0];
  fetch('/index.html').then((r) => done(r.headers.get('Content-Security-Policy').startsWith(\"default-src 'self'; script-src 'self' 'sha256-\")
    && r.headers.get('Permissions-Policy') === 'local-fonts=(self), clipboard-read=(self), clipboard-write=(self)'));")"

# This X server has no GPU: the page is drawn without composited layers or WebGL, and the web
# process extension gives it the call that asks for a collection.
if ! ls /dev/dri/renderD* >/dev/null 2>&1 && ! ls /dev/nvidia* >/dev/null 2>&1; then
  check "no WebGL under software GL" '{"webgl":false,"webgl2":false}' "$(wd_execute sync "const c = document.createElement('canvas');
    return {webgl: !!c.getContext('webgl'), webgl2: !!document.createElement('canvas').getContext('webgl2')}")"
fi
check "the page can ask for a collection" '"function"' "$(wd_execute sync "const f = window.__QUELMAR_COLLECT_GARBAGE__;
  if (typeof f === 'function') { f(); f(); } return typeof f")"
# The memory relief it asks for runs from the web process's main loop once the script is done;
# the page keeps its state and keeps answering after it.
check "the page is whole after the relief" true "$(wd_execute async "const done = arguments[0];
  setTimeout(() => done(!!document.querySelector('#root')?.firstElementChild), 500)")"

check "get_build_id answers" '{"ok":true,"v":null}' "$(wd_invoke get_build_id)"
# Answers reach the page through the web process extension as UTF-8 text: every kind of
# character comes back as it went, in small batches and in batches larger than the buffer the
# extension keeps for them, and a small batch after a large one carries only its own text (a
# CR is left out: the clipboard turns it into a LF).
check "text of every kind comes back as it went" '[true,true,true,true]' "$(wd_execute async "const done = arguments[0];
  const ipc = window.__QUELMAR_IPC__;
  const text = '\\u001b]52;c;SGk=\\u0007 <img src=x onerror=alert(1)> caf\\u00e9 \\u00ff\\u00a0\\u0085\\u009b2J \\u20ac \\u4e2d \\ud83d\\ude00 \\u2028\\u2029 \\\\\\\" \\u007f\\t';
  const round = (t) => ipc.invoke('plugin:clipboard|write_text', {text: t})
    .then(() => ipc.invoke('plugin:clipboard|read_text')).then((back) => back === t);
  (async () => {
    const seen = [];
    for (const t of [text, text.repeat(3000), text.repeat(30000), text]) seen.push(await round(t));
    done(seen);
  })().catch((e) => done(String(e)));")"
check "a command outside the permission sets is refused" \
  '{"e":"Command not_in_any_set not allowed by ACL","ok":false}' "$(wd_invoke not_in_any_set)"
check "a plugin operation outside the capability is refused" \
  '{"e":"Command plugin:fs|write_file not allowed by ACL","ok":false}' "$(wd_invoke 'plugin:fs|write_file' '{path: "/tmp/x"}')"
check "reading outside the scope is refused" \
  "{\"e\":\"forbidden path: $HOME/.bashrc\",\"ok\":false}" "$(wd_invoke 'plugin:fs|read_text_file' "{path: '$HOME/.bashrc'}")"

# The page's own world: an inline script inserted into the document tries eval.
check "eval is blocked by the policy" '"EvalError"' "$(wd_execute async "const done = arguments[0];
  document.addEventListener('securitypolicyviolation', (e) => { if (e.violatedDirective.startsWith('script-src')) done(e.blockedURI === 'eval' ? 'EvalError' : 'inline:' + e.blockedURI); }, {once: true});
  try { const r = window.eval('1 + 1'); done('allowed: ' + r); } catch (e) { if (e instanceof EvalError) done('EvalError'); else done('other: ' + e); }")"

# The code editor with its YAML service and the terminal widget, in this webview under the
# page's policy (the probe page of automation builds, same origin).
if wd_navigate quelmar://localhost/probe/index.html; then
  for _ in $(seq 300); do
    [ "$(wd_execute sync "return window.__PROBE__?.done === true")" = true ] && break
    sleep 0.1
  done
  probe=$(wd_execute sync "const p = window.__PROBE__ || {}; return {error: p.error || null, markers: (p.yamlMarkers || []).length > 0,
    tokens: (p.tokenClasses || 0) > 0, line: p.terminalLine, typed: p.terminalOutput}")
  check "the code editor and the terminal widget work in the webview" \
    '{"error":null,"line":"hello quelmar","markers":true,"tokens":true,"typed":"typed"}' "$probe"
  wd_navigate quelmar://localhost/index.html
  wd_wait_for_app_page || true
else
  fail "could not open the probe page"
fi

check "the window is shown" '{"ok":true,"v":null}' "$(wd_invoke 'plugin:window|show' '{label: "main"}')"
sleep 1
wd_screenshot "$out_dir/quelmar-ide-window.png"
[ -s "$out_dir/quelmar-ide-window.png" ] || fail "no screenshot"
echo "ok: screenshot in $out_dir/quelmar-ide-window.png"

# No status-notifier host on this bus: closing minimizes, the window stays (not hidden).
check "closing without a tray host" '{"ok":true,"v":null}' "$(wd_invoke 'plugin:window|close' '{label: "main"}')"
sleep 0.5
check "the window stays after a close without a tray host" '{"ok":true,"v":true}' "$(wd_invoke 'plugin:window|is_visible' '{label: "main"}')"

# With a host owning the name, closing hides the window; a second launch brings it back.
/usr/bin/python3 - <<'PY' &
from gi.repository import Gio, GLib
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None, None)
GLib.MainLoop().run()
PY
owner_pid=$!
for _ in $(seq 50); do
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
    org.kde.StatusNotifierWatcher | grep -q true && break
  sleep 0.1
done
wd_invoke 'plugin:window|close' '{label: "main"}' >/dev/null
sleep 0.5
check "closing with a tray host hides the window" '{"ok":true,"v":false}' "$(wd_invoke 'plugin:window|is_visible' '{label: "main"}')"

windows_before=$(xwininfo -root -tree | grep -c '"Quelmar IDE"')
start=$(date +%s)
QUELMAR_AUTOMATION= timeout 20 "$binary" >"$work/second.log" 2>&1 || fail "second launch failed: $(cat "$work/second.log")"
check "the second launch hands over and ends" true "$([ $(( $(date +%s) - start )) -lt 15 ] && echo true || echo false)"
sleep 0.5
check "the second launch shows the running window" '{"ok":true,"v":true}' "$(wd_invoke 'plugin:window|is_visible' '{label: "main"}')"
check "the second launch opened no window" "$windows_before" "$(xwininfo -root -tree | grep -c '"Quelmar IDE"')"
check "the first instance still answers" '{"ok":true,"v":null}' "$(wd_invoke get_build_id)"
echo "all gui checks passed"
