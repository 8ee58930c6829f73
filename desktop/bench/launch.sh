#!/usr/bin/env bash
# Warm launch: the time from starting quelmar-ide to its first screen (the splash at least)
# being drawn in its window, beside the time from starting a bare GTK 3 + WebKitGTK 4.1 window
# to its empty page having loaded, in the same X server and session bus, against the fake
# cluster. launch_timer starts each program and watches it: the app's window counts as shown
# once its middle shows the page's drawn text on the page's background, not when the window is
# merely mapped.
# Each program keeps one home for all its rounds and is started before the timed rounds (the
# app's first start runs until it has marked the first-run documents as seen, so the timed
# starts are normal ones, and cold caches are out of the figures); the rounds alternate
# app, bare, app, bare, ... Prints each program's median with its range, the ratio of the
# medians with the range of the per-round ratios, and the app's start-up timeline (the median
# of each mark over the rounds, in ms from the start); asserts nothing.
# Two more bare windows run in each round, as this machine's floor for showing the splash: one
# opens the splash screen as a static page (the app's markup, style sheets and fonts, no
# script), the other a page where React draws the same splash screen as the app's entry does
# (both built here from the front end's probe/ folder); each is timed, like the app, until its
# window shows the splash's drawn text, and the app's time is set beside each.
#   xvfb-run -a dbus-run-session -- launch.sh <quelmar-ide> <fake-apiserver> <bare_webview> <launch_timer>
# QUELMAR_LAUNCH_ROUNDS (default 9) sets the number of timed rounds; QUELMAR_LAUNCH_SHOTS names a
# folder for an image of what the app's window showed when it counted as drawn, per round. QUELMAR_LAUNCH_OTHER names
# a second quelmar-ide: the rounds then alternate it with the first (A/B) instead of the bare
# window, and the ratio is the first's time over the other's.
set -euo pipefail
binary=$1
fake=$2
bare=$3
timer=$4
rounds=${QUELMAR_LAUNCH_ROUNDS:-9}
other=${QUELMAR_LAUNCH_OTHER:-}

testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../testing/webdriver.sh
source "$testing_dir/webdriver.sh"

work=$(mktemp -d)
trap 'wd_cleanup; rm -rf "$work"' EXIT
fail() {
  echo "launch.sh: $*" >&2
  exit 1
}
wd_start_fake "$fake" "$work/kubeconfig" || fail "no fake cluster"
if [ -z "$other" ]; then
  frontend=$(dirname "$testing_dir")/frontend
  # built into the app's build folder (bin/..), its Vite cache too: nothing lands in the checkout
  pages=$(cd "$(dirname "$binary")/.." && pwd)/bench-pages
  (cd "$frontend" && QUELMAR_BENCH_VITE_CACHE=$pages/vite-cache npx vite build -c vite.splashref.config.ts \
    --outDir "$pages/splash" --emptyOutDir --logLevel warn) || fail "could not build the splash reference pages"
fi
export KUBECONFIG=$work/kubeconfig
mkdir -p "$work/home-app" "$work/home-other" "$work/home-bare" "$work/home-splash"

in_home() {
  local home=$1
  shift
  exec env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "$@"
}

# timeline_of TIMER_OUT LOG: the marks of one start as "ms from the start|name" lines.
timeline_of() {
  local start
  start=$(awk '$1 == "start" { print $2 }' "$1")
  awk -v start="$start" '
    $1 == "timeline" { name = $3; for (i = 4; i <= NF; i++) name = name " " $i; printf "%.1f|%s\n", $2 - start, name }
    $1 == "mapped" { printf "%.1f|window viewable (X)\n", $2 }
    $1 == "reached" { printf "%.1f|reached (launch_timer)\n", $2 }' "$1" "$2"
}

# launch_app BINARY HOME: prints the milliseconds until the first screen is drawn; the
# timeline's marks, in ms from the start, go to $work/marks.
launch_app() {
  if ! (in_home "$2" env QUELMAR_AUTOMATION= QUELMAR_STARTUP_TIMELINE=1 \
    "$timer" --linger 2500 ${QUELMAR_LAUNCH_SHOTS:+--shot "$QUELMAR_LAUNCH_SHOTS/app-$(date +%s%N).ppm"} --drawn "Quelmar IDE" -- "$1") >"$work/app.out" 2>"$work/app.log"; then
    fail "the app's window was not drawn: $(tail -5 "$work/app.log")"
  fi
  timeline_of "$work/app.out" "$work/app.log" >"$work/marks"
  awk '$1 == "reached" { printf "%d\n", $2 }' "$work/app.out"
}

# launch_bare: prints the milliseconds until the empty page has loaded.
launch_bare() {
  if ! (in_home "$work/home-bare" env QUELMAR_STARTUP_TIMELINE=1 "$timer" --stdout loaded -- "$bare" about:blank) \
    >"$work/bare.out" 2>"$work/bare.log"; then
    fail "the bare window did not load its page: $(tail -5 "$work/bare.log")"
  fi
  timeline_of "$work/bare.out" "$work/bare.log" >"$work/bare-marks"
  awk '$1 == "reached" { printf "%d\n", $2 }' "$work/bare.out"
}

