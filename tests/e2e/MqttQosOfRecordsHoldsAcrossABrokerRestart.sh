#!/usr/bin/env bash
# --mqtt-qos 0 and 2 across a broker restart mid-stream, with a subscriber that asks for
# QoS 2 and keeps its session: every record reaches it at the QoS plugin-host published
# it with. QoS 0 promises at most once: no record twice, and the records sent once both
# are back arrive. QoS 2 promises exactly once: every record, in order, none twice, also
# with the restarts made while QoS 2 exchanges are half done; and what a killed run left
# half done at the broker does not trouble the next run with its client id.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# log_type all: the broker logs each PUBLISH with its dup flag and each PUBREL. The QoS 2
# subscriber is away during its restarts: the broker keeps all of its queue.
start_broker "log_type all" "max_queued_messages 100000"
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
    --mqtt-client-id "gw$qos-host" --port "$T/a" --input none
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

# A dense stream of numbered lines, one record each (--split lf), written as fast as the
# line takes them; $NEXT is the number of the next.
NEXT=1
burst() {
  seq -f 'n%05g' "$NEXT" "$((NEXT + $1 - 1))" | cat >&"$A"
  NEXT=$((NEXT + $1))
}

# "AGAIN RELEASED" for client ID since the broker's last start: QoS 2 PUBLISHes it received
# once more (dup flag set) of those it had before that start, and PUBRELs for PUBLISHes it
# had before that start. Either is a QoS 2 exchange that the restart cut in the middle and
# that went on from the session. Packet ids do not wrap within this test.
resent() {
  awk -v id="$1" '
    / running$/ { start++ }
    $2 == "Received" && $3 == "PUBLISH" && $5 == id && $7 == "q2," {
      mid = substr($9, 2) + 0
      if ($6 == "(d1," && (mid in had) && had[mid] < start) again[start]++
      had[mid] = start
    }
    $2 == "Received" && $3 == "PUBREL" && $5 == id {
      mid = $7 + 0
      if ((mid in had) && had[mid] < start) released[start]++
    }
    END { print again[start] + 0, released[start] + 0 }' "$T/broker.log"
}

# How many records client ID has published to the broker (each once, without the dup
# flag), and of how many the broker has completed the exchange (PUBCOMP, each packet id once).
published() { grep -c "Received PUBLISH from $1 (d0, q2, r0, m[0-9]*, 'gw2f/line/1'" "$T/broker.log" || true; }
completed() { grep "Sending PUBCOMP to $1 (m" "$T/broker.log" | awk '{ print $NF }' | sort -u | wc -l; }

# Until client ID has connected N times, for at most S seconds (scaled).
wait_connects() {
  local i=0 limit=$(($3 * PH_SLOW * 10))
  until [ "$(connects "$1")" -ge "$2" ]; do
    i=$((i + 1))
    [ $i -le $limit ] || fail "$1 connected $(connects "$1") times, not $2"
    sleep 0.1
  done
}

# QoS 2 with the restart inside the exchanges: plugin-host is stopped (SIGSTOP) while the
# stream flows, so that the broker holds PUBLISHes whose PUBREC plugin-host has not read
# and PUBRELs it has not completed; the broker then stops (SIGTERM: it saves them with the
# session) and starts again on the same persistence before plugin-host goes on. What it
# had in flight must go again from the session: a PUBLISH with its packet id and the dup
# flag, a PUBREL for one the broker has; anything sent as new would arrive twice, anything
# dropped never. The timing is the system's: restarts go on until the log shows such
# exchanges cut by three of them, in at most 8. The subscriber's session is kept by the
# broker while it is away: what it then gets in one connection is what plugin-host
# delivered (its own exchanges with the broker are not cut by a restart).
watch2() {
  background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -i watcher-2f -c -q 2 \
    -F '%q %t %p' -t gw2f/line/1 >> "$T/sub2f"
  WATCHER_PID=${PIDS[-1]}
}

