#!/usr/bin/env bash
# The resource explorer's table in the real window: a 500-row page of pods from the standalone
# fake API server (a namespace of 1,200 pods), RUNS times (default 5) in one session:
#   first paint   from choosing "500 / page" to the first frame drawn after the page's rows
#                 are in the document (the request, the answer's trip through the bridge and
#                 the table's first draw)
#   scroll        the table body scrolled from the first row to the last, three rows a frame;
#                 frames counted, frames dropped (each gap of n frame periods of 1/60 s drops
#                 n - 1), the slowest frame
#   idle          the frames dropped by the idle page over 120 frames, and by a static box of
#                 25 plain rows scrolled the same way, for comparison
#   memory        PSS of the web process (WebKitWebProcess) and of the UI process after the
#                 first and after the last run
# Prints the median and worst of each; asserts nothing. Screenshot of the scrolled table to
# OUT_DIR/explorer-table-500.png.
#   xvfb-run -a dbus-run-session -- explorer_table_bench.sh <quelmar-ide> <fake-apiserver> <OUT_DIR>
set -euo pipefail
binary=$1
fake=$2
out_dir=$3
runs=${RUNS:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$here" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../src/resource_explorer/explorer_window.sh
source "$here/../src/resource_explorer/explorer_window.sh"

mkdir -p "$out_dir"

# PSS in kB of the processes under the driver, by executable: "web ui".
pss() {
  local web=0 ui=0 pid exe kb
  for pid in $(ps -o pid= --ppid "$WD_DRIVER_PID"; ps -e -o pid=,ppid= | awk -v d="$WD_DRIVER_PID" '
      { parent[$1] = $2 } END { for (p in parent) if (parent[parent[p]] == d || parent[parent[parent[p]]] == d) print p }'); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    case "${exe##*/}" in
      WebKitWebProcess) web=$((web + kb)) ;;
      quelmar-ide) ui=$((ui + kb)) ;;
    esac
  done
  echo "$web $ui"
}

ew_session "$binary" "$fake" 1200
ew_open_explorer
ew_wait "the first page" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-100 of')"

# Picks a page size from the footer's menu; with measure=1 the page times itself from the
# choice to the first frame after the rows arrived, into window.__paintMs.
choose_page_size() {
  ew_click '[aria-label=explorer-page-size]'
  ew_wait "the page-size menu" "[...document.querySelectorAll('[role=menuitem]')].some((e) => e.textContent === '$1 / page')"
  wd_execute sync "window.__paintMs = null;
    const item = [...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent === '$1 / page');
    const t0 = performance.now();
    const done = () => document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-$1 of') &&
      document.querySelector('[data-testid=explorer-row]');
    const watch = new MutationObserver(() => {
      if (!done()) return;
      watch.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => { window.__paintMs = performance.now() - t0; }));
    });
    watch.observe(document.querySelector('[data-testid=resource-explorer]'), {subtree: true, childList: true, characterData: true});
    const already = document.querySelector('[aria-label=explorer-page-size]').textContent === '$1 / page';
    item.click();
    if (already) { watch.disconnect(); window.__paintMs = 0; }
    return true" >/dev/null
  ew_wait "a page of $1 rows drawn" "window.__paintMs !== null"
}

# Scrolls the table body to its end, three rows a frame; prints "frames dropped slowest_ms".
scroll_to_end() {
  wd_execute async "const done = arguments[arguments.length - 1];
    const body = document.querySelector('[data-testid=explorer-table]');
    body.scrollTop = 0;
    const times = [];
    const step = (t) => {
      times.push(t);
      if (body.scrollTop + body.clientHeight >= body.scrollHeight - 1) {
        let dropped = 0, slowest = 0;
        for (let i = 1; i < times.length; i++) {
          const dt = times[i] - times[i - 1];
          slowest = Math.max(slowest, dt);
          dropped += Math.max(0, Math.round(dt / (1000 / 60)) - 1);
        }
        done([times.length, dropped, Math.round(slowest * 10) / 10, body.querySelectorAll('[data-testid=explorer-row]').length]);
        return;
      }
      body.scrollTop += 108;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);" | jq -r 'join(" ")'
}

