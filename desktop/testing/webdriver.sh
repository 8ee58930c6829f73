# WebDriver harness for scripts that drive the real quelmar-ide: an isolated home, the
# WebKitWebDriver process, one session on the app's automation mode, scripts in the page,
# the page bridge, navigation and screenshots, over raw WebDriver HTTP with curl and jq.
# Source it from bash; it sets no shell options of its own. Needs an X display and a session
# bus (xvfb-run -a dbus-run-session --).
#
# Every application the driver starts runs under app_exit_recorder.sh, and the harness checks
# how each one ended: when a session ends, and at the latest in wd_cleanup, every run must
# have exited with status 0 and no signal, or the test fails.
#
#   wd_begin                   the test's preamble: sets `work`, a scratch folder, and the EXIT
#                              trap that runs the script's own `test_cleanup` (when it defines
#                              one), wd_cleanup, stops the test's background jobs and removes
#                              `work`; the test fails when the application ended badly
#   wd_isolated_home DIR       HOME, XDG dirs and QUELMAR_AUTOMATION=1 under DIR
#   wd_start_driver            starts WebKitWebDriver on a free port; sets WD_BASE
#   wd_new_session BIN [ARG..] starts BIN through the driver; sets WD_SESSION (0 when made)
#   wd_end_session             ends the session (the app quits with it) and checks the exit
#   wd_quit_app                quits through app_request_quit and checks the exit
#   wd_app_exits_ok [SECONDS]  waits (default 60 s) until every app started has ended; 1 and a
#                              FAIL line unless each exited with status 0
#   wd_app_pid                 the process id of the application started last
#   wd_execute sync|async JS   the script's value as compact JSON with sorted keys
#   wd_invoke CMD [ARGS_JS]    {"ok":true,"v":...} or {"ok":false,"e":...} from the page's bridge
#   wd_wait_for_app_page       waits until our own page has loaded and has its bridge
#   wd_reload                  loads the page again and waits as wd_wait_for_app_page for the new one
#   wait_for WHAT JS [TRIES]   waits (TRIES x 0.1 s, default 300) until JS is true, then prints
#                              "ok: WHAT"; fails otherwise with the script's `page_summary`
#                              (when it defines one) or the alert banner and window.__T
#   wd_click CSS               a real click through the driver on the first element found, once
#                              it is there, enabled, drawn, still and not covered (up to 30 s);
#                              1 and why not on stderr otherwise
#   wd_type CSS TEXT           real key input of TEXT into the first element found, once it is
#                              ready as for wd_click
#   wd_element_state CSS       "ready", or what the first element found lacks for a click
#   wd_start_fake BIN KCFG [ARG..]  the standalone fake API server, writing its kubeconfig to
#                              KCFG (its URL to KCFG.url, its errors to KCFG.log); waits for it;
#                              wd_cleanup stops it
#   wait_for_url FILE          the first line of FILE once it is written (about 10 s)
#   wd_free_port               a free loopback port
#   wd_window_size W H         resizes the window (a panel's narrow layout starts at some widths)
#   wd_url / wd_navigate URL / wd_screenshot FILE
#   wd_cleanup                 stops the fakes, ends the session, checks every exit, stops the
#                              driver; 1 when an application ended badly
#   fail MESSAGE / check WHAT EXPECTED ACTUAL   the test's own report lines ("FAIL: ...", "ok: ...")

WD_HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then fail "$1: expected $2, got $3"; fi
  echo "ok: $1"
}

WD_BASE=""
WD_SESSION=""
WD_FAKE_PIDS=()
WD_DRIVER_PID=""
WD_WORK=""
# One line per application the driver started: "start PID", then "exit PID STATUS".
WD_EXITS=""
# Upper bound for one WebDriver call, in seconds.
WD_CALL_TIMEOUT=${WD_CALL_TIMEOUT:-120}
# Upper bound for an element to become ready for a click or key input, in seconds.
WD_READY_SECONDS=${WD_READY_SECONDS:-30}

wd_isolated_home() {
  local dir=$1
  export HOME=$dir/home XDG_DATA_HOME=$dir/home/.local/share XDG_CONFIG_HOME=$dir/home/.config
  export XDG_RUNTIME_DIR=$dir/run QUELMAR_AUTOMATION=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

wait_for_url() {
  for _ in $(seq 100); do [ -s "$1" ] && head -n 1 "$1" && return 0; sleep 0.1; done
  return 1
}

wd_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wd_start_driver() {
  WD_WORK=$(mktemp -d)
  local port
  port=$(wd_free_port)
  WD_BASE=http://127.0.0.1:$port
  WD_EXITS=$WD_WORK/app-exits
  : >"$WD_EXITS"
  QUELMAR_WD_EXITS=$WD_EXITS WebKitWebDriver --port="$port" >"$WD_WORK/driver.log" 2>&1 &
  WD_DRIVER_PID=$!
  for _ in $(seq 100); do curl -s "$WD_BASE/status" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "WebKitWebDriver did not answer: $(cat "$WD_WORK/driver.log")" >&2
  return 1
}

wd_driver_log() { cat "$WD_WORK/driver.log" 2>/dev/null; }

wd_new_session() {
  local binary=$1
  shift
  local caps
  caps=$(jq -n --arg recorder "$WD_HARNESS_DIR/app_exit_recorder.sh" --arg bin "$binary" --args \
    '{capabilities: {alwaysMatch: {browserName: "quelmar-ide",
      "webkitgtk:browserOptions": {binary: $recorder, args: ([$bin] + $ARGS.positional)}}}}' "$@")
  WD_SESSION=$(curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session" -H 'Content-Type: application/json' -d "$caps" |
    jq -r '.value.sessionId')
  if [ -z "$WD_SESSION" ] || [ "$WD_SESSION" = null ]; then
    WD_SESSION=""
    return 1
  fi
}

