#!/usr/bin/env bash
# Input much faster than the line: 1 MiB in one line on a pipe. plugin-host reads it only
# as fast as the line takes it, its backlog counter never passes the bound of 65536 bytes,
# and when it is stopped every byte it read is either on the far end, in order, or counted
# as not sent, with the input offset to resume from; input left in the pipe is named too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bound=65536
head -c 786432 /dev/urandom | base64 -w 0 > "$T/input"  # 1 MiB of text, no newline
socat_pair
start_host "$T/a" --log-level 2 --min-tick 100  # the line paced as a slow one
wait_for "$T/err" '^plugin-host: online$'
exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"
cat "$T/input" >&"$IN" &
PIDS+=("$!")

sleep 4
kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS, not 143 after SIGTERM"

# The counter, at every second and at the stop.
grep -Eo '^plugin-host: backlog [0-9]+' "$T/err" | grep -Eo '[0-9]+$' > "$T/backlog"
[ "$(wc -l < "$T/backlog")" -ge 3 ] || fail "fewer than 3 backlog lines"
[ "$(sort -n "$T/backlog" | tail -n 1)" -le $bound ] || fail "the backlog passed $bound"
summary=$(grep '^plugin-host: stopped: ' "$T/err") || fail "no summary"
peak=$(sed -E 's/.*backlog peak ([0-9]+) of.*/\1/' <<< "$summary")
read_bytes=$(sed -E 's/.* ([0-9]+) read from input.*/\1/' <<< "$summary")
[ "$peak" -le $bound ] || fail "backlog peak $peak"
[ "$peak" -ge $(( bound - 4096 )) ] || fail "the backlog never filled: peak $peak"
[ "$read_bytes" -lt 1048576 ] || fail "plugin-host read all the input at once"

unsent=$(sed -nE 's/^plugin-host: ([0-9]+) bytes? not sent:.*/\1/p' "$T/err")
unsent=${unsent:-0}
# Let the last bytes through socat, then account for every byte read.
previous=-1
until [ "$(stat -c %s "$T/far")" -eq "$previous" ]; do
  previous=$(stat -c %s "$T/far")
  sleep 0.3
done
far=$(stat -c %s "$T/far")
[ "$far" -gt 0 ] || fail "nothing reached the far end"
[ $(( far + unsent )) -eq "$read_bytes" ] ||
  fail "read $read_bytes, far end has $far, $unsent reported not sent"
cmp -n "$far" "$T/input" "$T/far" || fail "the far end's bytes are not the input's start"
resume=$(sed -nE 's/^plugin-host: .* not sent: .*resume with tail -c \+([0-9]+)\)$/\1/p' "$T/err")
[ "$resume" = $(( far + 1 )) ] || fail "resume offset '$resume', the far end has $far bytes"
grep -q '^plugin-host: [0-9]* bytes of input not read yet' "$T/err" || fail "unread input not named"
echo "read $read_bytes of 1048576 bytes, $far on the line, $unsent reported not sent," \
     "backlog peak $peak of $bound"
