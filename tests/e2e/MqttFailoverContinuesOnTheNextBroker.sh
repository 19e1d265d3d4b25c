#!/usr/bin/env bash
# Two brokers, the first stopped mid-stream: plugin-host goes on to the second within
# 5 s, publishes its statuses there again, and every record it showed on stdout arrives
# at one of the two (a record the first took but had not passed on yet reaches its
# subscriber once that broker is back with its saved state).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-brokers.sh"

start_brokers 2
subscribe_n 1 "$T/sub1" watcher-1 'gw/#'
subscribe_n 2 "$T/sub2" watcher-2 'gw/#'
socat_pair "$T/a" "$T/a-far"
exec {A}<> "$T/a-far"

# The numbered records of a subscriber's file, one a line, as the far end sent them.
numbers_of() {
  awk '$1 == "gw/line/1" { print $2 }' "$1" | xxd -r -p | tr ';' '\n' | grep -v '^$' || true
}
# How many records a subscriber has.
records_in() {
  awk '$1 == "gw/line/1"' "$1" | wc -l
}

start_host --mqtt "$(broker_list 2)" --mqtt-prefix gw --port "$T/a" --input none
wait_for "$T/err" "^plugin-host: MQTT: connected to 127.0.0.1:${BROKER_PORTS[1]} "
wait_for "$T/sub1" "^gw/line/status $(printf online | xxd -p)\$"

# Numbered lines, one every 20 ms, through the whole test.
(for i in $(seq 1 400); do printf 'n%04d;' "$i"; sleep 0.02; done) >&"$A" &
PIDS+=($!)
STREAM=$!
wait_for "$T/sub1" "$(printf 'n0050;' | xxd -p)"

# The first broker goes: records continue on the second within 5 s.
before=$(records_in "$T/sub2")
stopped=$(now_ms)
stop_broker_n 1
i=0
until [ "$(records_in "$T/sub2")" -gt "$before" ]; do
  i=$((i + 1))
  [ $i -le $((100 * PH_SLOW)) ] || fail "no record on the second broker 10 s after the first stopped"
  sleep 0.05
done
took=$(($(now_ms) - stopped))
[ "$took" -le 5000 ] || fail "records went on on the second broker $took ms after the first stopped"
grep -q "^plugin-host: MQTT: lost the broker at 127.0.0.1:${BROKER_PORTS[1]}: .*; trying 127.0.0.1:${BROKER_PORTS[2]} in " "$T/err" ||
  fail "the loss does not name the next broker: $(grep MQTT "$T/err")"
grep -q "^plugin-host: MQTT: connected to 127.0.0.1:${BROKER_PORTS[2]} " "$T/err" || fail "not connected to the second"

# The statuses are published again on the second, which had never seen plugin-host.
for topic in gw/status gw/line/status; do
  grep -q "^$topic $(printf online | xxd -p)\$" "$T/sub2" || fail "$topic is not online on the second broker"
done

wait "$STREAM" || true
wait_for "$T/out" '^1 .*n0400;' 30
kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"

# Every record shown on stdout arrives at one of them. What the first broker had taken
# but not passed on is in its saved state: it goes to its subscriber once it is back.
sed -n 's/^1 //p' "$T/out" | tr ';' '\n' | grep -v '^$' | sort -u > "$T/shown"
[ "$(wc -l < "$T/shown")" -eq 400 ] || fail "stdout shows $(wc -l < "$T/shown") of 400 records"
missing() { sort -u <(numbers_of "$T/sub1") <(numbers_of "$T/sub2") | comm -23 "$T/shown" -; }
if [ -n "$(missing)" ]; then
  broker_n_up 1 || fail "the first broker did not start again"
  i=0
  until [ -z "$(missing)" ]; do
    i=$((i + 1))
    [ $i -le $((200 * PH_SLOW)) ] ||
      fail "records shown on stdout reached neither broker: $(missing | head -n 5 | tr '\n' ' ')"
    sleep 0.05
  done
fi
