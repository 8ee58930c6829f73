#!/usr/bin/env bash
# The finer points of several views in the real window against the standalone fake API server,
# each looked at in a screenshot at 1280x800 and 900x600: the log view's container picker (its
# marks, Only), its Find control and no sideways scroll bar with Wrap on; a pod's controller and a
# binding's role and subjects as links; the permission matrix with its bindings at 900x600 and a
# legend naming every mark; the connection dot's tooltip, the hidden-tabs menu, the action wheel
# and the Shell Type select. Screenshots go to OUT_DIR/view-details. Run it under
#   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- view_details_gui_test.sh <quelmar-ide> <fake-apiserver> <fixture> <OUT_DIR>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
fixture=$3
shots=$4/view-details
mkdir -p "$shots"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig.raw" --fixture "$fixture" || fail "no fake API server"
jq '.contexts[].context.namespace = "default"' "$work/kubeconfig.raw" >"$work/kubeconfig"
chmod 600 "$work/kubeconfig"
export KUBECONFIG=$work/kubeconfig

page_summary() {
  wd_execute sync "return ((document.querySelector('[role=menu]')?.innerText ?? '') + ' / ' +
    (document.querySelector('[data-cell-panel] [data-testid=explorer-detail], [data-testid=rbac-panel], [data-testid=resource-explorer]') || document.body).innerText).slice(0, 600)"
}
click() {
  wait_for "$1" "!!document.querySelector('$1')" >/dev/null
  wd_click "$1" || fail "could not click $1"
}
# Marks the first element matching CSS whose text is TEXT, so that it can be clicked as [data-probe=NAME].
probe() {  # probe NAME CSS TEXT
  wait_for "$2 reading $3" "[...document.querySelectorAll('$2')].some((e) => e.textContent === '$3')" >/dev/null
  wd_execute sync "document.querySelectorAll('[data-probe=$1]').forEach((e) => e.removeAttribute('data-probe'));
    [...document.querySelectorAll('$2')].find((e) => e.textContent === '$3').setAttribute('data-probe', '$1'); return true" >/dev/null
}
js() { wd_execute sync "$1"; }

