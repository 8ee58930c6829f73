#!/usr/bin/env bash
# Fails unless the binary's NEEDED entries are only the C library and the dynamic loader.
set -euo pipefail
binary=$1
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for lib in $needed; do
  case "$lib" in
    libc.so.*|ld-linux*.so.*|ld-linux-*.so.*) ;;
    *) echo "$binary needs $lib" >&2; status=1 ;;
  esac
done
[ -n "$needed" ] || { echo "$binary has no NEEDED entries: not a dynamic program?" >&2; exit 1; }
echo "NEEDED: $needed"
exit $status