run_qos2_in_flight() {
  local id=gw2f-host round=0 cut=0 again released
  watch2
  wait_for "$T/broker.log" ": watcher-2f 2 " 10
  # A first record that reaches it shows the stream flows; then it goes away.
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw2f --mqtt-qos 2 \
    --mqtt-client-id "$id" --port "$T/a" --input none --split lf --split-keep=no
  wait_connects "$id" 1 10
  wait_for "$T/err" '^plugin-host: online$'  # the line is open and flushed
  burst 1
  wait_for "$T/sub2f" "^2 gw2f/line/1 n00001\$" 10
  wait_for "$T/broker.log" "Received PUBCOMP from watcher-2f " 10
  kill "$WATCHER_PID"
  wait_for "$T/broker.log" "Client watcher-2f (closed its connection|disconnected)" 10
  while [ $cut -lt 3 ]; do
    round=$((round + 1))
    [ $round -le 8 ] || fail "QoS 2: in 8 restarts the broker had QoS 2 exchanges cut $cut times, not 3"
    # Stopped as soon as the broker has a record of the burst, while the rest is in flight.
    local before deadline=$((SECONDS + 10 * PH_SLOW))
    before=$(published "$id")
    burst 400
    until [ "$(published "$id")" -gt "$before" ]; do
      [ $SECONDS -le $deadline ] || fail "QoS 2: the burst did not reach the broker"
      sleep 0.005
    done
    kill -STOP "$HOST_PID"
    stop_broker
    burst 50  # the line holds them until plugin-host goes on, with no broker
    broker_up || fail "the broker did not start again"
    kill -CONT "$HOST_PID"
    wait_connects "$id" $((round + 1)) 30
    # Retried, the exchanges go out at once after the CONNACK; the whole stream taken
    # shows they are done.
    burst 10
    deadline=$((SECONDS + 15 * PH_SLOW))
    until [ "$(completed "$id")" -ge $((NEXT - 1)) ]; do
      [ $SECONDS -le $deadline ] ||
        fail "QoS 2: the broker completed $(completed "$id") of $((NEXT - 1)) records"
      sleep 0.02
    done
    read -r again released < <(resent "$id")
    echo "round $round: $again PUBLISHes again (d1), $released PUBRELs again" >&2
    [ $((again + released)) -eq 0 ] || cut=$((cut + 1))
  done
  # The subscriber comes back to its session, and gets the queue and what follows.
  watch2
  burst 100
  local last=$((NEXT - 1))
  wait_for "$T/sub2f" "^2 gw2f/line/1 n$(printf %05d "$last")\$" 30
  kill -TERM "$HOST_PID"
  wait_exit 20
  [ "$HOST_STATUS" -eq 143 ] || fail "QoS 2: exit status $HOST_STATUS after SIGTERM"

  awk '{ print $1 }' "$T/sub2f" | sort -u > "$T/qos2f"
  [ "$(cat "$T/qos2f")" = 2 ] || fail "QoS 2: records arrived at QoS $(tr '\n' ' ' < "$T/qos2f")"
  awk '{ print $3 }' "$T/sub2f" > "$T/numbers2f"
  local twice
  twice=$(sort "$T/numbers2f" | uniq -d | head -n 5 | tr '\n' ' ')
  [ -z "$twice" ] || fail "QoS 2: records arrived twice: $twice"
  sort -c "$T/numbers2f" 2>/dev/null || fail "QoS 2: records out of order"
  seq -f 'n%05g' 1 "$last" | diff - "$T/numbers2f" > "$T/diff2f" ||
    fail "QoS 2: records lost: $(grep '^[<>]' "$T/diff2f" | head -n 5 | tr '\n' ' ')"
  # The session went on each time: every reconnect found it (session present, CONNACK 1).
  local kept
  kept=$(grep -c "Sending CONNACK to $id (1, 0)" "$T/broker.log" || true)
  [ "$kept" -eq "$round" ] || fail "QoS 2: the broker had the session at $kept of $round reconnects"
  QOS2_CONNECTS=$((round + 1))
}

