#!/usr/bin/env bash
# At the stop plugin-host unsubscribes from the set topics before it removes the networks.
# A set message that the broker sent before it took the unsubscribe still arrives: it is
# not written (its network is going), but plugin-host's client has acknowledged it, so it
# is counted and the exit status is 1. Every set message the broker delivered is either
# written to the line or in that count; one published after the unsubscribe was taken
# reaches no one, and is the publisher's to see (the broker has no subscriber for it).
#
# The broker is held (SIGSTOP) while a publisher's messages wait in its socket and the
# stop begins; once it goes on it reads them before plugin-host's unsubscribe, which came
# later, so they reach plugin-host during the stop, whatever the machine's speed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker "log_type debug"
socat_pair "$T/a" "$T/a-far"
attach "$T/a-far" "$T/got"
# wait_count FILE TEXT N: until FILE has N lines holding TEXT.
wait_count() {
  local n=0
  until [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]; do
    n=$((n + 1))
    [ $n -le $((100 * PH_SLOW)) ] || fail "$(grep -cF -- "$2" "$1") lines with '$2' in $1, not $3"
    sleep 0.1
  done
}
# Starts plugin-host the Nth time, and returns once the broker has its subscription.
ph() {
  start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --mqtt-client-id ph \
    --stats-interval 0 --linger $((1000 * PH_SLOW)) --port "$T/a"
  wait_count "$T/broker.log" ': ph 1 gw/+/+/set' "$1"
}
set_msg() {
  mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t gw/line/1/set -m "$1"
}
# The set messages the broker sent to plugin-host so far.
delivered() {
  grep -c "Sending PUBLISH to ph (.*'gw/line/1/set'" "$T/broker.log" || true
}
late='^plugin-host: MQTT: ([0-9]+) set messages? arrived during the stop and (was|were) not written$'

# Set messages before the stop are written, and nothing is counted: exit status 0.
ph 1
set_msg 'w1;'
wait_size "$T/got" 3
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS with every set message written"
! grep -Eq "$late" "$T/err" || fail "$(grep -E "$late" "$T/err")"
[ "$(delivered)" -eq 1 ] || fail "the broker delivered $(delivered) set messages, not 1"

# Set messages that arrive during the stop.
mv "$T/err" "$T/err.first"
ph 2
set_msg 'w2;'
wait_size "$T/got" 6
rm -f "$T/pub.in"
mkfifo "$T/pub.in"
exec {P}<> "$T/pub.in"
background mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -i pub -q 1 -t gw/line/1/set -l <&"$P"
wait_for "$T/broker.log" ' as pub '
# The broker's end of each client's connection, by the client's port.
peer_of() {
  sed -nE "s/.*New client connected from 127\\.0\\.0\\.1:([0-9]+) as $1 .*/\\1/p" "$T/broker.log" |
    tail -n 1
}
# What the broker has not read yet from the client at port $1.
unread() {
  ss -Htn state established "( sport = :$BROKER_PORT and dport = :$1 )" | awk '{ print $1 + 0 }'
}
# Waits until the held broker has bytes unread from the client at port $1; $2 says what
# it waits for.
wait_unread() {
  local n=0
  until [ "$(unread "$1")" -gt 0 ]; do
    n=$((n + 1))
    [ $n -le $((100 * PH_SLOW)) ] || { kill -CONT "$BROKER_PID"; fail "$2"; }
    sleep 0.1
  done
}
pub_port=$(peer_of pub) ph_port=$(peer_of ph)
# plugin-host's acknowledgement of w2 is the last thing it sends before the stop.
wait_count "$T/broker.log" 'Received PUBACK from ph ' 2
if [ -z "$pub_port" ] || [ -z "$ph_port" ]; then fail "no client ports in the broker's log"; fi
kill -STOP "$BROKER_PID"
printf 'l1;\nl2;\nl3;\n' >&"$P"
wait_unread "$pub_port" "the publisher sent nothing"
# The end of input starts the stop after the linger; the unsubscribe is the first thing
# plugin-host sends the held broker.
exec {IN}>&-
IN=""
wait_unread "$ph_port" "plugin-host did not unsubscribe"
kill -CONT "$BROKER_PID"
wait_exit 30
grep -q "Received UNSUBSCRIBE from ph" "$T/broker.log" || fail "no unsubscribe in the broker's log"

# Each delivered set message is written or counted; w2 was the only one written.
[ "$(cat "$T/got")" = 'w1;w2;' ] || fail "the line got: $(cat "$T/got")"
counted=$(sed -nE "s/$late/\\1/p" "$T/err")
sent=$(( $(delivered) - 2 ))
[ "$sent" -ge 1 ] || fail "no set message reached plugin-host during the stop"
[ "${counted:-0}" -eq "$sent" ] ||
  fail "$sent set messages arrived during the stop, ${counted:-none} counted: $(grep 'set message' "$T/err")"
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with $counted set messages not written"
