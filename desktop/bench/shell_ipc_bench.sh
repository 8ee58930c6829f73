#!/usr/bin/env bash
# Benchmark of the page bridge in the real webview: the median round trip of 1,000 small
# invokes (get_build_id, one after the other) and the time to deliver a 10 MB answer to the
# page (a 10 MB text file of the resource directory read through the bridge). The page's
# clock is coarse (about 1 ms), so the mean of the 1,000 is printed too. Prints the
# figures; asserts nothing. Run under xvfb-run -a dbus-run-session -- (the target does).
#   shell_ipc_bench.sh <quelmar-ide>
set -euo pipefail
binary=$1
work=$(mktemp -d)
resource_dir=$(cd "$(dirname "$binary")/.." && pwd)/lib/quelmar-ide
big=$resource_dir/bench-10mb.txt
driver_pid=""
cleanup() {
  if [ -n "${session:-}" ]; then curl -s -X DELETE "$base/session/$session" >/dev/null 2>&1 || true; fi
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$big"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_RUNTIME_DIR=$work/run QUELMAR_AUTOMATION=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$resource_dir"
chmod 700 "$XDG_RUNTIME_DIR"
head -c 10000000 /dev/zero | tr '\0' 'x' >"$big"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1 &
driver_pid=$!
for _ in $(seq 100); do curl -s "$base/status" >/dev/null 2>&1 && break; sleep 0.1; done
caps=$(jq -n --arg bin "$binary" \
  '{capabilities: {alwaysMatch: {browserName: "quelmar-ide", "webkitgtk:browserOptions": {binary: $bin, args: []}}}}')
session=$(curl -sf -X POST "$base/session" -H 'Content-Type: application/json' -d "$caps" | jq -r '.value.sessionId')
execute() {
  jq -n --arg s "$1" '{script: $s, args: []}' |
    curl -sf -m 120 -X POST "$base/session/$session/execute/async" -H 'Content-Type: application/json' -d @- |
    jq -c '.value'
}
for _ in $(seq 100); do
  [ "$(execute 'arguments[0](document.readyState === "complete" && !!window.__QUELMAR_IPC__)')" = true ] && break
  sleep 0.1
done

execute "const done = arguments[0];
  (async () => {
    const ipc = window.__QUELMAR_IPC__;
    for (let i = 0; i < 50; i++) await ipc.invoke('get_build_id');
    const times = [];
    const start = performance.now();
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      await ipc.invoke('get_build_id');
      times.push(performance.now() - t);
    }
    const meanInvokeMs = (performance.now() - start) / 1000;
    times.sort((a, b) => a - b);
    const path = await ipc.invoke('plugin:path|resolve', {directory: 'Resource', path: 'bench-10mb.txt'});
    const big = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      const text = await ipc.invoke('plugin:fs|read_text_file', {path});
      if (text.length !== 10000000) throw new Error('short answer ' + text.length);
      big.push(performance.now() - t);
    }
    big.sort((a, b) => a - b);
    done({medianInvokeMs: times[500], meanInvokeMs, p90InvokeMs: times[900], tenMbAnswerMedianMs: big[2], tenMbAnswerMinMs: big[0]});
  })().catch((e) => done({error: String(e)}));" | jq .