# launch_splash static|react: prints the milliseconds until the bare window shows the splash
# reference page's drawn text.
launch_splash() {
  if ! (in_home "$work/home-splash" "$timer" --drawn "bare webview" -- "$bare" --file-access --no-compositing \
    "file://$pages/splash/splash-$1.html") >"$work/splash.out" 2>"$work/splash.log"; then
    fail "the bare window did not draw the $1 splash: $(tail -5 "$work/splash.log")"
  fi
  awk '$1 == "reached" { printf "%d\n", $2 }' "$work/splash.out"
}

# warm_up BINARY HOME: a first start that runs until it has marked the first-run documents as
# seen, so that the timed starts are normal ones (one terminal, no documents).
warm_up() {
  (in_home "$2" env QUELMAR_AUTOMATION= "$1") >"$work/warm.log" 2>&1 &
  local pid=$! seen=0
  for _ in $(seq 300); do
    if grep -rqs '"hasSeenKnownIssues": *true' "$2/.local/share"; then seen=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$seen" = 1 ] || fail "the first start did not mark the first-run documents as seen: $(tail -5 "$work/warm.log")"
}

second() {
  if [ -n "$other" ]; then
    launch_app "$other" "$work/home-other"
    cp "$work/marks" "$work/bare-marks"
  else
    launch_bare
  fi
}

warm_up "$binary" "$work/home-app"
launch_app "$binary" "$work/home-app" >/dev/null
if [ -n "$other" ]; then warm_up "$other" "$work/home-other"; fi
second >/dev/null
if [ -z "$other" ]; then
  launch_splash static >/dev/null
  launch_splash react >/dev/null
fi
: >"$work/timeline"
: >"$work/bare-timeline"
for i in $(seq "$rounds"); do
  a=$(launch_app "$binary" "$work/home-app")
  cat "$work/marks" >>"$work/timeline"
  b=$(second)
  cat "$work/bare-marks" >>"$work/bare-timeline"
  if [ -z "$other" ]; then
    s=$(launch_splash static)
    r=$(launch_splash react)
    echo "round $i: app $a ms, bare $b ms, static splash $s ms, React splash $r ms" >&2
    echo "$a $s $r" >>"$work/splash-rounds"
  else
    echo "round $i: app $a ms, other $other $b ms" >&2
  fi
  echo "$a $b" >>"$work/rounds"
done

label=bare
[ -n "$other" ] && label=other
awk -v label="$label" '
  function sort(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
  function median(arr, n) { return (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2 }
  { n++; app[n] = $1; bare[n] = $2; ratio[n] = $1 / $2 }
  END {
    sort(app, n); sort(bare, n); sort(ratio, n)
    printf "warm launch, %d alternating rounds\n", n
    printf "app to first screen drawn   median %d ms (%d-%d)\n", median(app, n), app[1], app[n]
    if (label == "bare") printf "bare to page loaded         median %d ms (%d-%d)\n", median(bare, n), bare[1], bare[n]
    else printf "other app to first screen   median %d ms (%d-%d)\n", median(bare, n), bare[1], bare[n]
    printf "launch ratio: %.2fx (rounds %.2f-%.2f)\n", median(app, n) / median(bare, n), ratio[1], ratio[n]
  }' "$work/rounds"

if [ -z "$other" ]; then
  awk '
    function sort(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
    function median(arr, n) { return (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2 }
    { n++; app[n] = $1; st[n] = $2; re[n] = $3; rs[n] = $1 / $2; rr[n] = $1 / $3 }
    END {
      sort(app, n); sort(st, n); sort(re, n); sort(rs, n); sort(rr, n)
      printf "static splash page drawn    median %d ms (%d-%d)\n", median(st, n), st[1], st[n]
      printf "React splash page drawn     median %d ms (%d-%d)\n", median(re, n), re[1], re[n]
      printf "against the static splash: %.2fx (rounds %.2f-%.2f)\n", median(app, n) / median(st, n), rs[1], rs[n]
      printf "against the React splash: %.2fx (rounds %.2f-%.2f)\n", median(app, n) / median(re, n), rr[1], rr[n]
    }' "$work/splash-rounds"
fi

# The timelines: each mark's median over the rounds, in the order of those medians.
print_timeline() {
  awk -F'|' '
    function sort(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
    { if (!($2 in count)) order[++names] = $2; count[$2]++; v[$2, count[$2]] = $1 }
    END {
      for (k = 1; k <= names; k++) {
        name = order[k]; c = count[name]
        for (i = 1; i <= c; i++) a[i] = v[name, i]
        sort(a, c)
        m = (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
        printf "%9.1f  %s\n", m, name
      }
    }' "$1" | sort -n
}
echo "app start-up timeline (median ms from the start over the rounds; reached = first screen drawn):"
print_timeline "$work/timeline"
if [ -z "$other" ]; then
  echo "bare window timeline (median ms from the start over the rounds; reached = page loaded):"
else
  echo "other app's timeline (median ms from the start over the rounds; reached = first screen drawn):"
fi
print_timeline "$work/bare-timeline"
