# The fake API server's default fixture plus chatty containers, for scripts that follow logs.
# Source it from bash; it sets no shell options of its own. Needs jq.
#
#   chatty_fixture SRC DIR POD:LINES:PER_CHUNK:INTERVAL_MS[:FIRST_CHUNK[:LINE_BYTES]] ...
#       copies the fixture folder SRC to DIR and adds, in namespace "default", one running
#       pod per argument with one container "chatty" whose followed log writes LINES
#       numbered lines (FIRST_CHUNK of them at once, when given), PER_CHUNK at a time every
#       INTERVAL_MS, each padded to LINE_BYTES when given, then ends.
#   chatty_pods DIR NAMESPACE SPEC ...
#       adds such pods to the fixture folder DIR, in NAMESPACE.

chatty_fixture() {
  local src=$1 dir=$2
  shift 2
  cp -r "$src" "$dir"
  chatty_pods "$dir" default "$@"
}

chatty_pods() {
  local dir=$1 ns=$2
  shift 2
  local pods='[]' logs='[]' spec name lines per interval first bytes
  for spec in "$@"; do
    IFS=: read -r name lines per interval first bytes <<<"$spec"
    pods=$(jq -c --arg name "$name" --arg ns "$ns" '. + [{apiVersion: "v1", kind: "Pod",
      metadata: {name: $name, namespace: $ns},
      spec: {nodeName: "node-1", containers: [{name: "chatty", image: "busybox"}]},
      status: {phase: "Running", containerStatuses: [{name: "chatty", ready: true, restartCount: 0, state: {running: {}}}]}}]' <<<"$pods")
    logs=$(jq -c --arg name "$name" --arg ns "$ns" --argjson lines "$lines" --argjson per "$per" --argjson interval "$interval" \
      --argjson first "${first:-0}" --argjson bytes "${bytes:-0}" \
      '. + [{namespace: $ns, pod: $name, container: "chatty", lines: $lines, linesPerChunk: $per,
             intervalMs: $interval, firstChunkLines: $first, lineBytes: $bytes}]' <<<"$logs")
  done
  jq -n --argjson items "$pods" '{kind: "List", items: $items}' >"$dir/chatty-$ns-pods.json"
  jq -n --argjson logs "$logs" '{kind: "FixtureChattyLogs", logs: $logs}' >"$dir/chatty-$ns-logs.json"
}
