#!/usr/bin/env bash
# A reload while the broker is away removes network b and adds c. The broker keeps its
# retained messages across its restart, so b's "online" of before the outage is still
# there when it comes back: plugin-host must replace it with "offline", publish c's state
# for the first time, and a's "online" again. Checked twice: in the order a persistent
# subscriber sees them, and in what the broker retains for a newcomer.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker "log_type debug"
for n in a b c; do socat_pair "$T/$n" "$T/$n-far"; done
write_config() {
  {
    echo "mqtt = 127.0.0.1:$BROKER_PORT"
    echo "mqtt-prefix = gw"
    echo "mqtt-client-id = ph"
    echo "stats-interval = 0"
    local n
    for n in "$@"; do printf '[network %s]\nport = %s\n' "$n" "$T/$n"; done
  } > "$T/config"
}
write_config a b
subscribe "$T/sub" watcher 'gw/status' 'gw/+/status'
start_host --config "$T/config" --input none
on=$(printf online | xxd -p) off=$(printf offline | xxd -p)
wait_for "$T/sub" "^gw/a/status $on\$"
wait_for "$T/sub" "^gw/b/status $on\$"

stop_broker
wait_for "$T/err" '^plugin-host: MQTT: lost the broker at '
write_config a c
kill -HUP "$HOST_PID"
wait_for "$T/err" '^plugin-host: reloaded .*: 0 networks changed, 1 added, 1 removed, 1 unchanged$'
wait_for "$T/err" '^plugin-host: c: online$'
seen=$(wc -l < "$T/sub")

broker_up || fail "the broker did not start again"
# What the subscriber got after the restart: its session was kept, so it sees each of
# plugin-host's states once they are published again.
after() { tail -n +"$((seen + 1))" "$T/sub"; }
for want in "gw/status $on" "gw/a/status $on" "gw/b/status $off" "gw/c/status $on"; do
  n=0
  until after | grep -qx "$want"; do
    n=$((n + 1))
    [ $n -le $((300 * PH_SLOW)) ] || fail "after the restart no '$want' in: $(after | tr '\n' ' ')"
    sleep 0.1
  done
done
# plugin-host never says b is online again ("online" is 6 bytes, "offline" 7). Asked of
# the broker's log: the subscriber may get a stale "online" again, the one in flight to
# it when the broker stopped.
awk '/ running$/ { since = "" } { since = since $0 "\n" } END { printf "%s", since }' "$T/broker.log" |
  grep "Received PUBLISH from ph (.*'gw/b/status'" > "$T/b-after" || true
! grep -q '(6 bytes))$' "$T/b-after" || fail "b was published online after its removal"
grep -q '(7 bytes))$' "$T/b-after" || fail "the broker got no offline for b: $(cat "$T/b-after")"

# A newcomer reads the retained states: every one of them current, b's stale one replaced.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'gw/status' -t 'gw/+/status' --retained-only \
  -C 4 -W $((10 * PH_SLOW)) -F '%t %p' > "$T/retained" || fail "retained read: $(cat "$T/retained")"
sort "$T/retained" > "$T/retained.sorted"
printf '%s\n' 'gw/a/status online' 'gw/b/status offline' 'gw/c/status online' 'gw/status online' \
  > "$T/retained.expected"
diff "$T/retained.expected" "$T/retained.sorted" > "$T/diff" ||
  fail "the retained states are not current: $(cat "$T/diff")"

kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
