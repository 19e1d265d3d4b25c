#!/usr/bin/env bash
# A broker that keeps the connection but acknowledges nothing (stopped by SIGSTOP: the
# kernel still takes the bytes) is dropped after --mqtt-ack-timeout seconds with a note
# that says so, and connected again once it answers; every record shown on stdout, before,
# during and after, reaches a subscriber with its bytes, none counted as lost, exit 0.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Records are cut where the line goes quiet, not at each newline: what is compared is the
# records themselves, each with a number of its own; $T/sent is all that was sent.
say() { printf '%s\n' "$1" >&"$IN"; printf '%s' "$1" >> "$T/sent"; }
# What stdout shows, the records joined (a long record takes more than one line there).
shown() { sed 's/^1 //' "$T/out" | tr -d '\n'; }
# Waits until stdout has shown all that was sent.
wait_shown() {
  local i=0
  until [ "$(shown)" = "$(cat "$T/sent")" ]; do
    i=$((i + 1))
    [ $i -le $((100 * PH_SLOW)) ] || fail "stdout did not show all that was sent"
    sleep 0.1
  done
}

start_broker
# A stopped broker takes no SIGTERM: the cleanup wakes it first, whatever fails.
trap 'kill -CONT "$BROKER_PID" 2>/dev/null || true; cleanup' EXIT
# An MQTT 5 subscriber, to see each record's seq: "TOPIC PROPERTIES HEX" a line.
background mosquitto_sub -V 5 -h 127.0.0.1 -p "$BROKER_PORT" -i watcher -q 1 -F '%t %P %x' \
  -t gw/line/1 > "$T/sub"
wait_for "$T/broker.log" ': watcher 1 ' 10
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --mqtt-ack-timeout 2
wait_for "$T/err" '^plugin-host: MQTT: connected to '
say 'before the stop;'
wait_for "$T/sub" "^gw/line/1 .* $(printf 'before the stop;' | xxd -p)\$" 10

kill -STOP "$BROKER_PID"
for i in $(seq -w 1 10); do say "silent $i: {\"a\": [1, 2]} 'q' ~end;"; done
wait_shown
timeout_note='^plugin-host: MQTT: nothing acknowledged within 2 s while ([0-9]+ messages were|1 message was) in flight; dropping the connection to make it again$'
wait_for "$T/err" "$timeout_note" 20
wait_for "$T/err" '^plugin-host: MQTT: lost the broker at 127\.0\.0\.1:[0-9]+: nothing acknowledged within 2 s while .* in flight; retrying in ' 10
# While the broker is silent the records go on, shown, and nothing claims it is well.
for i in $(seq -w 11 20); do say "silent $i: <&> % \$x;"; done
wait_shown
[ "$(grep -c 'MQTT: connected to ' "$T/err")" -eq 1 ] ||
  fail "connected while the broker was stopped: $(grep 'MQTT: connected' "$T/err")"

kill -CONT "$BROKER_PID"
# Connected again, and said at once (news, never held back as a repeat of the first
# connect): what follows arrives.
i=0
until [ "$(grep -c '^plugin-host: MQTT: connected to ' "$T/err")" -ge 2 ]; do
  i=$((i + 1)); [ $i -le $((300 * PH_SLOW)) ] || fail "no second 'connected' note after the broker answered again"
  sleep 0.1
done
say 'after the stop;'
wait_for "$T/sub" "^gw/line/1 .*$(printf 'after the stop;' | xxd -p)\$" 30
end_input 30
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
[ "$(grep -c 'New client connected from .* as plugin-host' "$T/broker.log")" -ge 2 ] ||
  fail "not connected again: $(grep 'New client' "$T/broker.log")"
! grep -Eq 'not published|dropped|lost [0-9]' "$T/err" ||
  fail "a shown record counted as lost: $(grep -E 'not published|dropped|lost [0-9]' "$T/err")"

# Every byte sent was shown on stdout, in order, and reached the subscriber, byte for
# byte, in records numbered by seq without a gap. QoS 1 may repeat the ones in flight at
# the drop: a repeat has the same seq and bytes.
[ "$(shown)" = "$(cat "$T/sent")" ] || fail "shown is not what was sent: $(shown)"
sed -n 's/^gw\/line\/1 .*seq:\([0-9]*\).* \([0-9a-f]*\)$/\1 \2/p' "$T/sub" | sort -n -s -k1,1 > "$T/by-seq"
[ "$(wc -l < "$T/by-seq")" -eq "$(grep -c '^gw/line/1 ' "$T/sub")" ] || fail "a record without its seq"
[ "$(sort -u "$T/by-seq" | awk '{ print $1 }' | uniq -d | wc -l)" -eq 0 ] ||
  fail "a repeated seq with other bytes"
sort -u -n -k1,1 "$T/by-seq" > "$T/unique"
awk 'NR > 1 && $1 != last + 1 { bad = 1 } { last = $1 } END { exit bad }' "$T/unique" ||
  fail "a gap in seq: $(awk '{ print $1 }' "$T/unique" | tr '\n' ' ')"
awk '{ print $2 }' "$T/unique" | tr -d '\n' | xxd -r -p > "$T/arrived"
cmp -s "$T/sent" "$T/arrived" || fail "arrived is not what was sent: $(cat "$T/arrived")"
