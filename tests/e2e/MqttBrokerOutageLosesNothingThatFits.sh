#!/usr/bin/env bash
# The broker stops for 5 s while a line streams and then comes back: the serial side goes
# on, the records of the outage wait in plugin-host's queue and reach the topic in order
# on reconnect, none missing. QoS 1 delivers at least once: the records in flight to the
# subscriber when the broker stopped may come again after its restart, so the check is on
# each record's first arrival. A second run with a queue of 5 records drops the oldest to
# make room for the newest, counts them in records and bytes, and exits 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
subscribe "$T/sub" watcher 'gw/line/1'
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --port "$T/a" --input none
wait_for "$T/err" '^plugin-host: online$'
exec {A}<> "$T/a-far"

# Numbered lines, one every 20 ms, each its own record (the line goes quiet between them).
send_lines() {
  local i
  for i in $(seq -w "$1" "$2"); do printf 'n%s;' "$i" >&"$A"; sleep 0.02; done
}
send_lines 0001 0050
stop_broker
wait_for "$T/err" '^plugin-host: MQTT: lost the broker at '
outage_start=$(now_ms)
while [ $(( $(now_ms) - outage_start )) -lt 5000 ]; do send_lines 0051 0051; sleep 0.2; done
send_lines 0052 0150
broker_up || fail "the broker did not start again"
wait_for "$T/err" '^plugin-host: MQTT: connected to .*' 30
send_lines 0151 0200
wait_for "$T/sub" "^gw/line/1 .*$(printf 'n0200;' | xxd -p)" 30

# Every number from 1 to 200 in the order of first arrival.
awk '$1 == "gw/line/1" { print $2 }' "$T/sub" | xxd -r -p | tr ';' '\n' | grep -v '^$' > "$T/numbers"
awk '!seen[$0]++' "$T/numbers" | sed 's/^n//' > "$T/unique"
[ $(( $(wc -l < "$T/numbers") - $(wc -l < "$T/unique") )) -le 150 ] || fail "too many repeats"
seq -w 0001 0200 > "$T/expected"
# n0051 was sent over and over during the outage: one line each time.
grep -v '^0051$' "$T/unique" > "$T/unique.rest"
grep -v '^0051$' "$T/expected" > "$T/expected.rest"
diff "$T/expected.rest" "$T/unique.rest" > "$T/diff" || fail "records lost or out of order: $(head -n 5 "$T/diff")"
kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
! grep -q 'not published\|did not fit' "$T/err" || fail "$(grep 'not published\|did not fit' "$T/err")"

# A queue of 5: what did not fit is counted per network and the exit status says so.
mv "$T/err" "$T/err.first"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --port "$T/a" --mqtt-queue 5
wait_for "$T/err" '^plugin-host: MQTT: connected to '
stop_broker
wait_for "$T/err" '^plugin-host: MQTT: lost the broker at '
for i in $(seq 1 12); do printf 'r%02d;' "$i" >&"$A"; sleep 0.25; done  # a record each
wait_for "$T/err" 'MQTT: the queue is full \(5 records, .*the oldest make room' 10
end_input
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with records not published"
grep -Eq '^plugin-host: MQTT: [0-9]+ records not published: 5 waiting for the broker, [0-9]+ dropped, the oldest first, when the queue was full \(line [0-9]+ records [0-9]+ bytes\)$' "$T/err" ||
  fail "no count of what was not published"
