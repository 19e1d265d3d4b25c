#!/usr/bin/env bash
# With the broker down, a peer sends numbered lines while plugin-host, on a queue on disk,
# is killed with SIGKILL three times at random moments and started again on the same
# directory. Then the broker starts: every record that any run showed on stdout arrives,
# each with the user properties time (RFC 3339, UTC, ms) and seq, and the seq numbers of
# the network run 1, 2, 3, ... with no gap (nothing was dropped) and no repeat.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BROKER_PORT=$(free_port)
socat_pair "$T/a" "$T/a-far"
exec {A}<> "$T/a-far"
# shellcheck disable=SC2016  # the loop is the child's own
background bash -c 'i=0; while :; do i=$((i + 1)); printf "n%05d;" "$i"; sleep 0.02; done' >&"$A"
PEER_PID=${PIDS[-1]}

: > "$T/shown"
for run in 1 2 3; do
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --port "$T/a" --input none \
    --mqtt-queue-dir "$T/q"
  wait_for "$T/out" 'n[0-9]{5};' 20
  # A random moment: 0.3 to 2.3 s after the first record was shown.
  sleep "$(( RANDOM % 3 )).$(( RANDOM % 10 ))"
  kill -KILL "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  cat "$T/out" >> "$T/shown"
  cp "$T/err" "$T/err.$run"
done
kill "$PEER_PID" 2>/dev/null || true  # the peer stops: what follows is the queue only

start_broker
background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -V 5 -i watcher -c -q 1 \
  -F '%t %P %p' -t 'gw/line/1' > "$T/sub"
wait_for "$T/broker.log" ': watcher 1 ' 10
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --port "$T/a" --input none \
  --mqtt-queue-dir "$T/q"
wait_for "$T/err" 'records? of an earlier run wait in ' 20
wait_for "$T/err" '^plugin-host: MQTT: connected to ' 20

# Every record shown by any run reaches the subscriber.
sed -n 's/^1 //p' "$T/shown" | tr ';' '\n' | grep -v '^$' | sort -u > "$T/seen"
[ "$(wc -l < "$T/seen")" -gt 10 ] || fail "too few records shown: $(wc -l < "$T/seen")"
last=$(tail -n 1 "$T/seen")
wait_for "$T/sub" "$last;" 40
awk '{ print $NF }' "$T/sub" | tr ';' '\n' | grep -v '^$' | sort -u > "$T/arrived"
comm -23 "$T/seen" "$T/arrived" > "$T/missing"
[ ! -s "$T/missing" ] || fail "$(wc -l < "$T/missing") shown records never arrived: $(head -n 3 "$T/missing")"

# Each message carries time and seq; seq has no gap and no repeat from 1 on.
grep -Ev '^gw/line/1 time:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z seq:[0-9]+ n[0-9;n]+$' \
  "$T/sub" > "$T/odd" || true
[ ! -s "$T/odd" ] || fail "messages without their properties: $(head -n 2 "$T/odd")"
sed -n 's/.* seq:\([0-9]*\) .*/\1/p' "$T/sub" | sort -n | uniq > "$T/seqs"
seq 1 "$(tail -n 1 "$T/seqs")" > "$T/expected"
diff "$T/expected" "$T/seqs" > "$T/diff" || fail "seq gaps: $(head -n 5 "$T/diff")"
# A record's seq is its own: one payload per seq, however often QoS 1 delivered it.
sed -n 's/.* seq:\([0-9]*\) \(.*\)/\1 \2/p' "$T/sub" | sort -u | awk '{ print $1 }' | uniq -d > "$T/twice"
[ ! -s "$T/twice" ] || fail "one seq for two payloads: $(head -n 3 "$T/twice")"
grep -q 'dropped' "$T/err" "$T"/err.* && fail "records were dropped: $(grep -h dropped "$T/err" "$T"/err.*)"

kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
