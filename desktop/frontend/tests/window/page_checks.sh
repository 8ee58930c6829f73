# shellcheck shell=bash
# Shared steps of the window tests that drive the sidebars: waits on the page and on a helper's
# URL file, real clicks, and a one-line summary of the page for failure messages. Source it
# after desktop/testing/webdriver.sh.
#   wait_for_url FILE            the first line of FILE once it is written (about 10 s)
#   page_state                   contexts (active one starred), namespaces and the alert
#   wait_for WHAT JS [TRIES]     waits (TRIES x 0.1 s, default 300) until JS is true; fails otherwise
#   click CSS                    a real click, or fails with the page's state

wait_for_url() {
  for _ in $(seq 100); do [ -s "$1" ] && head -n 1 "$1" && return 0; sleep 0.1; done
  return 1
}

page_state() {
  wd_execute sync "return [...document.querySelectorAll('[data-testid^=context-row-]')].map((r) => r.dataset.contextKey + (r.getAttribute('aria-current') ? '*' : '')).join(' ') + ' / ns: ' + [...document.querySelectorAll('[data-testid^=namespace-row-]')].map((r) => r.textContent).join(',') + ' / alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none')"
}

wait_for() {
  for _ in $(seq "${3:-300}"); do
    [ "$(wd_execute sync "return !!($2)")" = true ] && { echo "ok: $1"; return 0; }
    sleep 0.1
  done
  fail "$1: timed out; page: $(page_state)"
}

click() { wd_click "$1" || fail "could not click $1; page: $(page_state)"; }
