#!/usr/bin/env bash
# Linger after the end of input counts the time the line could drain: a stall of
# plugin-host itself (SIGSTOP) does not use it up, and the default covers two ticks of
# the slowest network, so the longest interval still sends its line.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The longest legal interval: the line goes at the tick after it was written.
status=0
printf 'hello\n' | host --interval 1000 > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 0 ] || fail "--interval 1000 exited $status"
grep -q '^1 hello$' "$T/out" || fail "the echo did not come back at --interval 1000"

# Stopped for 3 s after the end of input, with most of the input still to go: once
# continued it sends the rest, and nothing is lost.
head -c 30000 /dev/zero | tr '\0' 'z' | fold -w 99 > "$T/input"
start_host
cat "$T/input" >&"$IN"
exec {IN}>&-
IN=""
wait_for "$T/out" '^1 z'
kill -STOP "$HOST_PID"
sleep 3
kill -CONT "$HOST_PID"
wait_exit 30
[ "$HOST_STATUS" -eq 0 ] || fail "after SIGSTOP the run exited $HOST_STATUS"
! grep -q 'not sent' "$T/err" || fail "bytes were counted as not sent after a stall"
shown=$(tr -cd z < "$T/out" | wc -c)
[ "$shown" -eq 30000 ] || fail "$shown of 30000 bytes came back"
