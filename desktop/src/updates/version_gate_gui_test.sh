#!/usr/bin/env bash
# The page's start-up gate in the real window: WebKitWebDriver starts the test build of
# quelmar-ide whose fake version-policy service answers that this version is blocked, and the
# test reads the gate the page shows instead of the workbench. Run it under
#   xvfb-run -a dbus-run-session -- version_gate_gui_test.sh <quelmar-ide-fake-services> <output dir>
# (ctest does). The window's screenshot is written to <output dir>/version-gate.png.
set -euo pipefail

binary=$1
out_dir=$2
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin

wd_isolated_home "$work"

# The gate's heading, or "" while the page has not shown it yet.
gate_text() {
  wd_execute sync "const g = document.querySelector('[data-testid=version-policy-gate]');
    return g ? Array.from(g.querySelectorAll('h1, p')).map((e) => e.textContent).join(' | ') : '';"
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || true

shown='""'
for _ in $(seq 100); do
  shown=$(gate_text)
  [ "$shown" != '""' ] && [ "$shown" != null ] && break
  sleep 0.1
done
check "the page shows the blocked gate" \
  '"Update required | QuelmarIDE v0.6.2 | This version of QuelmarIDE is no longer supported. Install 0.7.0 or later."' \
  "$shown"
check "no workbench behind the gate" 0 "$(wd_execute sync "return document.querySelectorAll('[data-testid=app-ready], [data-testid=workbench]').length;")"
check "the command answers blocked from the service" \
  '{"ok":true,"v":{"cached":false,"decision":{"downloadUrl":"https://quelmar.io/download","message":"This version of QuelmarIDE is no longer supported. Install 0.7.0 or later.","supported":false,"supportedVersions":"0.7.0 and later","version":"0.6.2"},"kind":"blocked"}}' \
  "$(wd_invoke check_app_version)"
check "the decision is cached in the configuration directory" \
  '{"version":"0.6.2","supported":false,"supportedVersions":"0.7.0 and later","message":"This version of QuelmarIDE is no longer supported. Install 0.7.0 or later.","downloadUrl":"https://quelmar.io/download"}' \
  "$(cat "$XDG_CONFIG_HOME/io.quelmar.ide/version-policy.json")"
check "the update check reaches the fake feed" '{"ok":true,"v":null}' "$(wd_invoke updater_check)"

wd_screenshot "$out_dir/version-gate.png" || true
echo "PASS"
