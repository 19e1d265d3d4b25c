#!/usr/bin/env bash
# bench/gateway never hangs on a tool that fails and never ends without its table: a
# plugin-host that dies at once, or one that never comes online, is named on stderr with
# its reason and leaves '-' in its cells; a run stopped by SIGTERM prints the figures it
# had. Figures themselves are not checked (timing is no test's business).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-bench-gateway.XXXXXX")
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2> /dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
row() { grep -F "| $1 |" "$T/out" || fail "no row '$1' in: $(cat "$T/out")"; }

printf '#!/bin/sh\necho "plugin-host: cannot load the driver" >&2\nexit 1\n' > "$T/dies"
printf '#!/bin/sh\nexec sleep 600\n' > "$T/mute"
chmod +x "$T/dies" "$T/mute"
for case in "dies:plugin-host exited with 1: plugin-host: cannot load the driver" \
  "mute:plugin-host online and connected not within 6 s"; do
  host=${case%%:*} reason=${case#*:}
  status=0
  timeout 60 python3 "$root/bench/gateway" --plugin-host "$T/$host" --only plugin-host \
    --lines 1 --lines 8 --patience 0.2 > "$T/out" 2> "$T/err" || status=$?
  [ "$status" -eq 0 ] || fail "$host: status $status: $(cat "$T/err")"
  for count in "1 line" "8 lines"; do
    grep -qF "plugin-host, $count: could not start: $reason" "$T/err" ||
      fail "$host, $count: no reason given: $(cat "$T/err")"
  done
  [ "$(row "B/s per line, line -> subscriber, 8 lines")" = \
    "| B/s per line, line -> subscriber, 8 lines | - | - |" ] || fail "$host: a cell that is not '-'"
done

# Stopped in its third phase: the first two figures are in the table, and the status says why.
python3 "$root/bench/gateway" --only socat --lines 1 > "$T/out" 2> "$T/err" &
pid=$!
for _ in $(seq 600); do
  grep -q "latency line -> subscriber, 100 messages \.\.\.$" "$T/err" && break
  kill -0 "$pid" 2> /dev/null || fail "it ended by itself: $(cat "$T/err")"
  sleep 0.1
done
grep -q "latency line -> subscriber" "$T/err" || fail "no third phase in 60 s: $(cat "$T/err")"
kill -TERM "$pid"
status=0
timeout 60 tail --pid="$pid" -f /dev/null || fail "still running 60 s after SIGTERM"
wait "$pid" || status=$?
pid=
[ "$status" -eq 143 ] || fail "status $status after SIGTERM, not 143"
grep -q "stopped: the table has what was measured so far" "$T/err" || fail "$(cat "$T/err")"
for figure in "line -> subscriber" "set -> line"; do
  row "B/s per line, $figure, 1 line" | grep -Eq '^\| [^|]+ \| - \| [0-9][0-9,]* \|$' ||
    fail "no socat figure for $figure: $(cat "$T/out")"
done
row "ms line -> subscriber p50 / p99, 1 line" | grep -q '| - | - |$' || fail "a latency figure after SIGTERM"
echo "bench/gateway named each failure, went on, and printed its table after SIGTERM"
