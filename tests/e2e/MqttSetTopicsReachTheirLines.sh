#!/usr/bin/env bash
# 64 KiB of random bytes published to each of two networks' P/NAME/1/set arrive byte-exact
# on the right line, in hex mode (every byte value, zero included), cut into writes the
# driver takes whole and held within the backlog bound; a set topic for a point or a
# network that does not exist is refused with a note and counted, not written anywhere.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=65536
start_broker
socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
head -c $size /dev/urandom > "$T/to-a"
head -c $size /dev/urandom > "$T/to-b"
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw
hex
[network a]
port = $T/a
[network b]
port = $T/b
CONF
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: MQTT: connected to '
wait_for "$T/err" '^plugin-host: b: online$'
wait_for "$T/broker.log" ' gw/\+/\+/set$'
attach "$T/a-far" "$T/got-a"
exec {BF}<> "$T/b-far"
background cat <&"$BF" > "$T/got-b"

start=$(now_ms)
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/a/1/set -f "$T/to-a"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/b/1/set -f "$T/to-b"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/a/9/set -m nowhere
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/c/1/set -m nowhere
wait_size "$T/got-a" $size 60
wait_size "$T/got-b" $size 60
ms=$(( $(now_ms) - start ))
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
cmp "$T/to-a" "$T/got-a" || fail "line a did not get what gw/a/1/set carried"
cmp "$T/to-b" "$T/got-b" || fail "line b did not get what gw/b/1/set carried"
grep -q '^plugin-host: MQTT: gw/a/9/set: network a has no string point 9; 7 bytes not written$' "$T/err" ||
  fail "no note for the unknown point"
grep -q '^plugin-host: MQTT: gw/c/1/set: there is no network c; 7 bytes not written$' "$T/err" ||
  fail "no note for the unknown network"
echo "two set topics at once: $size bytes each in $ms ms, $(( size * 1000 / ms )) B/s per line"