size() {  # size W H: resizes and waits until the page has the new width
  wd_window_size "$1" "$2"
  wait_for "the window is ${1}x$2" "window.innerWidth <= $1 && window.innerWidth > $1 - 40 && window.innerHeight <= $2" >/dev/null
}
shoot() {  # shoot NAME: the window as it is now, cut to its size
  local w h
  w=$(js "return window.outerWidth")
  h=$(js "return window.outerHeight")
  sleep 0.3 # the resize's last frame painted
  wd_screenshot "$shots/$1.png"
  convert "$shots/$1.png" -crop "${w}x$h+0+0" +repage "$shots/$1.png"
  echo "ok: screenshot $shots/$1.png"
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
size 1280 800
wait_for "the workbench's tab strip" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"

# ---- the log view of a pod with two containers ----------------------------------------------
click '[aria-label=select-terminal]'
click '[data-testid=panel-resource-explorer]'
probe worker '[data-testid=explorer-row] .table-cell' worker-0
click '[data-probe=worker]'
wait_for "the pod's detail" "document.querySelector('[data-testid=explorer-detail]')?.textContent.includes('worker-0')"
wd_execute sync "[...document.querySelectorAll('[data-testid=explorer-detail] [role=tab]')].find((t) => t.textContent === 'Logs').click(); return true" >/dev/null
wait_for "the worker's lines" "document.querySelector('[aria-label=logs-container]')?.textContent === 'worker' && document.querySelectorAll('[data-testid=logs-viewer] .log-row').length > 0"
click '[aria-label=logs-container]'
wait_for "the container menu" "!!document.querySelector('[role=menu] [aria-label=logs-container-only-metrics]')"
check "the shown container is checked and marked" '{"metrics":["false",false],"worker":["true",true]}' \
  "$(js "const out = {}; document.querySelectorAll('[role=menu] [role=menuitemcheckbox]').forEach((e) => {
    if (e.textContent !== 'All containers') out[e.textContent] = [e.getAttribute('aria-checked'), !!e.querySelector('.check-slot svg')]; });
    return out")"
check "a checked entry is drawn in the text colour, not greyed" true \
  "$(js "const e = [...document.querySelectorAll('[role=menu] [role=menuitemcheckbox]')].find((x) => x.textContent === 'worker');
    return getComputedStyle(e).color === 'rgb(219, 228, 236)'")"
shoot logs-container-menu-1280x800
click '[aria-label=logs-container-only-metrics]'
wait_for "one click shows metrics alone" "document.querySelector('[aria-label=logs-container]')?.textContent === 'metrics' && !document.querySelector('[role=menu]')"

click '[aria-label=logs-wrap]'
size 900 600
wait_for "the viewer drawn" "document.querySelector('[data-testid=logs-viewer]')?.clientWidth > 0"
check "with Wrap on and short lines nothing scrolls sideways" true \
  "$(js "const v = document.querySelector('[data-testid=logs-viewer]'); return v.scrollWidth <= v.clientWidth")"
click '[aria-label=logs-find]'
wait_for "the search box from the toolbar" "document.activeElement === document.querySelector('[aria-label=logs-search]')"
wd_type '[aria-label=logs-search]' 'metrics' || fail "could not type the search"
wait_for "its matches counted" "/^[0-9]+ of [0-9]+$|^No results$/.test(document.querySelector('[data-testid=logs-search-count]')?.textContent ?? '')"
shoot logs-find-wrap-900x600
click '[aria-label=logs-container]'
wait_for "the container menu" "!!document.querySelector('[role=menu] [aria-label=logs-container-only-worker]')"
shoot logs-container-menu-900x600
wd_execute sync "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
size 1280 800
shoot logs-find-wrap-1280x800

# ---- links in the Overview: a pod's controller --------------------------------------------------
click '[aria-label=explorer-close-detail]'
probe web '[data-testid=explorer-row] .table-cell' web-5c9f7d8b6d-x2k4q
click '[data-probe=web]'
wait_for "the web pod's overview" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'web-5c9f7d8b6d-x2k4q' && !!document.querySelector('[data-testid=explorer-detail-link]')"
check "its controller is a link" '"ReplicaSet/web-5c9f7d8b6d"' "$(js "return document.querySelector('[data-testid=explorer-detail-link]').textContent")"
shoot pod-controlled-by-1280x800
size 900 600
shoot pod-controlled-by-900x600
size 1280 800
click '[data-testid=explorer-detail-link]'
wait_for "the ReplicaSet opened from it" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'web-5c9f7d8b6d' && document.querySelector('[data-testid=explorer-detail] .detail-subtitle')?.textContent.startsWith('ReplicaSet')"

# ---- the permission matrix of a service account, with its bindings ---------------------------
click '[aria-label=select-terminal]'
click '[data-testid=panel-rbac-viewer]'
wait_for "the RBAC viewer" "!!document.querySelector('[data-testid=rbac-panel]')"
if [ "$(js "return !!document.querySelector('[data-testid=rbac-nav-subject-access]')")" = false ]; then click '[aria-label=rbac-nav-picker]'; fi
click '[data-testid=rbac-nav-subject-access]'
click '[aria-label="Select ServiceAccount"]'
wait_for "the service accounts" "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].some((o) => o.textContent === 'default/deployer')"
wd_type '[aria-label="Search ServiceAccount"]' 'deployer' || fail "could not type the search"
wait_for "one matching account" "document.querySelectorAll('[data-testid=rbac-subject-option]').length === 1"
wd_type '[aria-label="Search ServiceAccount"]' $'\ue007' || fail "could not press Enter"
wait_for "the account's bindings" "!!document.querySelector('[data-testid=subject-binding]')"
wait_for "the account's matrix filled" "document.querySelector('[data-testid=matrix-status]')?.textContent.startsWith('Checked ')"
matrix_rows_seen() {
  js "const s = document.querySelector('.matrix-scroll').getBoundingClientRect();
    const head = document.querySelector('.matrix-table thead').getBoundingClientRect();
    return [...document.querySelectorAll('[data-testid=matrix-row]')].filter((r) => { const b = r.getBoundingClientRect();
      return b.top >= head.bottom - 1 && b.bottom <= s.bottom + 1; }).length"
}
bindings_gap() {
  js "const pane = document.querySelector('.subject-bindings-pane').getBoundingClientRect();
    const list = document.querySelector('[data-testid=subject-bindings]').getBoundingClientRect(); return Math.round(pane.bottom - list.bottom)"
}
shoot rbac-matrix-1280x800
echo "matrix rows in sight at 1280x800: $(matrix_rows_seen); bindings pane below its list: $(bindings_gap) px"
check "the bindings pane ends at its list, no empty block below it" true "$(js "return $(bindings_gap) >= 0 && $(bindings_gap) <= 4")"
size 900 600
wait_for "the matrix drawn" "document.querySelector('.matrix-scroll')?.clientHeight > 0"
shoot rbac-matrix-900x600
echo "matrix rows in sight at 900x600: $(matrix_rows_seen); bindings pane below its list: $(bindings_gap) px"
check "the legend names every mark" '["...","Y","N","-","?","R"]' "$(js "return [...document.querySelectorAll('[data-testid=matrix-legend-entry] > span')].map((e) => e.textContent)")"
size 1280 800

# ---- a binding's role and subjects as links ---------------------------------------------------
if [ "$(js "return !!document.querySelector('[data-testid=rbac-nav-rolebindings]')")" = false ]; then click '[aria-label=rbac-nav-picker]'; fi
click '[data-testid=rbac-nav-rolebindings]'
probe binding '[data-testid=rbac-panel] .table-row .table-cell' deployer-view
click '[data-probe=binding]'
wait_for "the binding's links" "document.querySelectorAll('[data-testid=rbac-panel] [data-testid=explorer-detail-link]').length === 2"
check "its role and its subject link" '["ClusterRole/view","default/deployer"]' \
  "$(js "return [...document.querySelectorAll('[data-testid=rbac-panel] [data-testid=explorer-detail-link]')].map((l) => l.textContent)")"
shoot binding-links-1280x800
size 900 600
shoot binding-links-900x600
size 1280 800
probe role '[data-testid=rbac-panel] [data-testid=explorer-detail-link]' ClusterRole/view
click '[data-probe=role]'
wait_for "the ClusterRole opened from it" "document.querySelector('[data-testid=rbac-panel] .detail-name')?.textContent === 'view' && document.querySelector('[data-testid=rbac-panel] .detail-subtitle')?.textContent === 'ClusterRole'"
click '[data-testid=rbac-panel] [aria-label=explorer-back]'
probe subject '[data-testid=rbac-panel] [data-testid=explorer-detail-link]' default/deployer
click '[data-probe=subject]'
wait_for "the service account opened from it" "document.querySelector('[data-testid=rbac-panel] .detail-name')?.textContent === 'deployer' && document.querySelector('[data-testid=rbac-panel] .detail-subtitle')?.textContent.startsWith('ServiceAccount')"

# ---- the window's chrome --------------------------------------------------------------------
# The connection dot's tooltip stands above the status bar, clear of the context name.
hover() {  # hover CSS: the pointer comes to rest over an element, as the tooltips of the kit see it
  wd_execute sync "const e = document.querySelector('$1'); const r = e.getBoundingClientRect();
    const at = {bubbles: true, pointerType: 'mouse', clientX: r.left + r.width / 2, clientY: r.top + r.height / 2};
    e.dispatchEvent(new PointerEvent('pointerover', at)); e.dispatchEvent(new PointerEvent('pointerenter', at));
    e.dispatchEvent(new PointerEvent('pointermove', at)); return true" >/dev/null
}
unhover() {  # the pointer leaves it and moves far away
  wd_execute sync "const e = document.querySelector('$1');
    e.dispatchEvent(new PointerEvent('pointerout', {bubbles: true, pointerType: 'mouse', relatedTarget: document.body}));
    document.dispatchEvent(new PointerEvent('pointermove', {bubbles: true, pointerType: 'mouse', clientX: window.innerWidth / 2, clientY: 10}));
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
}
for sz in 1280x800 900x600; do
  size "${sz%x*}" "${sz#*x}"
  hover '[data-testid=statusbar-context] .status-dot'
  wait_for "the dot's tooltip" "!!document.querySelector('[data-testid=connection-dot-tooltip]')" >/dev/null
  check "the dot's tooltip clears the status bar at $sz" true \
    "$(js "return document.querySelector('[data-testid=connection-dot-tooltip]').getBoundingClientRect().bottom <= document.querySelector('[data-testid=status-bar]').getBoundingClientRect().top")"
  shoot status-dot-tooltip-$sz
  unhover '[data-testid=statusbar-context] .status-dot'
  wait_for "the tooltip gone" "!document.querySelector('[data-testid=connection-dot-tooltip]')" >/dev/null
done

# The hidden-tabs menu: its close buttons line up.
size 900 600
click '[aria-label=select-terminal]'
click '[data-testid=panel-kubeconfig-editor]'
wait_for "some tabs hidden" "!!document.querySelector('[aria-label=hidden-panels]')"
for sz in 900x600 1280x800; do
  size "${sz%x*}" "${sz#*x}"
  wait_for "some tabs hidden at $sz" "!!document.querySelector('[aria-label=hidden-panels]')" >/dev/null
  click '[aria-label=hidden-panels]'
  wait_for "the hidden-tabs menu" "document.querySelectorAll('[role=menu] [aria-label^=overflow-close-]').length > 0" >/dev/null
  check "its close buttons line up at $sz" true "$(js "const r = [...document.querySelectorAll('[role=menu] [aria-label^=overflow-close-]')].map((b) => Math.round(b.getBoundingClientRect().right));
    return Math.max(...r) - Math.min(...r) <= 1")"
  echo "hidden tabs at $sz: $(js "return document.querySelectorAll('[role=menu] [aria-label^=overflow-close-]').length")"
  shoot hidden-tabs-menu-$sz
  wd_execute sync "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
  wait_for "the menu closed" "!document.querySelector('[role=menu]')" >/dev/null
done

# The action wheel over the page's text: an opaque disc under its ring, blank Most recent slots.
for sz in 1280x800 900x600; do
  size "${sz%x*}" "${sz#*x}"
  wd_execute sync "const r = document.querySelector('[data-testid=workbench-grid]').getBoundingClientRect();
    document.querySelector('[data-testid=workbench-grid]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, ctrlKey: true,
      button: 2, clientX: r.left + r.width / 2, clientY: r.top + 160})); return true" >/dev/null
  wait_for "the action wheel at $sz" "!!document.querySelector('[data-testid=action-wheel]')" >/dev/null
  check "its base is opaque" '"rgb(9, 13, 18) 1"' "$(js "const b = getComputedStyle(document.querySelector('[data-testid=action-wheel-base]')); return b.fill + ' ' + b.opacity")"
  shoot action-wheel-$sz
  wd_execute sync "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true" >/dev/null
  wait_for "the wheel closed" "!document.querySelector('[data-testid=action-wheel]')" >/dev/null
