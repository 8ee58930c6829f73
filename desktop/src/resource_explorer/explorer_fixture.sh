#!/usr/bin/env bash
# Writes a fixture cluster for the explorer panel's window test and benchmark into DIR: the
# standard fixture plus a namespace "bulk" holding PODS pods (default 1,200; bulk-0000 to
# bulk-9999, then bulk-10000 and on; even ones app=web
# and owned by the ReplicaSet bulk-web, odd ones app=db), two events and a log of bulk-0000,
# a Secret bulk-credentials, a pod chatty-bulk whose followed log writes 400 numbered lines,
# 20 every 100 ms, then ends, and a pod long-lines whose log holds three lines of 1.5 MiB.
#   explorer_fixture.sh <standard fixture dir> <DIR>
set -euo pipefail
src=$1
dir=$2
pods=${PODS:-1200}
rm -rf "$dir"
cp -r "$src" "$dir"
rs_uid=62756c6b-2d77-4562-8000-000000000001
jq '.items += [{apiVersion: "v1", kind: "Namespace", metadata: {name: "bulk", creationTimestamp: "2026-02-01T00:00:00Z"}, status: {phase: "Active"}}]' \
  "$src/namespaces.json" > "$dir/namespaces.json"
# Pod numbers below 10,000 take four digits, the others as many as they have, so that every
# pod has a name of its own.
jq --argjson n "$pods" --arg rs "$rs_uid" '.items += [range(0; $n) as $i |
  ($i | tostring | if length < 4 then ("0000" + .)[-4:] else . end) as $id |
  {apiVersion: "v1", kind: "Pod",
   metadata: ({name: "bulk-\($id)", namespace: "bulk", uid: "62756c6b-0000-4000-8000-\(("000000000000" + ($i | tostring))[-12:])",
               creationTimestamp: "2026-03-01T08:00:00Z", labels: {app: (if $i % 2 == 0 then "web" else "db" end)}}
              + (if $i % 2 == 0 then {ownerReferences: [{apiVersion: "apps/v1", kind: "ReplicaSet", name: "bulk-web", uid: $rs, controller: true}]} else {} end)),
   spec: {nodeName: "node-\($i % 3 + 1)", containers: [{name: "app", image: "nginx:1.27"}]},
   status: {phase: (if $i % 97 == 5 then "Pending" else "Running" end), podIP: "10.245.\($i / 250 | floor).\($i % 250)",
            containerStatuses: [{name: "app", ready: ($i % 97 != 5), restartCount: ($i % 13), image: "nginx:1.27",
                                 state: (if $i % 97 == 5 then {waiting: {reason: "ContainerCreating"}} else {running: {startedAt: "2026-03-01T08:00:05Z"}} end)}]}}]' \
  "$src/pods.json" > "$dir/pods.json"
jq --arg rs "$rs_uid" '.items += [{apiVersion: "apps/v1", kind: "ReplicaSet",
   metadata: {name: "bulk-web", namespace: "bulk", uid: $rs, creationTimestamp: "2026-03-01T07:59:00Z", labels: {app: "web"}},
   spec: {replicas: 600, selector: {matchLabels: {app: "web"}}, template: {spec: {containers: [{name: "app", image: "nginx:1.27"}]}}},
   status: {replicas: 600, readyReplicas: 590}}]' "$src/workloads.json" > "$dir/workloads.json"
jq '.items += [
  {apiVersion: "v1", kind: "Event", metadata: {name: "bulk-0000.1", namespace: "bulk", creationTimestamp: "2026-03-01T08:00:01Z"},
   involvedObject: {apiVersion: "v1", kind: "Pod", name: "bulk-0000", namespace: "bulk", uid: "62756c6b-0000-4000-8000-000000000000"},
   type: "Normal", reason: "Scheduled", message: "Successfully assigned bulk/bulk-0000 to node-1", count: 1,
   lastTimestamp: "2026-03-01T08:00:01Z", source: {component: "default-scheduler"}},
  {apiVersion: "v1", kind: "Event", metadata: {name: "bulk-0000.2", namespace: "bulk", creationTimestamp: "2026-03-01T08:00:04Z"},
   involvedObject: {apiVersion: "v1", kind: "Pod", name: "bulk-0000", namespace: "bulk", uid: "62756c6b-0000-4000-8000-000000000000"},
   type: "Warning", reason: "BackOff", message: "Back-off pulling image", count: 4,
   lastTimestamp: "2026-03-01T08:00:09Z", source: {component: "kubelet"}}]' "$src/events.json" > "$dir/events.json"
jq '.items += [{apiVersion: "v1", kind: "Secret", type: "Opaque",
   metadata: {name: "bulk-credentials", namespace: "bulk", creationTimestamp: "2026-03-01T07:58:00Z"},
   data: {username: ("bulk-user" | @base64), password: ("s3cret-bulk-password" | @base64)}}]' "$src/secrets.json" > "$dir/secrets.json"
mkdir -p "$dir/logs/bulk/bulk-0000"
for i in $(seq 1 40); do
  printf '2026-03-01T08:00:%02d.%06dZ \033[32mGET\033[0m /item/%d 200\n' $((i % 60)) $((i * 1000)) "$i"
done > "$dir/logs/bulk/bulk-0000/app.log"
jq -n '{kind: "List", items: [{apiVersion: "v1", kind: "Pod",
   metadata: {name: "chatty-bulk", namespace: "bulk", creationTimestamp: "2026-03-01T08:00:00Z"},
   spec: {nodeName: "node-1", containers: [{name: "chatty", image: "busybox"}]},
   status: {phase: "Running", containerStatuses: [{name: "chatty", ready: true, restartCount: 0, state: {running: {}}}]}}]}' \
  > "$dir/chatty-bulk-pods.json"
jq -n '{kind: "FixtureChattyLogs", logs: [{namespace: "bulk", pod: "chatty-bulk", container: "chatty", lines: 400,
   linesPerChunk: 20, intervalMs: 100}]}' > "$dir/chatty-bulk-logs.json"
# A pod long-lines whose followed log writes three lines of 1.5 MiB, one every 300 ms.
jq -n '{kind: "List", items: [{apiVersion: "v1", kind: "Pod",
   metadata: {name: "long-lines", namespace: "bulk", creationTimestamp: "2026-03-01T08:00:00Z"},
   spec: {nodeName: "node-1", containers: [{name: "chatty", image: "busybox"}]},
   status: {phase: "Running", containerStatuses: [{name: "chatty", ready: true, restartCount: 0, state: {running: {}}}]}}]}' \
  > "$dir/long-lines-pods.json"
jq -n '{kind: "FixtureChattyLogs", logs: [{namespace: "bulk", pod: "long-lines", container: "chatty", lines: 3,
   linesPerChunk: 1, intervalMs: 300, lineBytes: 1572864}]}' > "$dir/long-lines-logs.json"
