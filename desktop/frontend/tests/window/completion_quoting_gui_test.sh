#!/usr/bin/env bash
# kubectl completion in the real window's bash terminal against the fake cluster, whose
# kubeconfig holds contexts named with shell syntax: a command substitution, backquotes, a
# semicolon, blanks and quotes. Tab types each name quoted for bash, after a plain start of
# the word, after an opened quote and through the list; the completed `kubectl config
# use-context` reaches the named context and nothing in the names runs. Run it under
#   xvfb-run -a dbus-run-session -- completion_quoting_gui_test.sh <quelmar-ide> <fake-apiserver> <fixture> <output dir>
set -euo pipefail

binary=$1
fake=$2
fixture=$3
out_dir=$4
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../../../testing/terminal_window.sh
source "$testing_dir/terminal_window.sh"

wd_begin
wd_isolated_home "$work"
wd_start_fake "$fake" "$work/kubeconfig" --fixture "$fixture" || fail "no fake API server"
export KUBECONFIG="$work/kubeconfig"
names=('dev$(touch PWNED-dollar)' 'qa`touch PWNED-tick`' 'st;touch PWNED-semi' 'my ctx' "it's \"quoted\"" 'wx$(touch PWNED-list)' 'wx;touch PWNED-list2')
for name in "${names[@]}"; do
  kubectl config set-context "$name" --cluster=fake --user=fake --namespace=default >/dev/null
done
cat >"$HOME/.bashrc" <<'EOF'
PS1='READY> '
EOF
# The terminal's shell starts in the home folder: a name whose syntax ran leaves PWNED-* there.
nothing_ran() {
  local left
  left=$(find "$HOME" -maxdepth 1 -name 'PWNED*' | head -1)
  [ -z "$left" ] || fail "$1: a command in a context name ran ($left)"
  echo "ok: $1: nothing ran"
}
(umask 077 && mkdir -p "$XDG_DATA_HOME/io.quelmar.ide" &&
  echo '{"appSettings": {"enableCopyPasteOnRightClick": false}}' >"$XDG_DATA_HOME/io.quelmar.ide/settings.json")

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_open_first_terminal
wait_count "the user's prompt is in the widget" "READY>" "1 of 1"
snapshot=$(wd_invoke get_snapshot_kubeconfig_path | jq -r '.v')

# switched NAME: Enter runs the completed line; kubectl reports the switch (the name quoted as
# Go quotes it), and the terminal's kubeconfig names that context.
switched() {
  local shown=${1//\\/\\\\}
  shown=${shown//\"/\\\"}
  keys_to "$term_input" '"\ue007"'
  wait_count "kubectl switched to $1" "Switched to context \"$shown\"." "1 of 1"
  check "the terminal's kubeconfig names $1" "$1" "$(KUBECONFIG=$snapshot kubectl config current-context)"
  nothing_ran "$1"
}

# One answer after a plain start of the word: the name is typed quoted, with a blank.
# (The find bar does not see the blank at the end of the line.)
for case in "dev|'dev\$(touch PWNED-dollar)'|dev\$(touch PWNED-dollar)" \
  "qa|'qa\`touch PWNED-tick\`'|qa\`touch PWNED-tick\`" \
  "st|'st;touch PWNED-semi'|st;touch PWNED-semi"; do
  IFS='|' read -r typed completed name <<<"$case"
  type_line 'clear'
  tab_after "kubectl config use-context $typed"
  wait_count "Tab types $name quoted" "use-context $completed" "1 of 1"
  [ "$typed" != dev ] || wd_screenshot "$out_dir/completion-quoted.png"
  switched "$name"
done

# After an opened quote: the name with a blank, and one with both kinds of quote.
type_line 'clear'
tab_after "kubectl config use-context 'my c"
wait_count "Tab after an opened quote completes the name with a blank" "use-context 'my ctx'" "1 of 1"
switched "my ctx"
type_line 'clear'
tab_after 'kubectl config use-context "it'
wait_count "a name with both kinds of quote" "use-context 'it'\\''s \"quoted\"'" "1 of 1"
switched "it's \"quoted\""

# Two answers: the list shows the names as they are, Enter types the highlighted one quoted.
type_line 'clear'
tab_after 'kubectl config use-context wx'
wait_for "the completion list opens" "document.querySelectorAll('[data-testid=autocomplete] .terminal-autocomplete-item').length === 2" 300
chosen=$(wd_execute sync "return document.querySelector('[data-testid=autocomplete] .terminal-autocomplete-item.current').textContent" | jq -r .)
wd_screenshot "$out_dir/completion-list-open.png"
case "$chosen" in 'wx$(touch PWNED-list)' | 'wx;touch PWNED-list2') ;; *) fail "the list highlights $chosen" ;; esac
keys_to "$term_input" '"\ue007"'
wait_count "Enter types the highlighted name quoted" "use-context '$chosen'" "1 of 1"
wd_screenshot "$out_dir/completion-list-quoted.png"
switched "$chosen"

nothing_ran "the whole run"
echo "all completion quoting gui checks passed"
