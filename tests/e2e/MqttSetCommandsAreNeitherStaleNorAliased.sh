#!/usr/bin/env bash
# Set messages obey the broker. A retained OPEN-GATE; on P/line/2/set never reaches the
# line, with MQTT 5 (the broker keeps it back) or 3.1.1 (ignored and noted). While the
# broker's ACL denies P/line/1/set, P/line/01/set is refused as no point id rather than
# written to point 1. A user that may not publish gets exit status 1 and a note that names
# the topic.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cat > "$T/acl" <<ACL
topic read gw/+/+/set
topic write gw/line/01/set
topic write gw/line/2/set
topic write gw/status
topic write gw/line/status
topic write gw/line/1
ACL
start_broker "acl_file $T/acl"
socat_pair "$T/a" "$T/a-far"
pub() { mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -V 5 -q 1 "$@"; }
pub -r -t gw/line/2/set -m 'OPEN-GATE;'

attach "$T/a-far" "$T/line"
expected=""
for protocol in 5 3.1.1; do
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --port "$T/a" \
    --point 1:40:string --point 2:40:string --mqtt-protocol "$protocol"
  wait_for "$T/err" '^plugin-host: MQTT: connected to '
  wait_for "$T/broker.log" ' gw/\+/\+/set$'
  pub -t gw/line/1/set -m 'one;' || true  # denied by the broker
  pub -t gw/line/01/set -m 'zero-one;'
  pub -t gw/line/2/set -m 'after;'
  expected="${expected}after;"
  wait_size "$T/line" ${#expected} 20
  [ "$(cat "$T/line")" = "$expected" ] || fail "protocol $protocol: the line got '$(cat -v "$T/line")'"
  wait_for "$T/err" '^plugin-host: MQTT: gw/line/01/set: not a point id \(plain decimal digits only\); 9 bytes not written$'
  if [ "$protocol" = 3.1.1 ]; then
    wait_for "$T/err" '^plugin-host: MQTT: gw/line/2/set: a retained set message is ignored, never written'
  else
    ! grep -q 'retained' "$T/err" || fail "MQTT 5 got the retained message: $(grep retained "$T/err")"
  fi
  end_input
  [ "$HOST_STATUS" -eq 0 ] || fail "protocol $protocol: exit status $HOST_STATUS"
  grep -q '^plugin-host: MQTT: 1 set message named no point id' "$T/err" || fail "no count of the refused set"
  mv "$T/err" "$T/err.$protocol"
done

# A user that may only read: every publish is refused, said at once, and the run fails.
echo 'topic read gw/#' > "$T/acl"
stop_broker
broker_up || fail "the broker did not start again"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw
wait_for "$T/err" '^plugin-host: MQTT: connected to '
echo hello >&"$IN"
wait_for "$T/err" '^plugin-host: MQTT: the broker refused a record on gw/line/1: not authorized$'
end_input
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with every publish refused"
grep -q '^plugin-host: MQTT: the broker refused 1 record (line 1 record 5 bytes)' "$T/err" ||
  fail "no count of the refused records"
