#!/usr/bin/env bash
# The port is locked while plugin-host has it open: a second plugin-host is refused with
# a clear message and status 2, as picocom refuses a locked port; --no-lock shares it.
# A device that can never open (not a terminal, a directory) is a usage error
# at the start too, while a missing one is retried. --eol ends each plain line.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
attach "$T/b" "$T/far"
start_host "$T/a" --eol cr
wait_for "$T/err" '^plugin-host: online$'

status=0
host "$T/a" --linger 200 < /dev/null > "$T/out2" 2> "$T/err2" || status=$?
[ "$status" -eq 2 ] || fail "a second plugin-host exited $status, not 2"
grep -qF "plugin-host: cannot open $T/a: it is locked by another program (--no-lock to share it)" "$T/err2" ||
  fail "the second plugin-host said: $(cat "$T/err2")"
flock -n "$T/a" true && fail "flock could take the port that plugin-host holds"

# The first one is untouched, and sends each line with a CR.
printf 'AT\nATI\n' >&"$IN"
wait_size "$T/far" 7
[ "$(od -An -c "$T/far" | tr -d ' \n')" = 'AT\rATI\r' ] || fail "the far end got $(hex_of "$T/far")"
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

# device | extra argument | stderr must match
cases=(
  "/dev/null||cannot open /dev/null: not a terminal device"
  "$T|--no-lock|cannot open $T: Is a directory"
)
for case in "${cases[@]}"; do
  IFS='|' read -r device extra pattern <<< "$case"
  status=0
  # shellcheck disable=SC2086
  timeout $(( 10 * PH_SLOW )) $PH_EMULATOR "$PLUGIN_HOST" "$device" $extra --linger 200 \
    < /dev/null > "$T/out" 2> "$T/err" || status=$?
  [ "$status" -eq 2 ] || fail "$device $extra exited $status, not 2"
  grep -qF "plugin-host: $pattern" "$T/err" || fail "$device $extra said: $(cat "$T/err")"
done
