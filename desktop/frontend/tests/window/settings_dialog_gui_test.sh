#!/usr/bin/env bash
# The settings dialog in the real window, with a real gnome-keyring on the test's own session
# bus: an SSH bastion password and a secret proxy header typed into the per-context proxy
# settings and saved go to the keyring and never into settings.json; a restart shows them
# loaded; with the keyring gone a save is rolled back and says why; a shell profile added in
# the Terminal section starts a terminal. Run it under
#   xvfb-run -a settings_dialog_gui_test.sh <quelmar-ide> <output dir>
# It starts its own session bus (one that activates nothing, so a stopped keyring stays
# stopped). Screenshots of the dialog's sections go to <output dir>/settings-*.png.
set -euo pipefail

binary=$1
out_dir=$2
mkdir -p "$out_dir"

if [ -z "${QUELMAR_SETTINGS_TEST_BUS:-}" ]; then
  bus_dir=$(mktemp -d)
  trap 'rm -rf "$bus_dir"' EXIT
  cat >"$bus_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus_dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  QUELMAR_SETTINGS_TEST_BUS=1 dbus-run-session --config-file="$bus_dir/bus.conf" -- "$0" "$@"
  exit $?
fi

testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
keyring_pid=""
test_cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
}
wd_isolated_home "$work"
unset GNOME_KEYRING_CONTROL

printf %s quelmar-test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
keyring_pid=$!
secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do secrets_owned && break; sleep 0.1; done
secrets_owned || fail "gnome-keyring-daemon did not start: $(cat "$work/keyring.log")"

mkdir -p "$HOME/.kube"
cat >"$HOME/.kube/config" <<'YAML'
apiVersion: v1
kind: Config
clusters:
- name: behind-http
  cluster:
    server: https://127.0.0.1:1
    proxy-url: http://127.0.0.1:3128
- name: behind-socks
  cluster:
    server: https://127.0.0.1:2
    proxy-url: socks5://localhost:1080
users:
- name: u
  user:
    token: t
contexts:
- name: http-ctx
  context: {cluster: behind-http, user: u}
- name: socks-ctx
  context: {cluster: behind-socks, user: u}
current-context: http-ctx
YAML
settings_file=$XDG_DATA_HOME/io.quelmar.ide/settings.json
bastion_password='s3cret-bastion-pw'
header_secret='h3ader-secret-value'
# Set in the new shell profile's environment; another run's terminals have their own.
profile_mark=profile-$$-$RANDOM

click() { wd_click "$1" || fail "could not click $1"; }
type_into() { wd_type "$1" "$2" || fail "could not type into $1"; }
# Clicks the first button of the dialog whose text is $1.
click_button() {
  wd_execute sync "const b = [...document.querySelectorAll('[data-testid=settings-dialog] button')].find((x) => x.textContent.trim() === '$1'); if (b) b.setAttribute('data-qa-target', '1'); return !!b" >/dev/null
  click "[data-qa-target]"
  wd_execute sync "document.querySelectorAll('[data-qa-target]').forEach((x) => x.removeAttribute('data-qa-target')); return true" >/dev/null
}
start_app() {
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  wait_for "the workbench is drawn" "document.querySelector('[data-testid=workbench-grid]')"
}
open_settings() {
  click "[data-testid=menu-file]"
  wait_for "the File menu opens" "document.querySelector('[data-testid=open-settings]')"
  click "[data-testid=open-settings]"
  wait_for "the settings dialog opens" "document.querySelector('[data-testid=settings-dialog]')"
}
open_proxy_editor() {  # open_proxy_editor <context>
  click "[data-testid=kc-row-$1] [aria-label='Proxy settings']"
  wait_for "the proxy settings of $1 open" "document.querySelector('[data-testid=context-proxy-editor]')"
}

wd_start_driver || fail "no WebDriver"
start_app
open_settings
wd_screenshot "$out_dir/settings-general.png"

click_button "Kubeconfig"
wait_for "the Kubeconfig section lists the contexts" "document.querySelector('[data-testid=kc-row-socks-ctx]')"
open_proxy_editor socks-ctx
click "[data-testid=socks-use-ssh-tunnel]"
type_into "[data-testid=socks-host]" "bastion.example"
type_into "[data-testid=socks-username]" "ops"
type_into "[data-testid=socks-password]" "$bastion_password"
wd_screenshot "$out_dir/settings-socks.png"

open_proxy_editor http-ctx
click "[data-testid=proxy-header-add]"
type_into "[data-testid=proxy-header-name-0]" "X-Proxy-Token"
type_into "[data-testid=proxy-header-value-0]" "$header_secret"
wd_screenshot "$out_dir/settings-kubeconfig.png"

click "[data-testid=settings-save]"
wait_for "Save closes the dialog" "!document.querySelector('[data-testid=settings-dialog]')"

