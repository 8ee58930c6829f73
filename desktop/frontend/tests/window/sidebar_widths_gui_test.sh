#!/usr/bin/env bash
# The sidebars' widths in the real window, against the fake cluster. After a start at 1280 px
# each sidebar has its starting share of the window; as the window narrows to 900 px they give
# way to the workbench, and grow back when it widens again; a width the user chose with the
# keyboard on a separator is kept the same way; at 700 px neither header is cut. Run it under
#   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sidebar_widths_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# Screenshots: <output dir>/sidebars-1280x800.png and <output dir>/sidebars-900x600.png.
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

widths='const w = (id) => Math.round(document.getElementById(id)?.getBoundingClientRect().width ?? -1)'
page_summary() {
  wd_execute sync "$widths; return 'window ' + window.innerWidth + ': contexts ' + w('kubernetes-context-selector') + ', workbench ' + w('workbench') + ', namespaces ' + w('kubernetes-namespace-selector') + '; cut headers: ' + [...document.querySelectorAll('.sidebar-title')].filter((t) => t.scrollWidth > t.clientWidth).map((t) => t.textContent).join(',')"
}
width_of() { wd_execute sync "$widths; return w('$1')"; }
resize_to() {  # resize_to <width> <height>
  wd_window_size "$1" "$2"
  wait_for "the window is $1x$2" "window.innerWidth <= $1 && window.innerWidth > $1 - 40"
}
# Both sidebars near the given widths (within 2 px), every header whole.
sidebars_at() {  # sidebars_at <what> <contexts px> <namespaces px>
  wait_for "$1" "(() => { $widths; return Math.abs(w('kubernetes-context-selector') - ($2)) <= 2 && Math.abs(w('kubernetes-namespace-selector') - ($3)) <= 2 && [...document.querySelectorAll('.sidebar-title')].every((t) => t.scrollWidth <= t.clientWidth); })()"
}
shoot() {  # shoot <width>x<height>
  wd_screenshot "$out_dir/sidebars-$1.png"
  convert "$out_dir/sidebars-$1.png" -crop "$1+0+0" +repage "$out_dir/sidebars-$1.png"
  echo "ok: screenshot in $out_dir/sidebars-$1.png"
}

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
resize_to 1280 800
# The page starts again at this width, as a start at 1280 px would.
wd_reload || fail "the page did not load again"
wait_for "the namespaces list" "document.querySelector('[data-testid=namespace-row-default]')"
row=$(wd_execute sync "return document.querySelector('[data-testid=main-row]').getBoundingClientRect().width")
inner=$(wd_execute sync "return window.innerWidth")
sidebars_at "the sidebars start at 28 % and 21 % of the window" "$inner * 0.28" "$inner * 0.21"
sleep 0.3
shoot 1280x800

resize_to 900 600
row=$(wd_execute sync "return document.querySelector('[data-testid=main-row]').getBoundingClientRect().width")
sidebars_at "at 900 px the sidebars give way to their shares of the row" "$row * 0.28" "$row * 0.21"
workbench=$(width_of workbench)
[ "$workbench" -gt 430 ] || fail "the workbench keeps only $workbench px at 900 px; $(page_summary)"
sleep 0.3
shoot 900x600

resize_to 1280 800
sidebars_at "wider again, they take back the widths they started with" "$inner * 0.28" "$inner * 0.21"
resize_to 1600 900
sidebars_at "wider still, they keep those widths in pixels" "$inner * 0.28" "$inner * 0.21"

# A width chosen on the separator: two steps to the right widen the context sidebar, which keeps
# its share of the row as the window narrows and its pixels as it widens.
resize_to 1280 800
before=$(width_of kubernetes-context-selector)
wd_type '[data-separator]' "$(printf '\ue014%.0s' $(seq 2))" || fail "no keys for the separator"
wait_for "the keys widen the context sidebar" "(() => { $widths; return w('kubernetes-context-selector') > $before + 20; })()"
chosen=$(width_of kubernetes-context-selector)
echo "note: the context sidebar went from $before to $chosen px"
share=$(wd_execute sync "return $chosen / document.querySelector('[data-testid=main-row]').getBoundingClientRect().width")
resize_to 900 600
row=$(wd_execute sync "return document.querySelector('[data-testid=main-row]').getBoundingClientRect().width")
sidebars_at "at 900 px the chosen width gives way to the share it was chosen at" "$row * $share" "$row * 0.21"
resize_to 1280 800
sidebars_at "and comes back whole" "$chosen" "$inner * 0.21"

# Folded away and back, the context sidebar comes back at the width it keeps.
wd_click '[aria-label=contexts-collapse]' || fail "no collapse button"
wait_for "the context sidebar folds away" "!document.getElementById('kubernetes-context-selector')"
wd_click '[aria-label=contexts-expand]' || fail "no expand button"
sidebars_at "and comes back at its width" "$chosen" "$inner * 0.21"

# Narrow: each sidebar is at least as wide as its header.
resize_to 700 600
wait_for "at 700 px no header is cut" "[...document.querySelectorAll('.sidebar-title')].every((t) => t.scrollWidth <= t.clientWidth) && [...document.querySelectorAll('.sidebar-header')].every((h) => h.scrollWidth <= h.clientWidth)"
echo "all sidebar width checks passed"
