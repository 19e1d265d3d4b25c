#!/usr/bin/env bash
# Two networks on two socat pty pairs, one plugin-host, a real broker: 64 KiB of random
# bytes sent by each far end at once arrive byte-exact and in order on P/NAME/1, each on
# its own network's topic; the retained statuses say online, and go offline once at the
# stop.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=65536
start_broker
socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
head -c $size /dev/urandom > "$T/from-a"
head -c $size /dev/urandom > "$T/from-b"
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw/test
hex
[network a]
port = $T/a
[network b]
port = $T/b
CONF
subscribe "$T/sub" watcher 'gw/test/#'
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: a: online$'
wait_for "$T/err" '^plugin-host: b: online$'
wait_for "$T/sub" "^gw/test/b/status $(printf online | xxd -p)\$"

start=$(now_ms)
exec {A}<> "$T/a-far"
exec {B}<> "$T/b-far"
background cat "$T/from-a" >&"$A"
background cat "$T/from-b" >&"$B"
wait_payload "$T/sub" gw/test/a/1 $size 60
wait_payload "$T/sub" gw/test/b/1 $size 60
ms=$(( $(now_ms) - start ))
payload_of "$T/sub" gw/test/a/1 > "$T/got-a"
payload_of "$T/sub" gw/test/b/1 > "$T/got-b"
cmp "$T/from-a" "$T/got-a" || fail "gw/test/a/1 is not what a's far end sent"
cmp "$T/from-b" "$T/got-b" || fail "gw/test/b/1 is not what b's far end sent"
# stdout names each record's network.
grep -q '^a/1 ' "$T/out" || fail "no a/1 records on stdout"
grep -q '^b/1 ' "$T/out" || fail "no b/1 records on stdout"
! grep -Ev '^[ab]/1 [0-9A-F]+$' "$T/out" | grep -q . || fail "other stdout lines: $(grep -Ev '^[ab]/1 ' "$T/out" | head -n 3)"

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
wait_for "$T/sub" "^gw/test/status $(printf offline | xxd -p)\$"
[ "$(last_payload "$T/sub" gw/test/a/status)" = offline ] || fail "a is not offline at the stop"
[ "$(last_payload "$T/sub" gw/test/b/status)" = offline ] || fail "b is not offline at the stop"
# Each network's offline goes out once at the stop.
off=$(printf offline | xxd -p) on=$(printf online | xxd -p)
for n in a b; do
  count=$(awk -v topic="gw/test/$n/status" -v on="$on" -v off="$off" \
    '$1 == topic && $2 == on { n = 0 } $1 == topic && $2 == off { n++ } END { print n + 0 }' "$T/sub")
  [ "$count" -eq 1 ] || fail "$n's offline status was published $count times at the stop"
done
# A new subscriber gets the retained states.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t gw/test/status -C 1 -W 5 > "$T/retained"
[ "$(cat "$T/retained")" = offline ] || fail "retained gw/test/status is '$(cat "$T/retained")'"
echo "two lines at once: $size bytes each in $ms ms, $(( size * 1000 / ms )) B/s per line"
