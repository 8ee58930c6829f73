#!/usr/bin/env bash
# The page at cluster scale, in the real window against the standalone fake API server, one
# fresh session per size (scale_fixture.sh makes each cluster and its kubeconfigs at run time):
#   filter keystroke   one key typed into the namespace filter, and into the context filter,
#                      from the page's key-down to the end of the first frame after it (the
#                      median of ROUNDS keys, with the lowest and highest); each key is then
#                      taken back with Backspace
#   web memory         PSS of the web process once the lists are shown, and after the filter
#                      passes
#   context switch     a click on another context (a different file each time, alternating)
#                      to the end of the first frame that shows the new context's namespace
#                      rows (median, lowest, highest of ROUNDS switches), and beside it the
#                      namespace list command alone, from the page's call to its answer
#                      (median, lowest, highest of 7 calls): the back end's fetch and the
#                      bridge, without the page's render
#   contexts shown     from the page's reload (which discovers again) to the context count
#                      showing every context, and the UI process's PSS and peak RSS then
#   matrix             a service account's permission matrix filled (the fake answers every
#                      access review after REVIEW_LATENCY_MS, default 50): the frames over
#                      50 ms after its first render (the frame that lays out and paints the
#                      first rows), the time in them, the longest frame, the fill time
#   alternating switch one more session with two clusters of PAIR=SMALL:LARGE namespaces
#                      (default 7:5000; PAIR= leaves it out), one context of each shown: the
#                      switches alternate, into the large cluster's context, then back into
#                      the small one's, ROUNDS of each, so that load that comes and goes falls on
#                      both alike; each round gives the ratio large / small
# SIZES lists the sizes as NAMESPACES:CONTEXTS:FILES:EXTRA_RESOURCES (default the small one, the
# large namespaces and kinds alone, the large contexts alone, and both together:
# "7:10:1:0 5000:10:1:290 7:2000:200:0 5000:2000:200:290"; with SCALE_SMOKE=1 two tiny ones and
# one round). Each larger size's switch and keystrokes are also given as ratios to the first
# size's: the ratio of the medians, and in brackets the ratio of the lowest and of the highest.
# Prints one table; asserts nothing. Run under xvfb-run -a dbus-run-session --. Measure the
# RelWithDebInfo build that scripts/run.sh makes (build-run): in a Debug build, parsing the list
# of 5,000 namespaces alone takes about 190 ms instead of 16 ms, and the large switch triples.
#   scale_bench.sh <quelmar-ide> <fake-apiserver> <out dir>
set -euo pipefail
binary=$1
fake=$2
out_dir=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$here/../testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=bench_rounds.sh
source "$here/bench_rounds.sh"
if [ "${SCALE_SMOKE:-0}" = 1 ]; then
  sizes=${SIZES:-"7:10:1:0 40:30:3:10"}
  rounds=${ROUNDS:-1}
  pair=${PAIR-7:40}
else
  pair=${PAIR-7:5000}
  sizes=${SIZES:-"7:10:1:0 5000:10:1:290 7:2000:200:0 5000:2000:200:290"}
  rounds=${ROUNDS:-5}
fi
latency=${REVIEW_LATENCY_MS:-50}
mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'wd_cleanup; wait 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "scale_bench.sh: $*" >&2
  exit 1
}

# wait_s WHAT JS_CONDITION [SECONDS]: webdriver.sh's wait_for counted in seconds (default 120 s:
# a large page is slow), its progress lines on stderr beside the bench's own.
wait_s() { wait_for "$1" "$2" $((${3:-120} * 10)) >&2; }
# poll JS_EXPRESSION: its value once it is not null.
poll() {
  local v
  for _ in $(seq 1200); do
    v=$(wd_execute sync "return $1")
    [ -n "$v" ] && [ "$v" != null ] && { echo "$v"; return 0; }
    sleep 0.1
  done
  fail "no value for $1"
}
descends_from() {  # descends_from PID ANCESTOR
  local p=$1
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    [ "$p" = "$2" ] && return 0
    p=$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')
  done
  return 1
}
web_pss_mb() {
  local total=0 pid kb
  for pid in $(pgrep -f WebKitWebProcess); do
    # Only the web process of this session's browser.
    descends_from "$pid" "$WD_DRIVER_PID" || continue
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + kb))
  done
  echo $((total / 1024))
}
ui_memory_mb() {  # "PSS MB (peak RSS MB)" of the UI process
  local pss hwm
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0)
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  echo "$((pss / 1024)) MB (peak RSS $((hwm / 1024)) MB)"
}
stats() {  # "median (lowest-highest)" of numbers, one a line
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.0f (%.0f-%.0f)", m, v[1], v[NR] }'
}

