#!/usr/bin/env bash
# Settings > Tools in the real window, with a kubectl of the test's own first on the PATH the
# application starts with and no built-in kubectl in the build: the section names that kubectl
# with what its `version --client` printed, says why there is no built-in copy, and shows the
# built-in fallback switch disabled with its reason, here and in the Terminal section. Run it
# under
#   xvfb-run -a dbus-run-session -- tools_gui_test.sh <quelmar-ide> <fake-apiserver> <screenshot dir>
set -euo pipefail

binary=$1
fake=$2
shots=$3
mkdir -p "$shots"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"
mkdir -p "$HOME/.kube"
wd_start_fake "$fake" "$HOME/.kube/config" || fail "no fake API server"

mkdir -p "$work/bin"
cat >"$work/bin/kubectl" <<'SH'
#!/bin/sh
if [ "$1 $2" = "version --client" ]; then
  printf 'Client Version: v1.31.2-gui\nKustomize Version: v5.4.2\n'
  exit 0
fi
exit 1
SH
chmod +x "$work/bin/kubectl"
export PATH="$work/bin:$PATH"

click() { wd_click "$1" || fail "could not click $1"; }
text_of() { wd_execute sync "return document.querySelector('$1')?.textContent ?? null" | jq -r .; }

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wait_for "the workbench is drawn" "document.querySelector('[data-testid=workbench-grid]')"

click "[data-testid=menu-file]"
wait_for "the File menu opens" "document.querySelector('[data-testid=open-settings]')"
click "[data-testid=open-settings]"
wait_for "the settings dialog opens" "document.querySelector('[data-testid=settings-dialog]')"
click "[data-testid=settings-section-tools]"
wait_for "Tools names the PATH kubectl" "document.querySelector('[data-testid=tools-path-kubectl-path]')"

check "the kubectl a terminal runs" "$work/bin/kubectl" "$(text_of '[data-testid=tools-path-kubectl-path]')"
check "its version" "$(printf 'Client Version: v1.31.2-gui\nKustomize Version: v5.4.2')" \
  "$(text_of '[data-testid=tools-path-kubectl-version]')"
check "no built-in copy" "Not included in this build." "$(text_of '[data-testid=tools-bundled-kubectl-status]')"
reason=$(text_of '[data-testid=tools-bundled-kubectl-reason]')
[[ "$reason" == *"tools/kubectl"* ]] || fail "why there is no built-in copy: $reason"
check "the license note is only for a build that ships kubectl" null "$(text_of '[data-testid=tools-kubectl-license]')"
check "the fallback switch is disabled" true \
  "$(wd_execute sync "return document.querySelector('[data-testid=tools-use-bundled-kubectl]').disabled")"
[[ "$(text_of '[data-testid=tools-use-bundled-kubectl-disabled-reason]')" == "This build has no built-in kubectl"* ]] ||
  fail "the switch's reason: $(text_of '[data-testid=tools-use-bundled-kubectl-disabled-reason]')"

for size in 1280x800 900x600; do
  wd_window_size "${size%x*}" "${size#*x}"
  wait_for "the window is $size" "window.innerWidth <= ${size%x*} && window.innerWidth > ${size%x*} - 40"
  wait_for "the Tools section is drawn" "document.querySelector('[data-testid=tools-path-kubectl-path]').getClientRects().length > 0"
  wd_screenshot "$shots/settings-tools-$size.png"
  # the X server's picture is the whole screen: keep the window's part
  convert "$shots/settings-tools-$size.png" -crop "$size+0+0" +repage "$shots/settings-tools-$size.png"
done

click "[data-testid=settings-section-terminal]"
wait_for "the Terminal section's switch is disabled with its reason" \
  "document.querySelector('[data-testid=setting-use-bundled-kubectl]')?.disabled &&
   document.querySelector('[data-testid=setting-use-bundled-kubectl-disabled-reason]')"
before=$(wd_execute sync "return document.querySelector('[data-testid=setting-use-bundled-kubectl]').getAttribute('data-state')")
wd_execute sync "document.querySelector('[data-testid=setting-use-bundled-kubectl]').click(); return true" >/dev/null
check "a click does not change it" "$before" \
  "$(wd_execute sync "return document.querySelector('[data-testid=setting-use-bundled-kubectl]').getAttribute('data-state')")"

wd_end