# A run killed (SIGKILL) amid QoS 2 exchanges leaves its session at the broker, which
# holds them half done (as many as its receive quota); the next run with the client id starts a session anew, so that
# they neither come back nor fill the broker's receive quota: every record of the new
# run arrives once, none refused.
run_qos2_after_a_kill() {
  local id=gw2k-host
  background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -i watcher-2k -c -q 2 \
    -F '%q %t %p' -t gw2k/line/1 > "$T/sub2k"
  wait_for "$T/broker.log" ": watcher-2k 2 " 10
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw2k --mqtt-qos 2 \
    --mqtt-client-id "$id" --port "$T/a" --input none --split lf --split-keep=no
  wait_for "$T/err" '^plugin-host: online$'
  wait_for "$T/broker.log" "Sending CONNACK to $id " 10
  local deadline=$((SECONDS + 10 * PH_SLOW))
  burst 400
  until grep -q "Received PUBLISH from $id (d0, q2" "$T/broker.log"; do
    [ $SECONDS -le $deadline ] || fail "QoS 2: the burst did not reach the broker"
    sleep 0.005
  done
  # The broker stopped, what plugin-host publishes waits unread; it is killed, and the
  # broker, going on, takes those PUBLISHes from the closed connection and keeps them.
  local gone
  gone=$(grep -c "Client $id disconnected" "$T/broker.log" || true)
  kill -STOP "$BROKER_PID"
  sleep 0.5
  kill -KILL "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  kill -CONT "$BROKER_PID"
  deadline=$((SECONDS + 10))
  until [ "$(grep -c "Client $id disconnected" "$T/broker.log" || true)" -gt "$gone" ]; do
    [ $SECONDS -le $deadline ] || fail "QoS 2: the broker did not see the killed run go"
    sleep 0.05
  done
  [ "$(grep -c "Received PUBLISH from $id (d0, q2" "$T/broker.log")" -gt \
    "$(grep -c "Sending PUBCOMP to $id " "$T/broker.log")" ] ||
    fail "QoS 2: the killed run left no exchange half done"
  mv "$T/err" "$T/err.killed"
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw2k --mqtt-qos 2 \
    --mqtt-client-id "$id" --port "$T/a" --input none --split lf --split-keep=no
  wait_for "$T/err" '^plugin-host: online$'  # what the killed run left on the line is gone
  local first=$NEXT
  burst 100
  wait_for "$T/sub2k" "^2 gw2k/line/1 n$(printf %05d $((NEXT - 1)))\$" 30
  kill -TERM "$HOST_PID"
  wait_exit 20
  [ "$HOST_STATUS" -eq 143 ] || fail "QoS 2 after a kill: exit status $HOST_STATUS after SIGTERM"
  ! grep -q 'refused' "$T/err" || fail "QoS 2 after a kill: $(grep -m 1 refused "$T/err")"
  awk -v first="n$(printf %05d "$first")" '$3 >= first { print $3 }' "$T/sub2k" > "$T/numbers2k"
  seq -f 'n%05g' "$first" $((NEXT - 1)) | diff - "$T/numbers2k" > "$T/diff2k" ||
    fail "QoS 2 after a kill: $(grep '^[<>]' "$T/diff2k" | head -n 5 | tr '\n' ' ')"
  mv "$T/err" "$T/err.qos2k"
}

run_qos 0
run_qos 2
run_qos2_in_flight
run_qos2_after_a_kill

# QoS 2's once across the restart rests on a session that is not clean (c0), which the
# broker saved and plugin-host took up again; QoS 0 keeps a clean one (c1). A QoS 2 run
# starts its session anew: one clean connection ends what the broker kept under the id,
# and its first session connection finds none (CONNACK session present 0).
sessions() { grep -c "New client connected from .* as $1 (p5, c$2, k30)" "$T/broker.log" || true; }
for run in "gw0-host 1 2" "gw2-host 0 2" "gw2-host 1 1" "gw2f-host 0 $QOS2_CONNECTS" "gw2f-host 1 1"; do
  read -r id clean times <<< "$run"
  [ "$(sessions "$id" "$clean")" -eq "$times" ] ||
    fail "$id connected $(sessions "$id" "$clean") times with c$clean, not $times"
done
for id in gw2-host gw2f-host; do
  [ "$(grep -c "Sending CONNACK to $id (0, 0)" "$T/broker.log")" -eq 2 ] ||
    fail "$id: the broker had a session for it at the start"
done
