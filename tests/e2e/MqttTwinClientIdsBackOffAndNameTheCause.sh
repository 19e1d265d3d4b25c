#!/usr/bin/env bash
# Two gateways started with one --mqtt-client-id push each other off the broker: each
# connect of one ends the other's session. Each loss is noted, soon with the likely
# cause, and the back-off does not start over after a connection that lived only until
# the twin came back, even once the twin waits the longest back-off (10 s) before it does:
# the waits double from 0.5 s to 10 s and stay there, so the pair reconnects ever more
# slowly instead of storming the broker. Once one of them stops, the other connects for
# good and its records flow.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
subscribe "$T/sub" watcher 'one/line/1'
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix one --mqtt-client-id twin \
  --stats-interval 0 --port "$T/a" --input none
wait_for "$T/err" '^plugin-host: MQTT: connected to .* as twin,'
# shellcheck disable=SC2086  # PH_EMULATOR is a command and its arguments, or nothing
background $PH_EMULATOR "$PLUGIN_HOST" --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix two \
  --mqtt-client-id twin --stats-interval 0 --port "$T/b" --input none > "$T/out2" 2> "$T/err2"
TWO_PID=${PIDS[-1]}

lost='^plugin-host: MQTT: lost the broker at 127\.0\.0\.1:[0-9]+: '
# The waits of FILE's loss notes, one a line.
waits_of() {
  grep -E "$lost" "$1" | sed -E 's/.*; retrying in ([0-9.]+) s, .*/\1/'
}
# Six losses each, about 45 s: the waits of one gateway go 0.5, 1, 2, 4, 8 and 10 s, and
# its twin's connections last as long, so the last ones reach the longest back-off.
for f in "$T/err" "$T/err2"; do
  n=0
  until [ "$(waits_of "$f" | wc -l)" -ge 6 ]; do
    n=$((n + 1))
    [ $n -le $((600 + 100 * PH_SLOW)) ] || fail "$(basename "$f"): $(waits_of "$f" | wc -l) losses, not 6"
    sleep 0.1
  done
done
for f in "$T/err" "$T/err2"; do
  # The cause is named from the third loss in a row that came within seconds of its
  # connect (sooner if the broker says the session was taken over, which mosquitto 2.0
  # does not: it closes the old connection).
  grep -E "$lost" "$f" | tail -n +3 > "$T/losses"
  if grep -v 'within seconds of connecting (another client with the client id twin?); ' "$T/losses" > "$T/unnamed"; then
    fail "$(basename "$f"): a loss without its likely cause: $(head -n 1 "$T/unnamed")"
  fi
  # 0.5 s, then each wait twice the one before (at most 10 s): never back to 0.5 s.
  waits=$(waits_of "$f" | tr '\n' ' ')
  awk -v waits="$waits" 'BEGIN {
    n = split(waits, w, " "); want = 0.5
    for (i = 1; i <= n; i++) {
      if (w[i] + 0 != want) exit 1
      want = want * 2 > 10 ? 10 : want * 2
    }
  }' || fail "$(basename "$f"): the back-off went $waits"
done
# Every connection was a noted one: no reconnect storm behind the notes.
connects=$(grep -c ' as twin ' "$T/broker.log")
notes=$(( $(waits_of "$T/err" | wc -l) + $(waits_of "$T/err2" | wc -l) ))
[ "$connects" -le $((notes + 2)) ] || fail "$connects connections for $notes lost ones"

# The second one stops; the first reconnects after its back-off and stays.
kill -TERM "$TWO_PID"
n=0
while kill -0 "$TWO_PID" 2>/dev/null; do
  n=$((n + 1))
  [ $n -le $((200 * PH_SLOW)) ] || fail "the second gateway still runs after SIGTERM"
  sleep 0.1
done
wait "$TWO_PID" && two=0 || two=$?
[ "$two" -eq 143 ] || fail "the second gateway exited $two after SIGTERM"
losses=$(waits_of "$T/err" | wc -l)
# A record sent now waits in the queue until the back-off is over, then goes out.
exec {A}<> "$T/a-far"
printf 'still here;' >&"$A"
wait_for "$T/sub" "^one/line/1 $(printf 'still here;' | xxd -p)\$" 30
# It stays connected: a record now goes straight through and no loss follows.
printf 'and stays;' >&"$A"
wait_for "$T/sub" "^one/line/1 $(printf 'and stays;' | xxd -p)\$" 10
[ "$(waits_of "$T/err" | wc -l)" -eq "$losses" ] || fail "lost again: $(grep -E "$lost" "$T/err" | tail -n 1)"
kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
