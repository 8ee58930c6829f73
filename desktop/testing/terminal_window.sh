# Helpers for window tests that drive a terminal panel of the real window through WebDriver:
# key input into the widget and reading back what its buffer holds through the panel's own
# find bar. Source it after webdriver.sh, once a session runs.
#
#   page_summary                 the tabs and the alert, for webdriver.sh's wait_for
#   wd_find CSS                  the WebDriver id of the first element found
#   keys_to CSS JQ_STRING        WebDriver key input (\ue007 Enter, \ue009 Control, \ue008 Shift,
#                                \ue004 Tab, \ue00c Escape; modifiers held to the end of the call)
#   type_line TEXT               TEXT and Enter into the active terminal
#   search_count TEXT            the find bar's count for TEXT in the active terminal's buffer
#   wait_count WHAT TEXT COUNT   until the find bar counts COUNT (for example "1 of 1") for TEXT
#   tab_after TEXT               types TEXT, waits for the shell's echo, then presses Tab (the
#                                page's completion reads the line from the screen)
#   wd_open_first_terminal       reloads the page as a returning user's and waits for its terminal

term_input='[data-testid=terminal-panel] .xterm-helper-textarea'

page_summary() {
  wd_execute sync "return 'tabs: ' + [...document.querySelectorAll('[data-testid=panel-tab]')].map((t) => t.textContent).join('|') + ' / ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'no alert')"
}

wd_find() {
  jq -n --arg css "$1" '{using: "css selector", value: $css}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' -d @- |
    jq -r '.value["element-6066-11e4-a52e-4f735466cecf"] // empty'
}

keys_to() {
  local el
  el=$(wd_find "$1")
  [ -n "$el" ] || fail "no element $1"
  jq -n "{text: $2}" |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$el/value" -H 'Content-Type: application/json' -d @- >/dev/null ||
    fail "keys $2 to $1"
}

type_line() { keys_to "$term_input" "$(jq -n --arg t "$1" '$t + "\ue007"')"; }

search_count() {
  keys_to "$term_input" '"\ue009f"'
  wait_for "the find bar opens" "document.querySelector('[data-testid=terminal-search] input') === document.activeElement" 50 >/dev/null
  keys_to '[data-testid=terminal-search] input' "$(jq -n --arg t "$1" '$t')"
  sleep 0.3
  local count
  count=$(wd_execute sync "return document.querySelector('[data-testid=terminal-search-count]').textContent")
  keys_to '[data-testid=terminal-search] input' '"\ue00c"'
  echo "$count"
}

wait_count() {
  local got=""
  for _ in $(seq 40); do
    got=$(search_count "$2")
    [ "$got" = "\"$3\"" ] && { echo "ok: $1"; return 0; }
    sleep 0.25
  done
  fail "$1: the find bar counts $got for $2"
}

# wd_open_first_terminal: the page as a returning user sees it (the documents marked seen),
# reloaded, with the first terminal it opens itself.
wd_open_first_terminal() {
  local version
  version=$(wd_invoke 'plugin:app|version' | jq -c '.v')
  check "the documents are marked seen" '{"ok":true,"v":null}' "$(wd_invoke settings_update_startup_metadata \
    "{update: {hasSeenGuide: true, hasSeenKnownIssues: true, lastSeenWhatsNewVersion: $version}}")"
  wd_navigate "$(wd_url)"
  wd_wait_for_app_page || fail "the page did not load again"
  wait_for "the first terminal opens" "document.querySelector('[data-testid=terminal-panel] .xterm')"
}

tab_after() {
  keys_to "$term_input" "$(jq -n --arg t "$1" '$t')"
  wait_count "the shell echoes $1" "$1" "1 of 1" >/dev/null
  keys_to "$term_input" '"\ue004"'
}
