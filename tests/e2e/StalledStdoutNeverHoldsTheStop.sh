#!/usr/bin/env bash
# stdout is a FIFO whose reader never reads and a peer sends about 5000 bytes a second:
# plugin-host keeps taking the line, SIGTERM ends it with 143 within a second (scaled
# under emulation), and the stop report counts the records stdout did not take, exactly:
# what the FIFO holds plus the bytes counted as dropped is every record's text.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The reader: this shell holds the FIFO open and never reads it; its kernel buffer is cut
# to one page, so it is full within a second.
mkfifo "$T/stdout"
exec {R}<> "$T/stdout"
python3 -c 'import fcntl, sys; fcntl.fcntl(int(sys.argv[1]), 1031, 4096)' "$R" \
  2> "$T/pipe-size.err" || fail "cannot set the FIFO's size: $(cat "$T/pipe-size.err")"

# shellcheck disable=SC2086
$PH_EMULATOR "$PLUGIN_HOST" --pty --hex --input none < /dev/null > "$T/stdout" 2> "$T/err" &
HOST_PID=$!
PIDS+=("$HOST_PID")
far=$(far_end_of)
wait_for "$T/err" '^plugin-host: online$'

# The peer: 500 bytes every 100 ms, 40 times here and then on in the background. A pty
# holds about 11 KiB in flight: were the loop stalled by stdout, these writes would stall
# too, and at the stop far fewer bytes would have come from the line.
exec {P}<> "$far"
for _ in $(seq 40); do
  head -c 500 /dev/urandom >&"$P"
  sleep 0.1
done
sent=20000
background bash -c 'while :; do head -c 500 /dev/urandom; sleep 0.1; done' >&"$P"

start=$(now_ms)
kill -TERM "$HOST_PID"
while kill -0 "$HOST_PID" 2>/dev/null; do sleep 0.01; done
took=$(( $(now_ms) - start ))
HOST_STATUS=0
wait "$HOST_PID" || HOST_STATUS=$?
[ "$HOST_STATUS" -eq 143 ] || fail "SIGTERM exited $HOST_STATUS"
[ "$took" -le $(( 1000 * PH_SLOW )) ] || fail "SIGTERM took $took ms"

line=$(grep -E '^plugin-host: [0-9]+ records? (was|were) dropped \([0-9]+ bytes?\): stdout did not take (it|them)$' "$T/err") ||
  fail "no count of the dropped records"
dropped=$(sed -E 's/^plugin-host: ([0-9]+) .*/\1/' <<< "$line")
droppedBytes=$(sed -E 's/.*\(([0-9]+) bytes?\).*/\1/' <<< "$line")
fromLine=$(sed -nE 's/.*stopped: [0-9]+ bytes? to the line, ([0-9]+) from the line.*/\1/p' "$T/err")
[ -n "$fromLine" ] || fail "no stop line"
[ "$fromLine" -ge $(( sent - 11264 )) ] || fail "plugin-host read $fromLine of the $sent bytes sent"

# What the FIFO holds, read without waiting: whole records, and perhaps one cut short.
dd if="/proc/self/fd/$R" iflag=nonblock bs=65536 of="$T/shown" 2> /dev/null || true
shown=$(stat -c %s "$T/shown")
whole=$(tr -cd '\n' < "$T/shown" | wc -c)
# Each record is "1 " and two hex digits per byte and a newline.
[ $(( shown + droppedBytes )) -eq $(( 2 * fromLine + 3 * (whole + dropped) )) ] ||
  fail "shown $shown + dropped $droppedBytes bytes is not the text of $fromLine line bytes in $(( whole + dropped )) records"
[ "$dropped" -gt 0 ] || fail "nothing was dropped"
echo "SIGTERM honoured in $took ms: $fromLine bytes from the line, $whole records shown, $dropped dropped"
