# shellcheck shell=bash disable=SC2034  # what it sets is read by the tests that source it
# More than one broker for the e2e tests, sourced after lib.sh: broker I (1, 2, ...) runs
# on its own free port of 127.0.0.1, ${BROKER_PORTS[I]}, with its config in
# $T/broker-I.conf, its persistence in $T/broker-I/ and its log in $T/broker-I.log; it
# can be stopped and started again on the same port, with what it saved.

declare -a BROKER_PORTS=() BROKER_PIDS=()

# start_broker_n I [LINE...]: starts broker I; LINEs are more lines for its config.
start_broker_n() {
  local n=$1 line
  shift
  mkdir -p "$T/broker-$n"
  for _ in 1 2 3 4 5; do
    BROKER_PORTS[n]=$(free_port)
    {
      echo "listener ${BROKER_PORTS[n]} 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence true"
      echo "persistence_location $T/broker-$n/"
      echo "user $(id -un)"  # as root it would switch to a user that cannot write $T
      echo "log_dest file $T/broker-$n.log"
      echo "log_type error"; echo "log_type warning"; echo "log_type notice"
      echo "log_type information"; echo "log_type subscribe"
      echo "connection_messages true"
      for line in "$@"; do echo "$line"; done
    } > "$T/broker-$n.conf"
    broker_n_up "$n" && return 0
    grep -q 'Address already in use' "$T/broker-$n.log" 2>/dev/null || break
  done
  fail "mosquitto $n did not start: $(tail -n 5 "$T/broker-$n.log" 2>/dev/null)"
}

# start_brokers N: brokers 1 to N, each with the default config.
start_brokers() {
  local n
  for n in $(seq 1 "$1"); do start_broker_n "$n"; done
}

# How many times broker I has said it is running.
broker_n_starts() {
  # shellcheck disable=SC2002  # before the log exists, awk still has to print 0
  cat "$T/broker-$1.log" 2>/dev/null | awk '/ running$/ { n++ } END { print n + 0 }'
}

# Starts broker I again from its config (after stop_broker_n); false if it did not run.
broker_n_up() {
  local n=$1 before i=0
  before=$(broker_n_starts "$n")
  background mosquitto -c "$T/broker-$n.conf" 2>> "$T/broker-$n.err"
  BROKER_PIDS[n]=${PIDS[-1]}
  until [ "$(broker_n_starts "$n")" -gt "$before" ]; do
    i=$((i + 1))
    kill -0 "${BROKER_PIDS[n]}" 2>/dev/null || return 1
    [ $i -le 100 ] || return 1
    sleep 0.05
  done
}

# Stops broker I and waits until it has saved its state and gone.
stop_broker_n() {
  kill "${BROKER_PIDS[$1]}" 2>/dev/null || true
  wait "${BROKER_PIDS[$1]}" 2>/dev/null || true
}

# subscribe_n I FILE ID TOPIC...: lib.sh's subscribe, on broker I.
subscribe_n() {
  local n=$1
  shift
  subscribe_on "${BROKER_PORTS[n]}" "$T/broker-$n.log" "$@"
}

# "127.0.0.1:P1, 127.0.0.1:P2, ...": the brokers 1 to N for --mqtt.
broker_list() {
  local n list=""
  for n in $(seq 1 "$1"); do list+="${list:+, }127.0.0.1:${BROKER_PORTS[n]}"; done
  echo "$list"
}
