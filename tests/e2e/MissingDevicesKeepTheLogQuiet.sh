#!/usr/bin/env bash
# Two networks whose devices are missing: the driver tries each open at every tick, and the
# log still gets only the first of each repeated line; the repeats are summed up, naming
# the network and the text, at most once per 10 s and at the stop.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cat > "$T/config" <<CONF
[network a]
port = $T/missing-a
[network b]
port = $T/missing-b
CONF
start_host --config "$T/config" --input none
wait_for "$T/err" "^plugin-host: b: cannot open $T/missing-b: "
# Five seconds of retries at every tick, as a device that never comes would see.
sleep 5
lines=$(wc -l < "$T/err")
[ "$lines" -le 4 ] || fail "$lines log lines in 5 s: $(cat "$T/err")"
kill -TERM "$HOST_PID"
wait_exit 10
grep -Eq "^a: source/SerialDriver.cpp: 'Failed to open serial port' repeated [0-9]+ times in [0-9]+ s$" "$T/err" ||
  fail "no count of a's repeats at the stop: $(cat "$T/err")"
