# The fake API server's default fixture plus chatty containers, for scripts that follow logs.
# Source it from bash; it sets no shell options of its own. Needs jq.
#
#   chatty_fixture SRC DIR POD:LINES:PER_CHUNK:INTERVAL_MS ...
#       copies the fixture folder SRC to DIR and adds, in namespace "default", one running
#       pod per argument with one container "chatty" whose followed log writes LINES
#       numbered lines, PER_CHUNK at a time every INTERVAL_MS, then ends.

chatty_fixture() {
  local src=$1 dir=$2
  shift 2
  cp -r "$src" "$dir"
  local pods='[]' logs='[]' spec name lines per interval
  for spec in "$@"; do
    IFS=: read -r name lines per interval <<<"$spec"
    pods=$(jq -c --arg name "$name" '. + [{apiVersion: "v1", kind: "Pod",
      metadata: {name: $name, namespace: "default"},
      spec: {nodeName: "node-1", containers: [{name: "chatty", image: "busybox"}]},
      status: {phase: "Running", containerStatuses: [{name: "chatty", restartCount: 0, state: {running: {}}}]}}]' <<<"$pods")
    logs=$(jq -c --arg name "$name" --argjson lines "$lines" --argjson per "$per" --argjson interval "$interval" \
      '. + [{namespace: "default", pod: $name, container: "chatty", lines: $lines, linesPerChunk: $per,
             intervalMs: $interval}]' <<<"$logs")
  done
  jq -n --argjson items "$pods" '{kind: "List", items: $items}' >"$dir/chatty-pods.json"
  jq -n --argjson logs "$logs" '{kind: "FixtureChattyLogs", logs: $logs}' >"$dir/chatty-logs.json"
}
