#!/usr/bin/env bash
# The workbench's bad-day views in the real window at 1280x800, against the fake cluster:
# the namespace sidebar's error says why (what failed and where) once the cluster is gone;
# the RBAC panel's Views picker still opens in narrow mode once an analysis view shows; the
# tour's dimming layer covers the window after a resize; many tabs leave no horizontal
# scrollbar and hide no tab while there is room for it; tabs of one name are told apart. Run it
#   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- workbench_faults_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots: <output dir>/faults-{sidebar-error,rbac-views-narrow,tour-resized,tab-overflow}.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"
unset KUBECONFIG
mkdir -p "$HOME/.kube"
wd_start_fake "$fake" "$work/fake.json" || fail "no fake API server"
kubectl config view --raw --kubeconfig "$work/fake.json" >"$HOME/.kube/config"

page_summary() {
  wd_screenshot "$out_dir/faults-failed.png"
  wd_execute sync "return 'tabs: ' + [...document.querySelectorAll('[data-testid=panel-tab]')].map((t) => t.textContent).join('|')"
}
click() { wd_click "$1" || fail "could not click $1"; }
js_click() { wd_execute sync "const e = document.querySelector('$1'); if (e) e.click(); return !!e" >/dev/null; }
open_panel() {  # open_panel <menu item test id>
  click '[aria-label=select-terminal]'
  wait_for "the new-panel menu opens" "document.querySelector('[data-testid=$1]')" 50 >/dev/null
  click "[data-testid=$1]"
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_window_size 1280 800
wait_for "the window is 1280x800" "window.innerWidth >= 1270 && window.innerWidth <= 1290"
wait_for "the namespaces list" "document.querySelector('[data-testid=namespace-row-default]')"

# The tour, started after the window was resized: its dimming layer covers the window as it is.
wd_window_size 1000 700
wait_for "the window shrank" "window.innerWidth < 1100"
wd_window_size 1280 800
wait_for "the window grew back" "window.innerWidth > 1200"
wait_for "the guide offers the tour" "[...document.querySelectorAll('button')].some((b) => b.textContent.includes('Start the tour'))"
wd_execute sync "[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Start the tour')).click(); return true" >/dev/null
wait_for "the tour covers the resized window" \
  "(() => { const o = document.querySelector('[data-testid=tour-overlay]'); return o && Number(o.getAttribute('width')) === window.innerWidth && Number(o.getAttribute('height')) === window.innerHeight; })()"
wd_screenshot "$out_dir/faults-tour-resized.png"
wd_execute sync "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
wait_for "the tour closes" "!document.querySelector('[data-testid=tour-overlay]')"

# Two RBAC panels: told apart by their tabs.
open_panel panel-rbac-viewer
wait_for "an RBAC panel" "document.querySelector('[data-testid=rbac-panel]')"
open_panel panel-rbac-viewer
wait_for "two RBAC tabs with labels of their own" \
  "(() => { const l = [...document.querySelectorAll('.tab-measure .tab-label')].map((t) => t.textContent).filter((t) => t.startsWith('RBAC')); return l.length === 2 && new Set(l).size === 2; })()"

js_click ".panel-tab.active [data-testid=panel-close]"
wait_for "the second RBAC panel closes" "document.querySelectorAll('[data-testid=rbac-panel]').length === 1"

# The RBAC panel in narrow mode: beside both sidebars at 1280 px it is; else narrow the window.
if [ "$(wd_execute sync "return [...document.querySelectorAll('[aria-label=rbac-nav-picker]')].some((e) => e.offsetParent)")" != true ]; then
  wd_window_size 1000 800
fi
wait_for "the Views picker shows" "[...document.querySelectorAll('[aria-label=rbac-nav-picker]')].some((e) => e.offsetParent)"
views() { wd_execute sync "const b = [...document.querySelectorAll('[aria-label=rbac-nav-picker]')].find((e) => e.offsetParent); b.click(); return true" >/dev/null; }
views
wait_for "Views opens" "document.querySelector('[data-testid=rbac-nav-who-can]')"
js_click "[data-testid=rbac-nav-who-can]"
wait_for "Who can shows" "!document.querySelector('[data-testid=rbac-nav-who-can]')"
check "one Views picker in sight" 1 "$(wd_execute sync "return [...document.querySelectorAll('[aria-label=rbac-nav-picker]')].filter((e) => e.offsetParent).length")"
views
wait_for "Views opens again over Who can" "document.querySelector('[data-testid=rbac-nav-subject-access]')"
wd_screenshot "$out_dir/faults-rbac-views-narrow.png"
wd_execute sync "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
wd_window_size 1280 800
wait_for "the window is wide again" "window.innerWidth > 1200"

# Many tabs: no horizontal scrollbar, and no hidden tab while the row has room for it.
for _ in $(seq 8); do open_panel panel-resource-explorer; done
wait_for "tabs overflow into the hidden-tabs menu" "document.querySelector('[aria-label=hidden-panels]')"
check "no horizontal scrollbar" true "$(wd_execute sync "return document.documentElement.scrollWidth <= window.innerWidth && [...document.querySelectorAll('.workbench, .main-row')].every((e) => e.scrollWidth <= e.clientWidth + 1)")"
free=$(wd_execute sync "const row = document.querySelector('.tab-row'); const tabs = [...row.children]; const used = tabs.reduce((s, t) => s + t.getBoundingClientRect().width, 0); return Math.round(row.getBoundingClientRect().width - used)")
narrowest=$(wd_execute sync "const shown = new Set([...document.querySelectorAll('.tab-row [data-tab-id]')].map((t) => t.dataset.tabId));
  return Math.round(Math.min(...[...document.querySelectorAll('.tab-measure > .panel-tab')].filter((t) => !shown.has(t.dataset.panelId)).map((t) => t.getBoundingClientRect().width)))")
echo "measured: ${free} px of the tab row free beside hidden tabs; the narrowest hidden tab is ${narrowest} px"
[ "$free" -lt "$narrowest" ] || fail "the row keeps ${free} px free while a ${narrowest}-px tab is hidden"
wd_screenshot "$out_dir/faults-tab-overflow.png"

# The cluster goes away: the namespace sidebar says what failed and where.
for pid in "${WD_FAKE_PIDS[@]}"; do kill "$pid"; done
WD_FAKE_PIDS=()
click "[aria-label=namespace-refresh]"
url=$(head -n 1 "$work/fake.json.url")
where=${url#https://}
wait_for "the namespace error says what failed and where" \
  "(document.querySelector('[data-testid=namespace-sidebar] [data-testid=sidebar-error-cause]')?.textContent ?? '').includes('$where')"
wd_screenshot "$out_dir/faults-sidebar-error.png"
echo "cause: $(wd_execute sync "return document.querySelector('[data-testid=namespace-sidebar] [data-testid=sidebar-error-cause]').textContent")"
echo "all workbench fault checks passed"
