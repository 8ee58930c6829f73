#!/usr/bin/env bash
# The program WebKitWebDriver starts in place of the application (webdriver.sh names it): runs
# the application (the first argument, with the rest as its own) and records how it ended in
# the file $QUELMAR_WD_EXITS: "start PID" when it starts, "exit PID STATUS" when it has ended
# (STATUS 128+N for signal N). Signals sent to this script are passed on to the application.
exits=${QUELMAR_WD_EXITS:?the harness sets QUELMAR_WD_EXITS}
"$@" &
child=$!
echo "start $child" >>"$exits"
for signal in TERM INT HUP QUIT; do
  # shellcheck disable=SC2064
  trap "kill -$signal $child 2>/dev/null" "$signal"
done
while :; do
  wait "$child"
  status=$?
  # A trapped signal ends the wait early, with the application still running.
  kill -0 "$child" 2>/dev/null || break
done
echo "exit $child $status" >>"$exits"
exit "$status"
