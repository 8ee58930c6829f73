#!/usr/bin/env bash
# The app started with KUBECONFIG naming files that are no kubeconfig, beside the fake
# cluster's own file: a FIFO no one writes, a link to /dev/zero, a folder, a file above the
# size limit, and a broken file whose name and duplicate key carry ESC, BEL, C1 controls and a
# right-to-left override, the key 2 MB long. The window comes up connected to the fake
# cluster, each bad file is listed with the error that names its cause, the hostile texts are
# drawn written out and the huge one cut, and the UI process stays small. Run it
#   xvfb-run -a dbus-run-session -- kubeconfig_hostile_files_gui_test.sh <quelmar-ide> <fake-apiserver> <output dir>
# The screenshot goes to <output dir>/kubeconfig-hostile-files.png.
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
mkdir -p "$out_dir"
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
wd_isolated_home "$work/home"
files=$work/files
mkdir -p "$files/folder"
mkfifo "$files/fifo"
ln -s /dev/zero "$files/zero"
head -c $((16 * 1024 * 1024 + 1)) /dev/zero | tr '\0' '#' >"$files/huge"
hostile_name=$(printf 'evil\033]0;x\007\302\233\342\200\256lmay.yaml')
{
  printf 'clusters: []\n'
  printf '"a\\e]52;c;eA==\\a\\x9b\\u202Eb": 1\n'
  printf '"a\\e]52;c;eA==\\a\\x9b\\u202Eb": 2\n'
} >"$files/$hostile_name"
{
  key=$(head -c 2000000 /dev/zero | tr '\0' 'k')
  printf '? %s\n: 1\n? %s\n: 2\n' "$key" "$key"
} >"$files/long-key.yaml"
wd_start_fake "$fake" "$work/fake.json" || fail "no fake API server"
kubectl config view --raw --kubeconfig "$work/fake.json" >"$files/good.yaml"
export KUBECONFIG="$files/fifo:$files/zero:$files/folder:$files/huge:$files/$hostile_name:$files/long-key.yaml:$files/good.yaml"

start=$(date +%s%3N)
wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
unreadable="[...document.querySelectorAll('[data-testid=unreadable-kubeconfig]')]"
entry_of="(part) => $unreadable.find((e) => e.dataset.path.includes(part))"
error_of="(part) => ($entry_of)(part)?.querySelector('.context-unreadable-error')?.textContent ?? ''"
wait_for "the window is up on the fake cluster with every bad file listed" \
  "document.querySelector('[data-testid=status-bar]')?.dataset.status === 'connected' && $unreadable.length === 6"
echo "measured: window connected and bad files listed $(($(date +%s%3N) - start)) ms after the start"

for pair in "fifo:not a regular file but a FIFO" "zero:not a regular file but a character device" \
  "folder:not a regular file but a directory" "huge:the file is larger than 16 MiB, the most a kubeconfig may hold"; do
  name=${pair%%:*}
  check "the error of $name" "\"${pair#*:}\"" "$(wd_execute sync "return ($error_of)('$name')")"
done
check "the hostile key is drawn written out" \
  '"duplicate key \"a\\x1b]52;c;eA==\\x07\\x9b\\u202eb\" at line 3, column 1"' \
  "$(wd_execute sync "return ($error_of)('evil')")"
check "the hostile path is drawn written out" '"evil\\x1b]0;x\\x07\\x9b\\u202elmay.yaml"' \
  "$(wd_execute sync "return $unreadable.map((e) => e.querySelector('.context-unreadable-path').textContent).find((t) => t.includes('evil')).replace(/^.*\//, '')")"
# the back end quotes at most 200 characters of the key, the page draws at most 500 of an error
long=$(wd_execute sync "return ($error_of)('long-key.yaml')")
[[ "$long" == '"duplicate key \"kkkk'*'k…\" at line 3, column 3"' ]] || fail "the long key's error is not cut: ${long:0:300}"
check "the long key's error is short" true "$(wd_execute sync "return ($error_of)('long-key.yaml').length <= 501")"
check "no entry is taller than a few lines" true \
  "$(wd_execute sync "return $unreadable.every((e) => e.getBoundingClientRect().height < 400)")"

pid=$(wd_app_pid)
rss_kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
echo "measured: UI process peak resident memory ${rss_kb} kB"
[ "$rss_kb" -lt $((1024 * 1024)) ] || fail "the UI process grew to ${rss_kb} kB"

# the hostile file in the kubeconfig editor: its tab label is written out too
wd_execute sync "($entry_of)('evil').querySelector('[data-testid=unreadable-kubeconfig-open]').click(); return true" >/dev/null
wait_for "the editor's tab label shows the hostile name written out" \
  "[...document.querySelectorAll('[data-testid=panel-tab]')].some((t) => t.textContent.includes('Kubeconfig (evil\\\\x1b]0;x\\\\x07\\\\x9b\\\\u202elmay.yaml)'))"
wd_window_size 1280 800
wd_screenshot "$out_dir/kubeconfig-hostile-files.png"
wd_end
