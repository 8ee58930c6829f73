#!/usr/bin/env bash
# The packer on a small folder: identical files are stored once and served from one slice, every
# slice decodes to its file, and a second run from the cache writes the same outputs.
set -euo pipefail
pack=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/in/assets" "$work/in/probe/assets"
for i in $(seq 1 400); do echo "export const line$i = 'worker $i';"; done >"$work/in/assets/ts.worker.js"
cp "$work/in/assets/ts.worker.js" "$work/in/probe/assets/ts.worker.js"
printf '<!doctype html><script>boot()</script><script src="/assets/ts.worker.js"></script>' >"$work/in/index.html"
printf 'body { color: red }\n' >"$work/in/assets/app.css"
printf 'window.bridge = 1;\n' >"$work/bridge.js"

"$pack" "$work/in" "$work/out" "$work/cache" 0 "$work/bridge.js" >/dev/null
table=$work/out/assets_table.cpp
blob=$work/out/assets.bin

# Rows look like: {"/assets/app.css", {quelmar_embedded_asset_blob + 12, 34}},
slice() {
  sed -n "s|^ *{\"$1\", {quelmar_embedded_asset_blob + \([0-9]*\), \([0-9]*\)}},\$|\1 \2|p" "$table"
}
a=$(slice /assets/ts.worker.js)
b=$(slice /probe/assets/ts.worker.js)
[ -n "$a" ] || fail "no row for /assets/ts.worker.js"
[ "$a" = "$b" ] || fail "identical files got different slices: $a and $b"

total=0
for path in /assets/ts.worker.js /index.html /assets/app.css bridge.js; do
  read -r offset size < <(slice "$path")
  [ -n "$size" ] || fail "no row for $path"
  source=$work/in$path
  [ "$path" = bridge.js ] && source=$work/bridge.js
  tail -c +$((offset + 1)) "$blob" | head -c "$size" | brotli -d >"$work/decoded" || fail "$path does not decode"
  cmp -s "$work/decoded" "$source" || fail "$path decodes to other bytes"
  total=$((total + size))
done
[ "$(stat -c %s "$blob")" = "$total" ] || fail "the blob holds $(stat -c %s "$blob") bytes, its distinct slices $total"

cp "$table" "$work/first_table.cpp"
cp "$blob" "$work/first.bin"
"$pack" "$work/in" "$work/out" "$work/cache" 0 "$work/bridge.js" >/dev/null
cmp -s "$table" "$work/first_table.cpp" || fail "the table changed on a run from the cache"
cmp -s "$blob" "$work/first.bin" || fail "the blob changed on a run from the cache"
echo "asset pack: ok"