for _ in $(seq 50); do [ -s "$settings_file" ] && grep -q bastion.example "$settings_file" && break; sleep 0.1; done
grep -q '"socksProxyUrl": *"bastion.example"' "$settings_file" || fail "settings.json lacks the bastion: $(cat "$settings_file")"
grep -q '"X-Proxy-Token"' "$settings_file" || fail "settings.json lacks the header's name"
if grep -q -e "$bastion_password" -e "$header_secret" "$settings_file"; then fail "settings.json holds a secret"; fi
echo "ok: settings.json holds the bastion and the header name but neither secret"

stored=$(secret-tool search --all service io.quelmar.ide.proxy 2>&1 | grep '^secret = ' | sort)
check "the keyring holds both secrets" "$(printf 'secret = %s\nsecret = %s' "$header_secret" "$bastion_password" | sort)" "$stored"

# A restart reads them back from the keyring.
wd_end_session
wd_cleanup
wd_start_driver || fail "no WebDriver after the restart"
start_app
open_settings
click_button "Kubeconfig"
wait_for "the contexts are listed again" "document.querySelector('[data-testid=kc-row-socks-ctx]')"
open_proxy_editor socks-ctx
wait_for "the bastion password is loaded from the keyring" \
  "document.querySelector('[data-testid=socks-password]')?.value === '$bastion_password'"
open_proxy_editor http-ctx
wait_for "the secret header value is loaded from the keyring" \
  "document.querySelector('[data-testid=proxy-header-value-0]')?.value === '$header_secret'"

# Without the keyring the save fails, says why, and nothing changes.
before=$(cat "$settings_file")
kill "$keyring_pid"
wait "$keyring_pid" 2>/dev/null || true
keyring_pid=""
for _ in $(seq 50); do secrets_owned || break; sleep 0.1; done
open_proxy_editor socks-ctx
type_into "[data-testid=socks-password]" "-changed"
click "[data-testid=settings-save]"
wait_for "the failed save is shown" \
  "(document.querySelector('[data-testid=alert-banner]')?.textContent ?? '').includes('Failed to save settings: Could not read the secret in the Linux Secret Service')"
wait_for "the dialog stays open" "document.querySelector('[data-testid=settings-dialog]')"
check "settings.json is as it was" "$before" "$(cat "$settings_file")"
wd_screenshot "$out_dir/settings-failed-save.png"

# A shell profile added in the Terminal section starts a terminal with its environment.
click_button "Cancel"
open_settings
click "[data-testid=settings-section-terminal]"
# Below the section's switches the button may sit at the scrolled body's lower edge, under the
# footer; bring it into the middle first.
wait_for "the Terminal section" "!!document.querySelector('[data-testid=shell-profile-open-add]')"
# The built-in kubectl's status arrives after the section is drawn and adds its lines above the
# button: wait for it, so the button does not move after it is brought into view.
wait_for "the built-in kubectl's status is shown" \
  "!!document.querySelector('[data-testid=setting-use-bundled-kubectl-version]')"
wd_execute sync "document.querySelector('[data-testid=shell-profile-open-add]').scrollIntoView({block: 'center'}); return true" >/dev/null
click "[data-testid=shell-profile-open-add]"
type_into "[data-testid=shell-profile-name]" "Marked bash"
wait_for "the new profile takes the detected bash" \
  "(document.querySelector('[data-testid=shell-profile-path]')?.value ?? '').endsWith('/bash')"
type_into "[data-testid=shell-profile-env]" "QUELMAR_PROFILE_MARK=$profile_mark"
click "[data-testid=shell-profile-add]"
wd_screenshot "$out_dir/settings-terminal.png"
click "[data-testid=settings-save]"
wait_for "the profile is saved" "!document.querySelector('[data-testid=settings-dialog]')"
grep -q '"Marked bash"' "$settings_file" || fail "settings.json lacks the new profile"
echo "ok: the profile is stored"

click "[aria-label=select-terminal]"
wait_for "the new-terminal menu offers the profile" \
  "[...document.querySelectorAll('[data-testid=shell-profile-item]')].some((i) => i.textContent.includes('Marked bash'))"
wd_execute sync "[...document.querySelectorAll('[data-testid=shell-profile-item]')].find((i) => i.textContent.includes('Marked bash')).setAttribute('data-qa-target', '1'); return true" >/dev/null
click "[data-qa-target]"
wait_for "a terminal opens under the profile's name" \
  "[...document.querySelectorAll('[data-testid=panel-tab]')].some((t) => t.textContent.includes('Marked bash')) && document.querySelector('[data-testid=terminal-panel] .xterm')"
# The terminal's shell leads its own session; what it starts inherits the mark too, and may
# already have ended when it is looked at.
profile_shell() {
  local environ pid exe
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    grep -qaxz "QUELMAR_PROFILE_MARK=$profile_mark" "$environ" 2>/dev/null || continue
    [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || continue
    exe=$(readlink "/proc/$pid/exe") || continue
    basename "$exe"
    return 0
  done
  return 1
}
shell_exe=""
for _ in $(seq 300); do
  shell_exe=$(profile_shell) && break
  sleep 0.1
done
[ -n "$shell_exe" ] || fail "no terminal's shell runs with the profile's environment"
check "the profile's shell runs in the terminal" bash "$shell_exe"
wd_screenshot "$out_dir/settings-profile-terminal.png"
