#!/usr/bin/env bash
# The demo leaves the user's profile alone: with HOME and the XDG folders pointed at a prepared
# profile (settings that have not seen the first-run documents, a discovery cache, a window
# state, a kubeconfig and shell files), the demo's start-up runs until the page has marked the
# first-run documents as seen, cached the demo's contexts and loaded its kubeconfig, then it is
# ended with SIGTERM (as when run.sh is ended). It must exit with status 0 and leave nothing behind, and the
# profile must be the same, byte for byte, path for path, mode and time stamp, as before. Under
#   xvfb-run -a dbus-run-session -- demo_profile_gui_test.sh <demo.sh> <quelmar-ide> <fake-apiserver>
set -euo pipefail

demo=$1
binary=$2
fake=$3
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

wd_begin
demo_pid=""
test_cleanup() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null || true
}

# The user's profile.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache
unset KUBECONFIG QUELMAR_AUTOMATION
data=$XDG_DATA_HOME/io.quelmar.ide
mkdir -p "$data/logs" "$XDG_CONFIG_HOME/io.quelmar.ide" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$HOME/.kube"
cat >"$data/settings.json" <<'JSON'
{
  "appSettings": {
    "hasSeenGuide": false,
    "hasSeenKnownIssues": false
  }
}
JSON
cat >"$data/kubeconfig-discovery.json" <<'JSON'
{
  "contexts": []
}
JSON
echo "[2026-12-01][09:00:00][quelmar_ide_lib][INFO] Quitting" >"$data/logs/main.log"
echo '{"main":{"width":1000,"height":700,"x":10,"y":20,"maximized":false}}' >"$XDG_CONFIG_HOME/io.quelmar.ide/window-state.json"
cat >"$HOME/.kube/config" <<'YAML'
apiVersion: v1
kind: Config
clusters: []
contexts: []
users: []
YAML
echo "echo from the user's bashrc" >"$HOME/.bashrc"
chmod 600 "$data/settings.json" "$data/kubeconfig-discovery.json" "$HOME/.kube/config"
# Every time stamp in the past, so that a rewrite with the same bytes still shows.
find "$HOME" -exec touch -h -d "2026-12-01 09:00:00" {} +

profile() {
  (cd "$HOME" && find . -printf '%p %y %m %s %T@\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k 2)
}
profile >"$work/before"

mkdir -p "$work/tmp"
TMPDIR=$work/tmp "$demo" "$binary" "$fake" >"$work/demo.out" 2>&1 &
demo_pid=$!

# The page marks the first-run documents as seen, caches the demo cluster's contexts and loads
# its kubeconfig into the session (writing the snapshot), in the demo's own profile.
marked() { grep -qs '"hasSeenKnownIssues": true' "$data/settings.json" "$work"/tmp/quelmar-demo.*/data/io.quelmar.ide/settings.json; }
cached() { grep -qs '"clusterServer"' "$data/kubeconfig-discovery.json" "$work"/tmp/quelmar-demo.*/data/io.quelmar.ide/kubeconfig-discovery.json; }
loaded() { compgen -G "$data/active-kubeconfig.yaml" >/dev/null || compgen -G "$work/tmp/quelmar-demo.*/data/io.quelmar.ide/active-kubeconfig.yaml" >/dev/null; }
for _ in $(seq 1200); do
  marked && cached && loaded && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended early: $(cat "$work/demo.out")"
  sleep 0.1
done
marked && cached && loaded || fail "the demo's page did not mark the first-run documents as seen, cache its contexts and load the kubeconfig"
own=$(find "$work/tmp" -maxdepth 1 -name 'quelmar-demo.*')
echo "ok: the page has marked the first-run documents as seen, cached its contexts and loaded the kubeconfig"

kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
check "the demo's exit status" 0 "$status"
# (The app's kubectl edit hand-off folder lies in the temporary folder too, as it always does.)
check "the demo's own profile is gone" "" "$(find "$work/tmp" -maxdepth 1 -name 'quelmar-demo.*')"
pgrep -f "$work/tmp" >/dev/null && fail "a process of the demo outlived it: $(pgrep -af "$work/tmp")"
profile >"$work/after"
diff -u "$work/before" "$work/after" || fail "the demo changed the user's profile"
echo "ok: the user's profile is unchanged"
[ -n "$own" ] || fail "the demo had no profile of its own"
