#!/usr/bin/env bash
# Generates a cluster and kubeconfigs of a given size for the standalone fake API server, at
# run time (nothing of it is committed):
#   scale_fixture.sh cluster <standard fixture dir> <DIR> <NAMESPACES> <EXTRA RESOURCES>
#     DIR becomes the standard fixture plus namespaces scale-00001... up to NAMESPACES in all
#     and EXTRA RESOURCES more API kinds (group scale<k>.example.com, 20 kinds a group, half of
#     them namespaced), listed by discovery and served empty.
#   scale_fixture.sh kubeconfigs <kubeconfig of the fake> <DIR> <CONTEXTS> <FILES>
#     writes FILES kubeconfig files DIR/config-NNN.json holding CONTEXTS contexts in all
#     (ctx-NNN-MM, MM with more digits when a file holds 100 or more; each on the fake's cluster
#     with its first user, namespace default, the file's first context current; a file of more
#     than 1,000 contexts names no namespace, which keeps 100,000 under the reader's node limit),
#     compact JSON, owner-only, and prints their paths, one a line.
set -euo pipefail

case "${1:-}" in
  cluster)
    src=$2 dir=$3 namespaces=$4 extra=$5
    rm -rf "$dir"
    cp -r "$src" "$dir"
    jq --argjson n "$namespaces" '(.items | length) as $have | .items += [range(1; ($n - $have) + 1) as $i |
      {apiVersion: "v1", kind: "Namespace",
       metadata: {name: "scale-\(("0000" + ($i | tostring))[-5:])", creationTimestamp: "2026-02-01T00:00:00Z"},
       status: {phase: "Active"}}]' "$src/namespaces.json" >"$dir/namespaces.json"
    jq -n --argjson n "$extra" '{kind: "FixtureResourceTypes", resources: [range(0; $n) as $i |
      ($i / 20 | floor) as $g | "widget\($i)" as $s |
      {group: "scale\($g).example.com", plural: "\($s)s", singular: $s, kind: "Widget\($i)",
       namespaced: ($i % 2 == 0)}]}' >"$dir/scale-resources.json"
    ;;
  kubeconfigs)
    raw=$2 dir=$3 contexts=$4 files=$5
    mkdir -p "$dir"
    per=$(( (contexts + files - 1) / files ))
    left=$contexts
    for f in $(seq 1 "$files"); do
      n=$(( left < per ? left : per ))
      [ "$n" -gt 0 ] || break
      left=$(( left - n ))
      path=$dir/config-$(printf '%03d' "$f").json
      # context numbers take two digits, more when a file holds more contexts
      jq --argjson n "$n" --arg f "$(printf '%03d' "$f")" '
        .users[0].name as $user | .clusters[0].name as $cluster |
        ([2, ($n | tostring | length)] | max) as $w | ([range(0; $w)] | map("0") | join("")) as $zeros |
        .contexts = [range(1; $n + 1) as $c |
          {name: "ctx-\($f)-\(($zeros + ($c | tostring))[-$w:])",
           context: ({cluster: $cluster, user: $user} + (if $n > 1000 then {} else {namespace: "default"} end))}]
        | .users = [.users[0]] | .clusters = [.clusters[0]]
        | ."current-context" = .contexts[0].name' -c "$raw" >"$path"
      chmod 600 "$path"
      echo "$path"
    done
    ;;
  *)
    echo "usage: scale_fixture.sh cluster SRC DIR NAMESPACES EXTRA | kubeconfigs KUBECONFIG DIR CONTEXTS FILES" >&2
    exit 2
    ;;
esac
