#!/usr/bin/env bash
# A device that does not exist: the open fails, the network is reported offline once, the
# driver retries at every tick (tracing its failure each time) while plugin-host gives the
# system's reason once; when the device appears the port opens and the line works.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_host --port "$T/dev"
wait_for "$T/err" "^plugin-host: cannot open $T/dev: No such file or directory\$"
for _ in $(seq $((50 * PH_SLOW))); do
  [ "$(grep -c '^source/SerialDriver.cpp: Failed to open serial port$' "$T/err")" -ge 3 ] && break
  sleep 0.1
done
[ "$(grep -c '^source/SerialDriver.cpp: Failed to open serial port$' "$T/err")" -ge 3 ] ||
  fail "the driver did not retry the open"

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
[ "$(grep -c '^plugin-host: offline$' "$T/err")" -eq 2 ] ||
  fail "offline was not reported once before the open and once at the stop"
[ "$(sed -n '/offline/=' "$T/err" | head -n 1)" -lt "$(sed -n '/online$/=' "$T/err" | head -n 1)" ] ||
  fail "offline did not come before online"
