#!/usr/bin/env bash
# A device that does not exist: the open fails, the driver retries at every tick (its
# trace shown once, the repeats counted) while plugin-host gives the system's reason once;
# when the device appears the port opens and the line works.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_host --port "$T/dev"
wait_for "$T/err" "^plugin-host: cannot open $T/dev: No such file or directory\$"
# The driver retries at every tick: its trace is shown once, the repeats counted.
sleep 1
# The device appears: socat makes it as one end of a linked pair.
socat_pair "$T/dev" "$T/far"
wait_for "$T/err" '^plugin-host: online$'
attach "$T/far" "$T/farout"
printf 'late but there\n' >&"$IN"
wait_for "$T/farout" 'late but there'
printf 'and back' >&"$FAR"
wait_for "$T/out" '^1 and back$'

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
[ "$(grep -c '^plugin-host: cannot open' "$T/err")" -eq 1 ] || fail "the reason was repeated"
[ "$(grep -c '^source/SerialDriver.cpp: Failed to open serial port$' "$T/err")" -eq 1 ] ||
  fail "the driver's trace was repeated"
grep -Eq "^source/SerialDriver.cpp: 'Failed to open serial port' repeated ([2-9]|[1-9][0-9]+) times in [0-9]+ s$" "$T/err" ||
  fail "the driver did not retry the open"
# A network starts offline: stderr says offline once it was online, at the stop.
[ "$(grep -c '^plugin-host: offline$' "$T/err")" -eq 1 ] ||
  fail "offline was not reported once, at the stop"
[ "$(sed -n '/online$/=' "$T/err" | head -n 1)" -lt "$(sed -n '/offline$/=' "$T/err" | head -n 1)" ] ||
  fail "offline did not come after online"