# Arms a timer in the page: from the next key-down on SELECTOR to the end of the first frame
# after it, into window.__keyMs.
arm_key_timer() {
  wd_execute sync "window.__keyMs = null;
    document.querySelector('$1').addEventListener('keydown', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__keyMs = performance.now() - t0; }, 0));
    }, {once: true, capture: true}); return true" >/dev/null
}

# keystrokes SELECTOR KEY: ROUNDS keys, each taken back; prints one time (ms) a line.
keystrokes() {
  for _ in $(seq "$rounds"); do
    arm_key_timer "$1"
    wd_type "$1" "$2" || fail "could not type into $1"
    poll "window.__keyMs"
    wd_type "$1" $'\ue003' || fail "could not clear $1"
    wait_s "the filter cleared" "document.querySelector('$1').value === ''" 10
    sleep 0.2
  done
}

# switch_to KEY top|bottom: scrolls the context list to that end (only rows in sight are
# drawn), clicks the context's row and prints the time (ms) to its namespace rows.
switch_to() {
  wd_execute sync "const list = document.querySelector('[data-testid=context-list]');
    list.scrollTop = '$2' === 'top' ? 0 : list.scrollHeight; return true" >/dev/null
  wait_s "the row of $1" "document.querySelector('[data-context-key=\"$1\"]')" 20
  wd_execute sync "window.__switchMs = null;
    const row = document.querySelector('[data-context-key=\"$1\"]');
    row.scrollIntoView({block: 'center'});
    let gone = false;
    const t0Box = {};
    row.addEventListener('click', () => {
      t0Box.t = performance.now();
      const watch = new MutationObserver(() => {
        const list = document.querySelector('[data-testid=namespace-list] [data-testid^=namespace-row-]');
        if (!list) { gone = true; return; }
        const activeRow = document.querySelector('[data-context-key=\"$1\"]');
        if (gone && activeRow && activeRow.getAttribute('aria-current') === 'true') {
          watch.disconnect();
          requestAnimationFrame(() => setTimeout(() => { window.__switchMs = performance.now() - t0Box.t; }, 0));
        }
      });
      watch.observe(document.body, {childList: true, subtree: true, attributes: true, attributeFilter: ['aria-current']});
    }, {once: true, capture: true});
    return true" >/dev/null
  wd_click "[data-context-key=\"$1\"]" || fail "could not click context $1"
  poll "window.__switchMs"
}

