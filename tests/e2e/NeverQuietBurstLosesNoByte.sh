#!/usr/bin/env bash
# A 10-second burst from the far end, faster than the driver can report, so that bytes are
# waiting at every tick and the line is never quiet: the idle report never comes, and only
# plugin-host's explicit reads get the bytes out. Nothing may be lost.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
start_host "$T/a" --hex --raw-out
wait_for "$T/err" '^plugin-host: online$'
exec {B}<> "$T/b"

# 1200 bytes every 100 ms: 12 000 B/s against a ceiling of 10 230.
start=$(now_ms)
# shellcheck disable=SC2016  # the inner shell expands its own arguments
background bash -c 'for _ in $(seq 100); do head -c 1200 /dev/urandom; sleep 0.1; done |
                     tee "$1"' bash "$T/sent" >&"$B"
writer=${PIDS[-1]}
wait "$writer" || fail "the far end's writer failed"
burst_ms=$(( $(now_ms) - start ))
size=$(stat -c %s "$T/sent")
[ "$size" -eq 120000 ] || fail "the burst wrote $size bytes"
wait_size "$T/out" "$size" 30
done_ms=$(( $(now_ms) - start ))
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
cmp "$T/sent" "$T/out" || fail "stdout is not what the far end wrote"
echo "burst: $size bytes written in $burst_ms ms, all $size reported after $done_ms ms" \
     "($(( size * 1000 / done_ms )) B/s), 0 lost"