wd_app_pid() { awk '$1 == "start" { pid = $2 } END { print pid }' "$WD_EXITS"; }

wd_app_exits_ok() {
  local limit=${1:-60} started ended bad
  for _ in $(seq $((limit * 10))); do
    started=$(grep -c '^start ' "$WD_EXITS" || true)
    ended=$(grep -c '^exit ' "$WD_EXITS" || true)
    [ "$ended" -ge "$started" ] && break
    sleep 0.1
  done
  if [ "$ended" -lt "$started" ]; then
    echo "FAIL: the application did not exit within ${limit} s of its end" >&2
    return 1
  fi
  bad=$(awk '$1 == "exit" && $3 != 0 { s = $3 > 128 ? "signal " $3 - 128 : "status " $3; print "process " $2 " ended with " s }' "$WD_EXITS")
  if [ -n "$bad" ]; then
    echo "FAIL: $bad" >&2
    return 1
  fi
  [ "$ended" -eq 0 ] || echo "ok: the application exited with status 0 ($ended run(s))"
}

wd_end_session() {
  [ -n "$WD_SESSION" ] && curl -s -m "$WD_CALL_TIMEOUT" -X DELETE "$WD_BASE/session/$WD_SESSION" >/dev/null 2>&1
  WD_SESSION=""
  wd_app_exits_ok || exit 1
}

wd_quit_app() {
  # The app may be gone before the page's answer comes back.
  wd_execute async "const done = arguments[arguments.length - 1];
    window.__QUELMAR_IPC__.invoke('app_request_quit', {}); setTimeout(() => done(true), 100);" >/dev/null 2>&1 || true
  wd_app_exits_ok || exit 1
  curl -s -m 10 -X DELETE "$WD_BASE/session/$WD_SESSION" >/dev/null 2>&1 || true
  WD_SESSION=""
}

wd_execute() {
  local kind=$1
  jq -n --arg s "$2" '{script: $s, args: []}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/execute/$kind" \
      -H 'Content-Type: application/json' -d @- |
    jq -cS '.value'
}

wd_invoke() {
  wd_execute async "const done = arguments[arguments.length - 1];
    window.__QUELMAR_IPC__.invoke('$1', ${2:-{\}}).then((v) => done({ok: true, v}), (e) => done({ok: false, e}));"
}

wd_element() {
  jq -n --arg s "$1" '{using: "css selector", value: $s}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element" -H 'Content-Type: application/json' \
      -d @- | jq -r '.value | to_entries[0].value // empty'
}

# "ready" when the first element for CSS is there, enabled, drawn and still: its box is the same
# over two frames (a smooth scroll or an opening animation moves it); else what it lacks.
wd_element_state() {
  wd_execute async "const done = arguments[arguments.length - 1];
    const el = document.querySelector($(jq -rn --arg s "$1" '$s | tojson'));
    if (!el) return done('absent');
    if (el.disabled) return done('disabled');
    const box = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
    const before = box();
    let answered = false;
    const answer = () => {
      if (answered) return;
      answered = true;
      if (!el.isConnected) return done('detached');
      if (el.getClientRects().length === 0) return done('not drawn');
      done(box() === before ? 'ready' : 'moving');
    };
    requestAnimationFrame(() => requestAnimationFrame(answer));
    setTimeout(answer, 1000);" | jq -r '. // empty'
}

# wd_act CSS ACTION BODY: posts BODY to the element's ACTION (click, value) once it is ready, and
# again while the driver refuses the element as gone, covered or not interactable (it refuses
# before it sends any input); up to WD_READY_SECONDS. 1 and the last refusal on stderr otherwise.
wd_act() {
  local css=$1 action=$2 body=$3 deadline=$((SECONDS + WD_READY_SECONDS)) state id answer
  while :; do
    state=$(wd_element_state "$css")
    if [ "$state" = ready ]; then
      id=$(wd_element "$css")
      if [ -n "$id" ]; then
        answer=$(curl -s -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/element/$id/$action" \
          -H 'Content-Type: application/json' -d "$body") && [ -n "$answer" ] || {
          echo "$action on $1: no answer from WebDriver" >&2
          return 1
        }
        state=$(jq -r '.value.error? // empty' <<<"$answer" 2>/dev/null || echo "$answer")
        [ -z "$state" ] && return 0
        case $state in
          "element not interactable" | "element click intercepted" | "stale element reference" | "no such element") ;;
          *)
            echo "$action on $1: $answer" >&2
            return 1
            ;;
        esac
      fi
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$action on $1: ${state:-no answer} after ${WD_READY_SECONDS} s" >&2
      return 1
    fi
    sleep 0.1
  done
}

