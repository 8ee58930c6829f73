#!/usr/bin/env bash
# The terminal panel in the real window against the hostile fixture cluster: names built to run
# a command when typed into the shell (a context and pods with CR, ESC and C1 controls), a
# clipboard that ends bracketed paste early, and namespaces that set the clipboard through
# OSC 52 when drawn. Tab completion (one answer and the list), Ctrl+Shift+V and kvelm's pickers
# in the panel's own bash run nothing and leave the clipboard alone. Run it under
#   xvfb-run -a dbus-run-session -- hostile_terminal_gui_test.sh <quelmar-ide> <fake-apiserver> <hostile fixture> <output dir>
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
# kubectl as the app and the terminals find it, noting each completion request when it has
# been answered, so the test knows when the page has had the answer.
real_kubectl=$(command -v kubectl)
mkdir -p "$work/bin"
cat >"$work/bin/kubectl" <<EOF
#!/bin/sh
"$real_kubectl" "\$@"
rc=\$?
[ "\$1" = __complete ] && echo answered >>"$work/completions.log"
exit \$rc
EOF
chmod +x "$work/bin/kubectl"
export PATH="$work/bin:$PATH"
touch "$work/completions.log"
answered() { wc -l <"$work/completions.log"; }

wd_start_fake "$fake" "$work/kubeconfig" --fixture "$fixture" || fail "no fake API server"
export KUBECONFIG="$work/kubeconfig"
kubectl config set-context $'dev\rtouch PWNED\rx' --cluster=fake --user=fake --namespace=default >/dev/null
cat >"$HOME/.bashrc" <<'EOF'
PS1='READY> '
EOF
# The terminal's shell starts in the home folder: a hostile name that runs leaves PWNED there.
pwned="$HOME/PWNED"
no_command_ran() { [ ! -e "$pwned" ] || fail "$1: a command hidden in outside text ran"; echo "ok: $1: nothing ran"; }

# The buffer is read back through the find bar, whose matches are selections: copying on
# select would put them on the clipboard that the test watches. The setting is off from the start.
(umask 077 && mkdir -p "$XDG_DATA_HOME/io.quelmar.ide" &&
  echo '{"appSettings": {"enableCopyPasteOnRightClick": false}}' >"$XDG_DATA_HOME/io.quelmar.ide/settings.json")

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_open_first_terminal
wait_count "the user's prompt is in the widget" "READY>" "1 of 1"
check "copy on select stays off" false "$(wd_invoke settings_get | jq -c '.v.enableCopyPasteOnRightClick')"

check "the clipboard holds the test's text" '{"ok":true,"v":null}' \
  "$(wd_invoke 'plugin:clipboard|write_text' "{text: 'sentinel-clip'}")"
clipboard_untouched() {
  check "$1: the clipboard is left alone" '{"ok":true,"v":"sentinel-clip"}' "$(wd_invoke 'plugin:clipboard|read_text')"
}

# Tab with one answer, a context named "dev\rtouch PWNED\rx": nothing is offered, nothing typed.
type_line 'clear'
before=$(answered)
tab_after 'kubectl config use-context d'
for _ in $(seq 300); do [ "$(answered)" -gt "$before" ] && break; sleep 0.1; done
[ "$(answered)" -gt "$before" ] || fail "kubectl was not asked for the completion"
wd_invoke get_build_id >/dev/null  # one page round trip after kubectl's answer
keys_to "$term_input" '"\ue009u"'
type_line 'echo "checked-$((20+1))"'
wait_count "the shell takes the next line" "checked-21" "1 of 1"
no_command_ran "Tab on a context name with carriage returns"

# Tab with one harmless answer left: the pod "zz\rtouch${IFS}PWNED\rx" is not, "zebra" is.
type_line 'clear'
tab_after 'kubectl get pods z'
wait_count "Tab completes the one harmless pod" "get pods zebra" "1 of 1"
keys_to "$term_input" '"\ue009u"'
no_command_ran "Tab on a pod name with carriage returns"

# The list: "w" + OSC 52 through C1 is left out; web and worker are offered and Enter types one.
type_line 'clear'
tab_after 'kubectl get pods w'
wait_for "the completion list opens" "document.querySelector('[data-testid=autocomplete]')" 300
check "the list offers the harmless pods only" '"web|worker"' "$(wd_execute sync \
  "return [...document.querySelectorAll('[data-testid=autocomplete] .terminal-autocomplete-item')].map((e) => e.textContent).join('|')")"
keys_to "$term_input" '"\ue007"'
wait_count "Enter types the highlighted pod" "get pods web" "1 of 1"
keys_to "$term_input" '"\ue009u"'
no_command_ran "the completion list"
clipboard_untouched "the completion list"

# Ctrl+Shift+V of a clipboard that ends bracketed paste early: the text stays on the line.
type_line 'clear'
check "a hostile clipboard" '{"ok":true,"v":null}' \
  "$(wd_invoke 'plugin:clipboard|write_text' '{text: "\u001b[201~touch PWNED\r"}')"
keys_to "$term_input" '"\ue009\ue008v"'
wait_count "the paste is typed, not run" "201~touch PWNED" "1 of 1"
keys_to "$term_input" '"\ue009u"'
type_line 'echo "pasted-$((40+2))"'
wait_count "the shell takes the next line" "pasted-42" "1 of 1"
no_command_ran "the paste"

# kvelm's pickers draw the hostile namespaces and contexts as text.
check "the clipboard holds the test's text again" '{"ok":true,"v":null}' \
  "$(wd_invoke 'plugin:clipboard|write_text' "{text: 'sentinel-clip'}")"
type_line 'clear; kvelm'
wait_for "kvelm's menu is up" \
  "document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('switch the active namespace')"
keys_to "$term_input" '"\ue007"'
# Both OSC 52 namespaces (through C1 and through ESC) show their text instead of running.
wait_count "the namespace picker shows the OSC 52 names as text" "ZWNobyBjbGlwLWhpamFjaw==" "1 of 2"
wait_count "and the one that ends bracketed paste" "201~touch PWNED" "1 of 1"
clipboard_untouched "the namespace picker"
# kvelm takes ESC followed at once by a printable key as Alt with that key, but ESC followed by
# another ESC or a cursor key as ESC: so Esc is followed by such a key only.
keys_to "$term_input" '"\ue00c"'
keys_to "$term_input" '"\ue015"'
wait_for "Esc returns to kvelm's menu and Down moves to Context" \
  "document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('switch the active context')"
keys_to "$term_input" '"\ue007"'
# The find bar keeps the lines it read while the cursor stays put, as it does while kvelm
# redraws in place: a new size makes it read them again (and kvelm redraw).
wd_window_size 1000 700
wait_count "the context picker shows the CR-split context as text" "devtouch PWNEDx" "1 of 1"
clipboard_untouched "the context picker"
keys_to "$term_input" '"\ue00c"'
keys_to "$term_input" '"\ue00c"'
wait_for "Esc twice leaves kvelm" \
  "!document.querySelector('[data-testid=workbench-info-bar]').textContent.includes('switch the active')"
type_line 'echo "kvelm-left-$((3*3))"'
wait_count "kvelm gives the shell back" "kvelm-left-9" "1 of 1"
no_command_ran "kvelm's pickers"

wd_screenshot "$out_dir/terminal-hostile.png"
no_command_ran "the whole run"
clipboard_untouched "the whole run"
echo "all hostile terminal gui checks passed"
