#!/usr/bin/env bash
# The exit status: 0 only when all input reached the line and every record reached
# stdout; 1 when bytes were not sent or output failed, with the reason; 128+N after
# SIGINT and SIGTERM, with the unsent count. Closed standard descriptors and a SIGHUP at
# the first moment are handled too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# All delivered: the echo default, stdin at its end at once.
status=0
printf 'hello\n' | host --linger $(( 1500 * PH_SLOW )) > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 0 ] || fail "a clean run exited $status"
grep -q '^1 hello$' "$T/out" || fail "the echo did not come back"

# A device that never opens: the input is counted as not sent.
status=0
printf 'lost\n' | host "$T/never" --linger 300 > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 1 ] || fail "a device that never opened exited $status"
grep -q '^plugin-host: 4 bytes not sent: 4 waiting in plugin-host,.*tail -c +1)$' "$T/err" ||
  fail "no unsent count for the device that never opened"
grep -q '^plugin-host: the port was never opened$' "$T/err" || fail "no note of the port"

# stdout full or closed: the records are lost, and it says how many.
for target in full closed; do
  status=0
  if [ $target = full ]; then
    printf 'x\n' | host --linger $(( 1500 * PH_SLOW )) > /dev/full 2> "$T/err" || status=$?
  else
    printf 'x\n' | host --linger $(( 1500 * PH_SLOW )) >&- 2> "$T/err" || status=$?
  fi
  [ "$status" -eq 1 ] || fail "stdout $target exited $status"
  grep -Eq '^plugin-host: cannot write to stdout: .*; [0-9]+ received records? (was|were) lost$' "$T/err" ||
    fail "stdout $target: $(cat "$T/err")"
  # The one echoed record is the one counted.
  [ $target = closed ] || grep -q '; 1 received record was lost$' "$T/err" || fail "no count of 1"
done
grep -q 'closed at start' "$T/err" || fail "a closed stdout is not named as such"

# stdin closed: its descriptor is not taken by plugin-host's own pipes; input simply ends.
status=0
host --linger 300 <&- > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 0 ] || fail "a closed stdin exited $status: $(cat "$T/err")"

# SIGINT mid-transfer in hex mode: 130, after the count of what was not sent, in line
# bytes, with the input offset to resume from: the hex text before it is exactly what
# reached the far end.
socat_pair
head -c 120000 /dev/urandom | xxd -p -c 100 > "$T/input"
exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"
start_host "$T/a" --hex --min-tick 100  # a slow line: input is still unsent at SIGINT
wait_for "$T/err" '^plugin-host: online$'
cat "$T/input" >&"$IN" &
PIDS+=("$!")
sleep 2
kill -INT "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 130 ] || fail "SIGINT exited $HOST_STATUS"
line=$(grep -E '^plugin-host: [0-9]+ bytes not sent: ' "$T/err") || fail "no unsent count after SIGINT"
resume=$(sed -E 's/.*resume with tail -c \+([0-9]+)\)$/\1/' <<< "$line")
unsent=$(sed -E 's/^plugin-host: ([0-9]+) bytes not sent.*/\1/' <<< "$line")
previous=-1
until [ "$(stat -c %s "$T/far")" -eq "$previous" ]; do
  previous=$(stat -c %s "$T/far")
  sleep 0.3
done
head -c $(( resume - 1 )) "$T/input" | xxd -r -p > "$T/before"
cmp "$T/before" "$T/far" || fail "the far end has $(stat -c %s "$T/far") bytes; the input before byte $resume holds $(stat -c %s "$T/before")"
far=$(stat -c %s "$T/far")
queued=$(( $(head -c "$(sed -E 's/.* ([0-9]+) read from input.*/\1/' <<< "$(grep stopped "$T/err")")" "$T/input" | tr -d '\n' | wc -c) / 2 ))
[ $(( far + unsent )) -eq "$queued" ] || fail "read $queued bytes' worth, $far arrived, $unsent counted"
echo "SIGINT: $far bytes on the line, $unsent counted not sent, resume at input byte $resume"

# A SIGHUP at once after the start (as soon as the process catches it, which is before
# its options are read and its driver loaded) neither kills it nor is lost: with no
# config it is named, and the session carries on to a clean end.
for _ in 1 2 3; do
  # shellcheck disable=SC2086
  { sleep "$PH_SLOW"; printf 'hi\n'; } |
    exec $PH_EMULATOR "$PLUGIN_HOST" --linger $(( 1500 * PH_SLOW )) > "$T/out" 2> "$T/err" &
  pid=$!
  PIDS+=("$pid")
  # The name first: the shell that execs it may catch SIGHUP itself, and a mask read
  # before the exec would be the shell's.
  until tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF "$PLUGIN_HOST" &&
        [ $(( 0x$(sed -n 's/^SigCgt:\t*//p' "/proc/$pid/status") & 1 )) -eq 1 ]; do
    kill -0 "$pid" 2>/dev/null || fail "plugin-host ended before the SIGHUP"
  done
  # Under the emulator the catcher seen is the emulator's: wait for the guest's first word.
  [ -z "$PH_EMULATOR" ] || until [ -s "$T/err" ]; do sleep 0.01; done
  kill -HUP "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "SIGHUP at the start: exit status $status"
  grep -q '^plugin-host: SIGHUP: there is no --config file to re-read$' "$T/err" ||
    fail "the SIGHUP was not served"
  grep -q '^1 hi$' "$T/out" || fail "the session did not carry on after the SIGHUP"
done