results=$work/results
: >"$results"
for size in $sizes; do
  IFS=: read -r namespaces contexts files extra <<<"$size"
  label="${namespaces} ns, ${contexts} ctx/${files} files, +${extra} kinds"
  echo "== $label" >&2
  run=$work/$namespaces-$contexts
  mkdir -p "$run"
  wd_isolated_home "$run/home"
  "$here/scale_fixture.sh" cluster "$here/../tests/fake_apiserver/fixture" "$run/fixture" "$namespaces" "$extra"
  wd_start_fake "$fake" "$run/main.kubeconfig" --fixture "$run/fixture" --review-latency-ms "$latency" ||
    fail "no fake API server"
  mapfile -t configs < <("$here/scale_fixture.sh" kubeconfigs "$run/main.kubeconfig" "$run/configs" "$contexts" "$files")
  export KUBECONFIG=$run/main.kubeconfig
  wd_start_driver || fail "no WebDriver"
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  wd_window_size 1600 1000 || true
  wait_s "the first context" "document.querySelector('[data-testid=context-row-fake]')"
  paths=$(printf '%s\n' "${configs[@]}" | jq -R . | jq -sc .)
  settings=$(wd_invoke settings_get | jq -c --argjson p "$paths" '.v | .customKubeconfigPaths = $p')
  [ "$(wd_invoke settings_set "{settings: $settings}")" = '{"ok":true,"v":null}' ] || fail "the settings did not take the kubeconfigs"
  shown_start=$(date +%s%N)
  wd_reload || fail "the page did not load again"
  # the fixture's context numbers: two digits, more when a file holds 100 contexts or more
  per_file=$(((contexts + files - 1) / files))
  width=$((${#per_file} > 2 ? ${#per_file} : 2))
  first_key="ctx-001-$(printf '%0*d' "$width" 1)|native|${configs[0]}"
  wait_s "all contexts discovered" "Number(document.querySelector('[data-testid=context-count]')?.textContent) >= $((contexts + 1))"
  shown_ms=$((($(date +%s%N) - shown_start) / 1000000))
  ui_memory=$(ui_memory_mb "$(wd_app_pid)")
  wait_s "the namespaces listed" "document.querySelector('[data-testid^=namespace-row-]')"
  sleep 2
  web_start=$(web_pss_mb)

  ns_keys=$(keystrokes '[data-testid=namespace-filter]' s | stats)
  ctx_keys=$(keystrokes '[data-testid=context-filter]' 1 | stats)
  web_after=$(web_pss_mb)

  # Switches alternate between the first context of the first file and that of the last.
  last_key="ctx-$(printf '%03d' "${#configs[@]}")-$(printf '%0*d' "$width" 1)|native|${configs[-1]}"
  last_end=bottom
  if [ "${#configs[@]}" -le 1 ]; then  # one file: its second context, near the top of the list
    last_key="ctx-001-$(printf '%0*d' "$width" 2)|native|${configs[0]}"
    last_end=top
  fi
  switch_times=()
  for i in $(seq "$rounds"); do
    switch_times+=("$(switch_to "$last_key" "$last_end")")
    switch_times+=("$(switch_to "$first_key" top)")
  done
  switch=$(printf '%s\n' "${switch_times[@]}" | stats)
  namespace_call=$(wd_execute async "const done = arguments[arguments.length - 1];
    (async () => { const times = [];
      for (let i = 0; i < 7; i++) {
        const t0 = performance.now();
        await window.__QUELMAR_IPC__.invoke('kubernetes_wrapper_get_namespace_names', {});
        times.push(performance.now() - t0);
      }
      done(times.join(' '));
    })().catch(() => done(null));" | jq -r '. // empty' | tr ' ' '\n' | stats)

  # The matrix of the service account default/deployer.
  wait_s "the workbench's tab strip" "document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
  wd_click '[aria-label=select-terminal]' || fail "no panel menu"
  wait_s "the panel menu" "document.querySelector('[data-testid=panel-rbac-viewer]')"
  wd_click '[data-testid=panel-rbac-viewer]' || fail "no RBAC panel"
  wait_s "the RBAC navigation" "document.querySelector('[data-testid=rbac-nav-subject-access]')"
  wd_click '[data-testid=rbac-nav-subject-access]'
  wait_s "the subject kinds" "document.querySelector('[aria-label=\"Select ServiceAccount\"]')"
  wd_click '[aria-label="Select ServiceAccount"]'
  wait_s "the service accounts" "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].some((o) => o.textContent === 'default/deployer')"
  wd_type '[aria-label="Search ServiceAccount"]' 'deployer'
  wait_s "one matching account" "document.querySelectorAll('[data-testid=rbac-subject-option]').length === 1"
  # Frames from the Enter that picks the account until the matrix says it is done.
  wd_execute sync "window.__frames = []; window.__matrixStart = null; window.__matrixDone = null;
    let last = performance.now();
    const tick = (t) => {
      if (window.__matrixStart === null && document.querySelector('[data-testid=matrix-row]')) window.__matrixStart = t;
      window.__frames.push([t, t - last]); last = t;
      if ((document.querySelector('[data-testid=matrix-status]')?.textContent ?? '').startsWith('Checked ')) { window.__matrixDone = t; return; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick); return true" >/dev/null
  wd_type '[aria-label="Search ServiceAccount"]' $'\ue007'
  poll "window.__matrixDone" >/dev/null
  matrix=$(wd_execute sync "const start = window.__matrixStart, frames = window.__frames.filter(([t]) => t > start);
    const slow = frames.filter(([, d], i) => d > 50 && i > 0);
    const cells = document.querySelectorAll('[data-testid=matrix-cell]').length;
    const checked = (document.querySelector('[data-testid=matrix-status]')?.textContent ?? '').match(/Checked ([0-9,]+)/)?.[1] ?? '?';
    return slow.length + ' over 50 ms = ' + (slow.reduce((a, [, d]) => a + d, 0) / 1000).toFixed(1) + ' s of ' +
      ((window.__matrixDone - start) / 1000).toFixed(1) + ' s; longest ' + Math.round(Math.max(0, ...frames.map(([, d]) => d))) +
      ' ms (first render ' + Math.round(frames.length ? frames[0][1] : 0) + ' ms); ' + checked + ' cells checked, ' + cells + ' drawn (on screen)'" | jq -r .)
  wd_screenshot "$out_dir/scale-$namespaces-$contexts.png"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$ns_keys" "$ctx_keys" "$web_start" "$web_after" "$switch" "$matrix" "$namespace_call" "$shown_ms" "$ui_memory" >>"$results"
  wd_cleanup
  unset KUBECONFIG
done

# Alternating switches between a small and a large cluster, in one session.
if [ -n "$pair" ]; then
  IFS=: read -r small large <<<"$pair"
  echo "== alternating switches, $small and $large ns" >&2
  run=$work/pair
  mkdir -p "$run"
  wd_isolated_home "$run/home"
  for n in "$small" "$large"; do
    "$here/scale_fixture.sh" cluster "$here/../tests/fake_apiserver/fixture" "$run/fixture-$n" "$n" 0
    wd_start_fake "$fake" "$run/cluster-$n.kubeconfig" --fixture "$run/fixture-$n" || fail "no fake API server"
  done
  export KUBECONFIG=$run/cluster-$small.kubeconfig
  wd_start_driver || fail "no WebDriver"
  wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
  wd_wait_for_app_page || fail "the page did not load"
  wd_window_size 1600 1000 || true
  wait_s "the first context" "document.querySelector('[data-testid=context-row-fake]')"
  settings=$(wd_invoke settings_get | jq -c --arg p "$run/cluster-$large.kubeconfig" '.v | .customKubeconfigPaths = [$p]')
  [ "$(wd_invoke settings_set "{settings: $settings}")" = '{"ok":true,"v":null}' ] || fail "the settings did not take the kubeconfig"
  wd_reload || fail "the page did not load again"
  small_key="fake|native|$run/cluster-$small.kubeconfig"
  large_key="fake|native|$run/cluster-$large.kubeconfig"
  wait_s "both clusters' contexts" "document.querySelector('[data-context-key=\"$large_key\"]')"
  wait_s "the namespaces listed" "document.querySelector('[data-testid^=namespace-row-]')"
  : >"$run/small"
  : >"$run/large"
  for _ in $(seq "$rounds"); do  # the page starts on the small cluster's context
    switch_to "$large_key" top >>"$run/large"
    switch_to "$small_key" top >>"$run/small"
  done
  pair_small=$(stats <"$run/small")
  pair_large=$(stats <"$run/large")
  pair_ratio=$(ratio_line "large / small" "$run/large" "$run/small")
  wd_cleanup
  unset KUBECONFIG
fi

echo "Figures in ms unless named: median (lowest-highest) of $rounds keys, $((rounds * 2)) switches"
awk -F '\t' '
  # "median (lowest-highest)" against the first size'"'"'s: "R.RRx [lowest ratio, highest ratio]"
  function ratio(now, base,   a, b) {
    if (split(now, a, /[ ()-]+/) < 3 || split(base, b, /[ ()-]+/) < 3 || b[1] == 0 || b[2] == 0 || b[3] == 0) return "-"
    return sprintf("%.2fx [%.2f, %.2f]", a[1] / b[1], a[2] / b[2], a[3] / b[3])
  }
  NR == 1 { base_ns = $2; base_ctx = $3; base_switch = $6 }
  {
    printf "%s\n  contexts shown: %s ms from the page load to the whole list counted; UI process %s\n  filter keystroke: namespaces %s, contexts %s\n  web process PSS: %s MB after start, %s MB after the filter passes\n  context switch, click to namespace rows: %s (namespace list command alone: %s)\n  matrix frames: %s\n", $1, $9, $10, $2, $3, $4, $5, $6, $8, $7
    if (NR > 1) printf "  against the first size: switch %s, namespace keystroke %s, context keystroke %s\n", ratio($6, base_switch), ratio($2, base_ns), ratio($3, base_ctx)
  }' "$results"
if [ -n "$pair" ]; then
  printf 'alternating switches, click to namespace rows, %s rounds\n  into %s ns: %s; into %s ns: %s\n  %s\n' \
    "$rounds" "$small" "$pair_small" "$large" "$pair_large" "$pair_ratio"
fi