done

# The Shell Type select of a new shell profile looks like the inputs around it.
click '[data-testid=menu-file]'
click '[data-testid=open-settings]'
wait_for "the settings dialog" "!!document.querySelector('[data-testid=settings-dialog]')" >/dev/null
click '[data-testid=settings-section-terminal]'
wait_for "the Terminal section" "!!document.querySelector('[data-testid=shell-profile-open-add]')" >/dev/null
wait_for "the built-in kubectl's status is shown" "!!document.querySelector('[data-testid=setting-use-bundled-kubectl-version]')" >/dev/null
wd_execute sync "document.querySelector('[data-testid=shell-profile-open-add]').scrollIntoView({block: 'center'}); return true" >/dev/null
click '[data-testid=shell-profile-open-add]'
wait_for "the new profile's form" "!!document.querySelector('[data-testid=shell-profile-type]')" >/dev/null
check "the select is drawn as the inputs are" true "$(js "const s = getComputedStyle(document.querySelector('[data-testid=shell-profile-type]'));
  const i = getComputedStyle(document.querySelector('[data-testid=shell-profile-name]'));
  return s.appearance === 'none' && s.backgroundColor === i.backgroundColor && s.borderTopColor === i.borderTopColor && s.borderRadius === i.borderRadius")"
for sz in 1280x800 900x600; do
  size "${sz%x*}" "${sz#*x}"
  wd_execute sync "document.querySelector('[data-testid=shell-profile-type]').scrollIntoView({block: 'center'}); return true" >/dev/null
  shoot settings-shell-type-$sz
done

echo "PASS"
