#!/usr/bin/env bash
# A set message in plain text goes to the line as its bytes, newlines and control bytes
# included, with the --eol line end after it; a zero byte cannot travel in plain text and
# is left out and counted. A message longer than one write (255 bytes) is cut, in order.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair
start_host "$T/a" --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --eol crlf --input none
wait_for "$T/err" '^plugin-host: MQTT: connected to '
wait_for "$T/err" '^plugin-host: online$'
wait_for "$T/broker.log" ' gw/\+/\+/set$'
attach "$T/b" "$T/far"
printf 'one\ntwo\tthree\000four' > "$T/message"
head -c 700 /dev/urandom | base64 -w 0 > "$T/long"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/line/1/set -f "$T/message"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/line/1/set -f "$T/long"
{ printf 'one\ntwo\tthreefour\r\n'; cat "$T/long"; printf '\r\n'; } > "$T/expected"
wait_size "$T/far" "$(stat -c %s "$T/expected")" 20
kill -TERM "$HOST_PID"
wait_exit 20
cmp "$T/expected" "$T/far" || fail "the line got $(hex_of "$T/far" | head -c 120)..."
grep -q '^plugin-host: 1 zero byte of input left out: plain text cannot carry it (use --hex)$' "$T/err" ||
  fail "the zero byte was not counted"
