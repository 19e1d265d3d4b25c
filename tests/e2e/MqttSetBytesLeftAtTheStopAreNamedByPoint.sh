#!/usr/bin/env bash
# Set messages that a device taking nothing leaves at the stop came from no input: they
# are counted apart, by network and point, name no input byte to resume from, and with
# what reached the line make up every byte published.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=40000
start_broker
socat_pair "$T/a" "$T/a-far"
# Held open, never read: the line takes what the ptys hold, then nothing.
exec {FAR}<> "$T/a-far"
echo "far end held on descriptor $FAR, never read"
head -c $size /dev/urandom > "$T/one"
head -c $size /dev/urandom > "$T/two"
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw
hex
log-level = 2
[network a]
port = $T/a
point = 1:40:string
point = 2:40:string
CONF
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: MQTT: connected to '
wait_for "$T/err" '^plugin-host: online$'
wait_for "$T/broker.log" ' gw/\+/\+/set$'
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/a/1/set -f "$T/one"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/a/2/set -f "$T/two"
# Refused in arrival order after the two: both are queued by then.
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/a/9/set -m after
wait_for "$T/err" '^plugin-host: MQTT: gw/a/9/set: network a has no string point 9'
end_input 30
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with set messages not sent"

# The ptys and socat between them hold tens of KiB: point 1 may have gone whole, and is
# then not named. Point 2, queued behind it, cannot have.
pattern='^plugin-host: ([0-9]+) bytes? of set messages not sent: (([0-9]+) for point 1 of network a, )?([0-9]+) for point 2 of network a$'
line=$(grep -E "$pattern" "$T/err") || fail "no count of set-message bytes by point: $(grep 'not sent' "$T/err")"
read -r total one two <<< "$(sed -E "s/$pattern/\\1 0\\3 \\4/" <<< "$line")"
one=$((10#$one))
[ $(( one + two )) -eq "$total" ] || fail "points $one + $two are not the total $total"
[ "$two" -gt 0 ] || fail "nothing of point 2 left: the device took it all"
! grep -q 'input byte' "$T/err" || fail "set-message bytes named as input: $(grep 'input byte' "$T/err")"
! grep -Eq '^plugin-host: [0-9]+ bytes? not sent:' "$T/err" || fail "input counted as not sent: $(grep 'not sent:' "$T/err")"
to_line=$(sed -nE 's/^plugin-host: stopped: ([0-9]+) bytes? to the line.*/\1/p' "$T/err")
[ $(( to_line + total )) -eq $(( 2 * size )) ] ||
  fail "$to_line bytes to the line and $total not sent, of $(( 2 * size ))"
echo "of $(( 2 * size )) set-message bytes: $to_line to the line, $one of point 1 and $two of point 2 not sent"
