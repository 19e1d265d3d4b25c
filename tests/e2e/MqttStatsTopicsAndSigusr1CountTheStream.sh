#!/usr/bin/env bash
# With --stats-interval 1 the retained counters of each network and of the run appear on
# P/NAME/stats and P/stats within the interval, and their byte counts are what was sent
# each way. SIGUSR1 prints the same counts on stderr at once, and the stream goes on with
# nothing lost.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw/st
stats-interval = 1
hex
[network a]
port = $T/a
[network b]
port = $T/b
CONF
subscribe "$T/sub" watcher 'gw/st/#'
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: a: online$'
wait_for "$T/err" '^plugin-host: b: online$'
online=$(now_ms)
attach "$T/a-far" "$T/far"

# stats_has TOPIC REGEX: the last payload of TOPIC matches.
stats_has() {
  last_payload "$T/sub" "$1" | grep -Eq -- "$2"
}
# wait_stats TOPIC REGEX [SECONDS]: until the last payload of TOPIC matches.
wait_stats() {
  local limit=$(( ${3:-5} * PH_SLOW * 10 )) i=0
  until stats_has "$1" "$2"; do
    i=$((i + 1))
    [ $i -le $limit ] || fail "$1 never matched '$2'; last: $(last_payload "$T/sub" "$1")"
    sleep 0.1
  done
}

# Within the interval (and the time of a turn): all three topics, each a JSON object.
for topic in gw/st/a/stats gw/st/b/stats gw/st/stats; do
  wait_stats "$topic" '^\{.*\}$' 2
done
ms=$(( $(now_ms) - online ))
[ "$ms" -le $(( 2000 * PH_SLOW )) ] || fail "the stats topics took $ms ms with --stats-interval 1"
for topic in gw/st/a/stats gw/st/b/stats gw/st/stats; do
  last_payload "$T/sub" "$topic" | python3 -c 'import json, sys; json.load(sys.stdin)' ||
    fail "$topic is no JSON: $(last_payload "$T/sub" "$topic")"
done
stats_has gw/st/b/stats '"network":"b"' || fail "b's stats do not name it"

# 3000 bytes to the line, 2000 from it.
head -c 3000 /dev/urandom > "$T/to"
head -c 2000 /dev/urandom > "$T/from"
xxd -p -c 100 "$T/to" >&"$IN"
cat "$T/from" >&"$FAR"
wait_size "$T/far" 3000 10
wait_payload "$T/sub" gw/st/a/1 2000 10
wait_stats gw/st/a/stats '"bytes_to_line":3000,"bytes_from_line":2000,'
wait_stats gw/st/stats '"bytes_to_line":3000,"bytes_from_line":2000,'
stats_has gw/st/b/stats '"bytes_to_line":0,"bytes_from_line":0,' || fail "b counted bytes of a's"
stats_has gw/st/a/stats '"records_waiting":0,' || fail "a's records still wait"
stats_has gw/st/stats '"broker_connected":true,"broker_reconnects":0,' || fail "P/stats: broker"
# New subscribers get the last counters: they are retained.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t gw/st/a/stats -C 1 -W 5 > "$T/retained"
grep -q '"network":"a"' "$T/retained" || fail "gw/st/a/stats is not retained"

# SIGUSR1: the counts at once, on stderr, and the run goes on.
kill -USR1 "$HOST_PID"
wait_for "$T/err" '^  a online: 3000 bytes to the line, 2000 from it, ' 5
grep -Eq '^plugin-host: up [0-9]+ s, 2 of 2 networks online, broker connected' "$T/err" ||
  fail "no run line after SIGUSR1: $(tail -n 5 "$T/err")"
grep -q '^  b online: 0 bytes to the line, 0 from it, ' "$T/err" || fail "no line for b"
kill -0 "$HOST_PID" || fail "plugin-host ended at SIGUSR1"

head -c 1000 /dev/urandom > "$T/to2"
head -c 500 /dev/urandom > "$T/from2"
xxd -p -c 100 "$T/to2" >&"$IN"
cat "$T/from2" >&"$FAR"
wait_size "$T/far" 4000 10
wait_payload "$T/sub" gw/st/a/1 2500 10
cat "$T/to" "$T/to2" | cmp - "$T/far" || fail "the far end did not get every byte in order"
payload_of "$T/sub" gw/st/a/1 > "$T/got"
cat "$T/from" "$T/from2" | cmp - "$T/got" || fail "gw/st/a/1 is not what the far end sent"
wait_stats gw/st/a/stats '"bytes_to_line":4000,"bytes_from_line":2500,'
stats_has gw/st/a/stats '"lost":\{"to_line":0,"from_line":0,' || fail "a counted a loss"

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
