#!/usr/bin/env bash
# --mqtt-qos 0 and 2 across a broker restart mid-stream, with a subscriber that asks for
# QoS 2 and keeps its session: every record reaches it at the QoS plugin-host published
# it with. QoS 0 promises at most once: no record twice, and the records sent once both
# are back arrive. QoS 2 promises exactly once: every record, in order, none twice.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
exec {A}<> "$T/a-far"

# Numbered lines, one every 20 ms, each its own record (the line goes quiet between them).
send_lines() {
  local i
  for i in $(seq -w "$1" "$2"); do printf 'n%s;' "$i" >&"$A"; sleep 0.02; done
}

# How many times client ID has connected to the broker.
connects() {
  grep -c "New client connected from .* as $1 " "$T/broker.log" || true
}

run_qos() {
  local qos=$1 watcher=watcher-$1
  background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -i "$watcher" -c -q 2 \
    -F '%q %t %x' -t "gw$qos/line/1" > "$T/sub$qos"
  wait_for "$T/broker.log" ": $watcher 2 " 10
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix "gw$qos" --mqtt-qos "$qos" \
    --port "$T/a" --input none
  wait_for "$T/err" '^plugin-host: MQTT: connected to '
  send_lines 0001 0060
  stop_broker
  wait_for "$T/err" '^plugin-host: MQTT: lost the broker at '
  send_lines 0061 0090
  broker_up || fail "the broker did not start again"
  wait_for "$T/err" '^plugin-host: MQTT: connected to .*' 30
  # The subscriber comes back by itself; what follows reaches it at any QoS.
  local i=0
  until [ "$(connects "$watcher")" -ge 2 ]; do
    i=$((i + 1))
    [ $i -le $((300 * PH_SLOW)) ] || fail "the subscriber did not come back"
    sleep 0.1
  done
  send_lines 0091 0120
  wait_for "$T/sub$qos" "$(printf 'n0120;' | xxd -p)\$" 30
  kill -TERM "$HOST_PID"
  wait_exit 20
  [ "$HOST_STATUS" -eq 143 ] || fail "QoS $qos: exit status $HOST_STATUS after SIGTERM"

  awk '{ print $1 }' "$T/sub$qos" | sort -u > "$T/qos$qos"
  [ "$(cat "$T/qos$qos")" = "$qos" ] || fail "QoS $qos: records arrived at QoS $(tr '\n' ' ' < "$T/qos$qos")"
  awk '{ print $3 }' "$T/sub$qos" | xxd -r -p | tr ';' '\n' | grep -v '^$' | sed 's/^n//' > "$T/numbers$qos"
  local twice
  twice=$(sort "$T/numbers$qos" | uniq -d | head -n 5 | tr '\n' ' ')
  [ -z "$twice" ] || fail "QoS $qos: records arrived twice: $twice"
  sort -c "$T/numbers$qos" 2>/dev/null || fail "QoS $qos: records out of order"
  if [ "$qos" -eq 2 ]; then
    seq -w 0001 0120 | diff - "$T/numbers$qos" > "$T/diff" ||
      fail "QoS 2: records lost: $(head -n 5 "$T/diff" | tr '\n' ' ')"
  else
    seq -w 0091 0120 | diff - <(grep -E '^(009[1-9]|01[0-2][0-9])$' "$T/numbers$qos") > "$T/diff" ||
      fail "QoS 0: records sent with both connected were lost: $(head -n 5 "$T/diff" | tr '\n' ' ')"
  fi
  mv "$T/err" "$T/err.qos$qos"
}

run_qos 0
run_qos 2

# QoS 2's once across the restart rests on a session that is not clean (c0), which the
# broker saved and plugin-host took up again; QoS 0 keeps a clean one (c1).
sessions() { grep -c "New client connected from .* as plugin-host-.* (p5, c$1, k30)" "$T/broker.log" || true; }
[ "$(sessions 0)" -eq 2 ] || fail "QoS 2 connected $(sessions 0) times with a kept session, not 2"
[ "$(sessions 1)" -eq 2 ] || fail "QoS 0 connected $(sessions 1) times with a clean session, not 2"
