#!/usr/bin/env bash
# Benchmark of the page bridge in the real webview: the median round trip of 1,000 small
# invokes (get_build_id, one after the other) and the time to deliver a 10 MB answer to the
# page (a 10 MB text file of the resource directory read through the bridge). The page's
# clock is coarse (about 1 ms), so the mean of the 1,000 is printed too. Prints the
# figures; asserts nothing. Run under xvfb-run -a dbus-run-session -- (the target does).
#   shell_ipc_bench.sh <quelmar-ide>
set -euo pipefail
binary=$1
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
work=$(mktemp -d)
resource_dir=$(cd "$(dirname "$binary")/.." && pwd)/lib/quelmar-ide
big=$resource_dir/bench-10mb.txt
cleanup() {
  wd_cleanup
  wait 2>/dev/null || true
  rm -rf "$work" "$big"
}
trap cleanup EXIT
wd_isolated_home "$work"
mkdir -p "$resource_dir"
head -c 10000000 /dev/zero | tr '\0' 'x' >"$big"

wd_start_driver
wd_new_session "$binary" || { echo "no WebDriver session: $(wd_driver_log)" >&2; exit 1; }
wd_wait_for_app_page

wd_execute async "const done = arguments[0];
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
