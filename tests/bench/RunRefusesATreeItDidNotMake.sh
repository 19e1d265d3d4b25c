#!/usr/bin/env bash
# bench/run empties its TREE before it builds there: a folder that it did not make, named
# by mistake, is refused with status 2 and left exactly as it was.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-bench-tree.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tree in "$T/work" "$T/empty"; do
  mkdir -p "$tree"
  [ "$tree" = "$T/empty" ] || echo "months of work" > "$tree/notes.txt"
  status=0
  bash "$root/bench/run" "$tree" > "$T/out" 2> "$T/err" || status=$?
  [ "$status" -eq 2 ] || fail "bench/run $tree exited $status, not 2"
  grep -q "^bench/run: $tree exists and was not made by bench/run" "$T/err" ||
    fail "bench/run $tree said: $(cat "$T/err")"
  [ -d "$tree" ] || fail "$tree was removed"
done
[ "$(cat "$T/work/notes.txt")" = "months of work" ] || fail "the file in the refused tree changed"
# A file is no tree either.
echo "a file" > "$T/file"
status=0
bash "$root/bench/run" "$T/file" > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 2 ] || fail "a file as TREE: status $status, not 2"
[ "$(cat "$T/file")" = "a file" ] || fail "the file named as TREE changed"
echo "bench/run refused every tree it did not make"