# The same count over 120 frames of the idle page: what the display and the machine drop anyway.
idle=$(wd_execute async "const done = arguments[arguments.length - 1]; const times = [];
  const step = (t) => { times.push(t); if (times.length <= 120) { requestAnimationFrame(step); return; }
    let dropped = 0; for (let i = 1; i < times.length; i++) dropped += Math.max(0, Math.round((times[i] - times[i - 1]) / (1000 / 60)) - 1);
    done(dropped); };
  requestAnimationFrame(step);")

# And the same scroll of a static box of 25 plain rows over the same height: what the webview
# costs without the table.
plain=$(wd_execute async "const done = arguments[arguments.length - 1];
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:450px;top:150px;width:620px;height:600px;overflow:auto;z-index:9999;background:#090d12';
  const inner = document.createElement('div'); inner.style.cssText = 'height:18000px;position:relative';
  for (let i = 0; i < 25; i++) { const r = document.createElement('div'); r.style.cssText = 'position:absolute;left:0;right:0;height:36px;top:' + i * 36 + 'px';
    r.textContent = 'bulk-' + i + ' 1/1 Running 0 293d'; inner.appendChild(r); }
  box.appendChild(inner); document.body.appendChild(box);
  const times = [];
  const step = (t) => { times.push(t);
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) { let dropped = 0;
      for (let i = 1; i < times.length; i++) dropped += Math.max(0, Math.round((times[i] - times[i - 1]) / (1000 / 60)) - 1);
      box.remove(); done([times.length, dropped].join(' ')); return; }
    box.scrollTop += 108; requestAnimationFrame(step); };
  requestAnimationFrame(step);" | jq -r .)

read -r web0 ui0 <<<"$(pss)"
paints=()
scrolls=()
first_mem=""
for i in $(seq 1 "$runs"); do
  choose_page_size 100
  choose_page_size 500
  paints+=("$(wd_execute sync "return Math.round(window.__paintMs * 10) / 10")")
  scrolls+=("$(scroll_to_end)")
  [ -z "$first_mem" ] && first_mem=$(pss)
done
last_mem=$(pss)
wd_screenshot "$out_dir/explorer-table-500.png"
check "the last page holds 500 rows" true "$(wd_execute sync "return document.querySelector('[data-testid=explorer-page-range]').textContent.startsWith('1-500 of')")" >/dev/null

stats() {  # median and worst of the numbers on stdin
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median %s, worst %s", m, v[NR] }'
}
echo "500-row page of pods in the real window, $runs runs:"
echo "  idle page: $idle frames dropped in 120 (load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores)"
echo "  a static box of 25 plain rows scrolled the same way: frames and dropped $plain"
echo "  time to first paint of the table: $(printf '%s\n' "${paints[@]}" | stats) ms"
echo "  scroll end to end: frames $(printf '%s\n' "${scrolls[@]}" | awk '{print $1}' | stats);" \
  "dropped $(printf '%s\n' "${scrolls[@]}" | awk '{print $2}' | stats);" \
  "slowest frame $(printf '%s\n' "${scrolls[@]}" | awk '{print $3}' | stats) ms;" \
  "rows in the document at the end $(printf '%s\n' "${scrolls[@]}" | awk '{print $4}' | stats)"
read -r web1 ui1 <<<"$first_mem"
read -r web2 ui2 <<<"$last_mem"
printf '  memory (PSS, MB): web process %.1f with 100 rows, %.1f after the first 500-row run, %.1f after run %d; UI process %.1f, %.1f, %.1f\n' \
  "$(echo "$web0/1000" | bc -l)" "$(echo "$web1/1000" | bc -l)" "$(echo "$web2/1000" | bc -l)" "$runs" \
  "$(echo "$ui0/1000" | bc -l)" "$(echo "$ui1/1000" | bc -l)" "$(echo "$ui2/1000" | bc -l)"
