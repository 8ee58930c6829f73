# shellcheck shell=bash
# Shared steps of the window tests that drive the sidebars: real clicks and a one-line summary
# of the page for the failure messages of webdriver.sh's wait_for. Source it after
# desktop/testing/webdriver.sh.
#   page_state                   contexts (active one starred), namespaces and the alert
#   page_summary                 the same, for wait_for
#   click CSS                    a real click, or fails with the page's state

page_state() {
  wd_execute sync "return [...document.querySelectorAll('[data-testid^=context-row-]')].map((r) => r.dataset.contextKey + (r.getAttribute('aria-current') ? '*' : '')).join(' ') + ' / ns: ' + [...document.querySelectorAll('[data-testid^=namespace-row-]')].map((r) => r.textContent).join(',') + ' / alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none')"
}

page_summary() { page_state; }

click() { wd_click "$1" || fail "could not click $1; page: $(page_state)"; }
