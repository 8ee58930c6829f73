# Helpers for scripts that drive the resource explorer panel in the real window (sourced after
# desktop/testing/webdriver.sh): the fake cluster with a bulk namespace, element clicks and
# typing through WebDriver, waits on page conditions, and a record of the page's commands.

ew_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# ew_session BINARY FAKE PODS: a fresh home, the fake cluster with PODS pods in bulk, and a
# WebDriver session of BINARY with a 1280 x 900 window; cleans up on exit.
ew_session() {
  wd_begin
  ew_work=$work
  wd_isolated_home "$ew_work"
  ew_start_cluster "$2" "$ew_work" "$3"
  wd_start_driver || fail "no WebDriver"
  wd_new_session "$1" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  # Wide enough that the panel's cell, between both sidebars, keeps the table beside the detail.
  wd_window_size 1800 1000 || true
}

# ew_start_cluster FAKE WORKDIR PODS: serves the explorer fixture; KUBECONFIG names namespace bulk.
ew_start_cluster() {
  local fake=$1 dir=$2 pods=$3
  PODS=$pods "$ew_here/explorer_fixture.sh" "$ew_here/../../tests/fake_apiserver/fixture" "$dir/fixture"
  wd_start_fake "$fake" "$dir/kubeconfig.raw" --fixture "$dir/fixture" || fail "no fake API server"
  jq '.contexts[].context.namespace = "bulk"' "$dir/kubeconfig.raw" >"$dir/kubeconfig"
  chmod 600 "$dir/kubeconfig"
  export KUBECONFIG=$dir/kubeconfig
}

ew_element() {
  jq -n --arg css "$1" '{using: "css selector", value: $css}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' -d @- |
    jq -r '.value["element-6066-11e4-a52e-4f735466cecf"] // empty'
}

page_summary() {
  wd_execute sync "return (document.querySelector('[data-testid=explorer-detail]') || document.querySelector('[data-testid=resource-explorer]') || document.body).innerText.slice(0, 400)"
}

# ew_wait WHAT JS_CONDITION: up to about 15 s.
ew_wait() { wait_for "$1" "$2" 150 >/dev/null; }

# A real pointer click (menus of the component kit open on pointer down).
ew_click() {
  ew_wait "$1" "!!document.querySelector('$1')"
  local id
  id=$(ew_element "$1")
  [ -n "$id" ] || fail "no element $1"
  curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$id/click" -H 'Content-Type: application/json' -d '{}' >/dev/null ||
    { wd_screenshot "${TMPDIR:-/tmp}/explorer-click-failed.png"; fail "could not click $1"; }
}

ew_type() {
  local id
  id=$(ew_element "$1")
  [ -n "$id" ] || fail "no element $1"
  jq -n --arg t "$2" '{text: $t}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$id/value" -H 'Content-Type: application/json' -d @- >/dev/null ||
    fail "could not type into $1"
}

# Select all and delete, as a user does (a WebDriver clear does not reach the page's handlers).
ew_clear() {
  ew_type "$1" $'\ue009a\ue000\ue003'
}

ew_tab() {
  wd_execute sync "[...document.querySelectorAll('[data-testid=explorer-detail] [role=tab]')].find((t) => t.textContent === '$1').click(); return true" >/dev/null
}

# Records the arguments of every command that carries a request id, in
# window.__explorerCalls. The page's bridge object is frozen, but it serialises each command's
# arguments with JSON.stringify, which the recorder wraps.
ew_record_calls() {
  wd_execute sync "const stringify = JSON.stringify; window.__explorerCalls = [];
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value === 'object' && typeof value.requestId === 'string') window.__explorerCalls.push(JSON.parse(stringify(value)));
      return stringify.call(JSON, value, ...rest);
    };
    return true" >/dev/null
}

# Opens a resource explorer from the tab strip's new-panel menu.
ew_open_explorer() {
  ew_wait "the workbench's tab strip" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
  ew_click '[aria-label=select-terminal]'
  ew_click '[data-testid=panel-resource-explorer]'
  ew_wait "the explorer panel" "!!document.querySelector('[data-testid=resource-explorer]')"
}

