#!/usr/bin/env bash
# Under a stream of records with a broker, the service status names the records waiting,
# but that count moves with every acknowledgement: it is told at most about once a second,
# not once per turn of the loop, while a change of state (online, broker) is told at once.
source "$(dirname "$0")/lib.sh"

listen_notify stamped
start_broker
NOTIFY_SOCKET="$T/notify" start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw
wait_for "$T/heard" ' STATUS=1 of 1 network online, broker connected, ' 10
# About 4 s of lines, each its own record, as fast as the echo line carries them.
for i in $(seq 1 400); do printf 'record %04d\n' "$i" >&"$IN"; sleep 0.01; done
wait_for "$T/out" '^1 record 0400$' 30
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

grep ' STATUS=' "$T/heard" > "$T/statuses" || fail "no STATUS heard"
first=$(head -n 1 "$T/statuses" | cut -d' ' -f1)
last=$(tail -n 1 "$T/statuses" | cut -d' ' -f1)
count=$(wc -l < "$T/statuses")
# A handful of state changes at the start and the stop, and one a second between.
most=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%d", b - a + 8 }')
[ "$count" -le "$most" ] ||
  fail "$count STATUS messages in $(awk -v a="$first" -v b="$last" 'BEGIN { print b - a }') s: $(cut -d' ' -f2- "$T/statuses" | sort | uniq -c | sort -rn | head -n 5 | tr '\n' ' ')"
grep -q ' STATUS=1 of 1 network online, broker connected, [0-9]* records\? waiting$' "$T/statuses" ||
  fail "no status named the records waiting"