wd_click() { wd_act "$1" click '{}'; }

wd_type() { wd_act "$1" value "$(jq -cn --arg t "$2" '{text: $t}')"; }

wd_start_fake() {
  local bin=$1 kubeconfig=$2
  shift 2
  "$bin" --port 0 --kubeconfig "$kubeconfig" "$@" >"$kubeconfig.url" 2>"$kubeconfig.log" &
  WD_FAKE_PIDS+=($!)
  for _ in $(seq 200); do [ -s "$kubeconfig" ] && return 0; sleep 0.05; done
  echo "the fake API server did not start: $(cat "$kubeconfig.log")" >&2
  return 1
}

wd_window_size() {
  jq -n --argjson w "$1" --argjson h "$2" '{width: $w, height: $h}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/window/rect" \
      -H 'Content-Type: application/json' -d @- >/dev/null
}

wd_url() { curl -s -m "$WD_CALL_TIMEOUT" "$WD_BASE/session/$WD_SESSION/url" | jq -r '.value'; }

wd_navigate() {
  jq -n --arg u "$1" '{url: $u}' |
    curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/url" -H 'Content-Type: application/json' \
      -d @- >/dev/null
}

# Our own page, loaded and with its bridge; waits up to about ten seconds.
wd_wait_for_app_page() {
  for _ in $(seq 100); do
    [ "$(wd_execute sync "return document.readyState === 'complete' && !!window.__QUELMAR_IPC__ && !window.__wdPageBeforeReload")" = true ] &&
      [[ "$(wd_url)" == quelmar://localhost/* ]] && return 0
    sleep 0.1
  done
  return 1
}

# Loads the page again; returns once the new page (never the old one) is ours and has its bridge.
wd_reload() {
  wd_execute sync "window.__wdPageBeforeReload = true; return true" >/dev/null || return 1
  curl -sf -m "$WD_CALL_TIMEOUT" -X POST "$WD_BASE/session/$WD_SESSION/refresh" -H 'Content-Type: application/json' \
    -d '{}' >/dev/null || return 1
  wd_wait_for_app_page
}

# The view's contents as PNG; the whole screen when the driver gives none. Without composited
# layers (software GL, as under Xvfb) the driver's snapshot of a page that is not repainting
# may never answer, so it gets WD_SCREENSHOT_TIMEOUT seconds (default 5) before the X server's
# own picture is taken.
wd_screenshot() {
  curl -sf -m "${WD_SCREENSHOT_TIMEOUT:-5}" "$WD_BASE/session/$WD_SESSION/screenshot" | jq -r '.value' | base64 -d >"$1" ||
    true
  [ -s "$1" ] || import -window root "$1"
}

wait_for() {
  for _ in $(seq "${3:-300}"); do
    [ "$(wd_execute sync "try { return !!($2); } catch (e) { return false; }")" = true ] && { echo "ok: $1"; return 0; }
    sleep 0.1
  done
  fail "$1: timed out; page: $(wd_page_summary)"
}

wd_page_summary() {
  if declare -F page_summary >/dev/null; then
    page_summary
    return
  fi
  wd_execute sync "return 'alert: ' + (document.querySelector('[data-testid=alert-banner]')?.textContent ?? 'none') +
    ' / ' + JSON.stringify(window.__T ?? null).slice(0, 2000)"
}

wd_cleanup() {
  local pid ok=0
  for pid in "${WD_FAKE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  WD_FAKE_PIDS=()
  if [ -n "$WD_SESSION" ]; then curl -s -m 10 -X DELETE "$WD_BASE/session/$WD_SESSION" >/dev/null 2>&1 || true; fi
  WD_SESSION=""
  if [ -n "$WD_EXITS" ] && [ -f "$WD_EXITS" ]; then wd_app_exits_ok || ok=1; fi
  WD_EXITS=""
  if [ -n "$WD_DRIVER_PID" ]; then kill "$WD_DRIVER_PID" 2>/dev/null || true; wait "$WD_DRIVER_PID" 2>/dev/null || true; fi
  WD_DRIVER_PID=""
  if [ -n "$WD_WORK" ]; then rm -rf "$WD_WORK"; fi
  WD_WORK=""
  return "$ok"
}

wd_begin() {
  work=$(mktemp -d)
  trap wd_end EXIT
}

wd_end() {
  local rc=$?
  if declare -F test_cleanup >/dev/null; then test_cleanup || true; fi
  wd_cleanup || rc=1
  local jobs
  jobs=$(jobs -p)
  [ -z "$jobs" ] || kill $jobs 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
