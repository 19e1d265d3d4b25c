# shellcheck shell=bash disable=SC2034  # what it sets is read by the tests that source it
# Shared by the end-to-end tests of plugin-host: each test sources this file, gets a
# scratch folder in $T, and everything it starts in the background is ended by its PID
# when the test exits, however it exits.
#
# ctest sets PLUGIN_HOST (the program), PH_EMULATOR (empty, or the qemu-arm command that
# runs it), PH_NOT_A_DRIVER (a shared library of the same machine without the driver's
# symbols) and PH_SLOW (how much longer to wait under emulation).
set -euo pipefail

: "${PLUGIN_HOST:?PLUGIN_HOST must name the plugin-host program}"
PH_EMULATOR=${PH_EMULATOR:-}
PH_SLOW=${PH_SLOW:-1}

T=$(mktemp -d "${TMPDIR:-/tmp}/plugin-host-e2e.XXXXXX")
PIDS=()
IN=""

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${KEEP_E2E:-}" ]; then echo "kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
# A test ended by a signal (its timeout) still cleans up.
trap 'exit 143' TERM INT

fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/out "$T"/err; do
    [ -s "$f" ] && { echo "--- $f (escaped, last lines)" >&2; tail -n 20 "$f" | cat -v >&2; }
  done
  exit 1
}

# Runs plugin-host in the foreground, under the emulator when there is one.
host() {
  # shellcheck disable=SC2086
  $PH_EMULATOR "$PLUGIN_HOST" "$@"
}

# Starts plugin-host in the background with stdin from a FIFO that the test holds open
# on $IN, stdout in $T/out and stderr in $T/err; $HOST_PID is its PID (not a subshell's,
# so that signals reach it).
start_host() {
  rm -f "$T/in"
  mkfifo "$T/in"
  # shellcheck disable=SC2086
  $PH_EMULATOR "$PLUGIN_HOST" "$@" < "$T/in" > "$T/out" 2> "$T/err" &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  exec {IN}> "$T/in"
}

# Ends plugin-host's input and waits for it to exit; its status is in $HOST_STATUS.
end_input() {
  exec {IN}>&-
  IN=""
  wait_exit "${1:-20}"
}

# Waits for plugin-host to exit by itself within N seconds (scaled).
wait_exit() {
  local limit=$(( $1 * PH_SLOW * 10 )) i=0
  while kill -0 "$HOST_PID" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le $limit ] || fail "plugin-host still running after $(( $1 * PH_SLOW )) s"
    sleep 0.1
  done
  HOST_STATUS=0
  wait "$HOST_PID" || HOST_STATUS=$?
}

# Waits until FILE has a line matching the extended regular expression.
wait_for() {
  local file=$1 pattern=$2 limit=$(( ${3:-10} * PH_SLOW * 10 )) i=0
  until [ -e "$file" ] && grep -Eq -- "$pattern" "$file"; do
    i=$((i + 1))
    [ $i -le $limit ] || fail "no line matching '$pattern' in $file"
    sleep 0.1
  done
}

# Waits until FILE holds at least N bytes.
wait_size() {
  local file=$1 size=$2 limit=$(( ${3:-10} * PH_SLOW * 10 )) i=0
  until [ -e "$file" ] && [ "$(stat -c %s "$file")" -ge "$size" ]; do
    i=$((i + 1))
    [ $i -le $limit ] || fail "$file has $(stat -c %s "$file" 2>/dev/null || echo no) bytes, not $size"
    sleep 0.1
  done
}

# The far end that --pty announced on stderr.
far_end_of() {
  wait_for "$T/err" '^plugin-host: far end: ' 10
  sed -n 's/^plugin-host: far end: //p' "$T/err" | head -n 1
}

# Runs a command in the background without plugin-host's input open, so that closing $IN
# still ends that input; its PID joins the cleanup.
background() {
  (
    if [ -n "$IN" ]; then exec {IN}>&-; fi
    exec "$@"
  ) <&0 &  # keep the caller's stdin: a background job would get /dev/null
  PIDS+=("$!")
}

# Opens a terminal device on $FAR and copies what arrives on it into FILE.
attach() {
  local device=$1 file=$2
  exec {FAR}<> "$device"
  background cat <&"$FAR" > "$file"
}

# A linked pair of pseudo-terminals made by socat, at $1 and $2 ($T/a and $T/b by default).
socat_pair() {
  local a=${1:-$T/a} b=${2:-$T/b}
  background socat pty,raw,echo=0,link="$a" pty,raw,echo=0,link="$b" 2> "$T/socat.err"
  local i=0
  until [ -e "$a" ] && [ -e "$b" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || fail "socat made no pty pair: $(cat "$T/socat.err")"
    sleep 0.05
  done
}

# A datagram socket at $T/notify, where a service manager would listen: each message it
# hears becomes a line of $T/heard, after the monotonic seconds it came with "stamped".
listen_notify() {
  cat > "$T/listen.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
stamped = len(sys.argv) > 3
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        text = s.recv(4096).decode()
        out.write(("%.3f %s\n" % (time.monotonic(), text)) if stamped else text + "\n")
PY
  background python3 "$T/listen.py" "$T/notify" "$T/heard" "$@"
  local i=0
  until [ -S "$T/notify" ]; do
    i=$((i + 1)); [ $i -le 100 ] || fail "the listener made no socket"; sleep 0.05
  done
}

# The bytes of FILE as one line of lower-case hex, for messages and comparisons.
hex_of() {
  xxd -p "$1" | tr -d '\n'
}

# Milliseconds on the monotonic-enough wall clock, for throughput figures.
now_ms() {
  date +%s%3N
}

# ---- A broker of the test's own ---------------------------------------------------------------

# A TCP port of 127.0.0.1 that nothing listens on just now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts mosquitto on a free port of 127.0.0.1 only, in $BROKER_PORT, with persistence in
# $T/broker so that a restart keeps the sessions and queues of persistent clients. Extra
# arguments are more lines for its configuration. $T/broker.log is its log.
start_broker() {
  mkdir -p "$T/broker"
  for _ in 1 2 3 4 5; do
    BROKER_PORT=$(free_port)
    {
      echo "listener $BROKER_PORT 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence true"
      echo "persistence_location $T/broker/"
      echo "user $(id -un)"  # as root it would switch to a user that cannot write $T
      echo "log_dest file $T/broker.log"
      echo "log_type error"; echo "log_type warning"; echo "log_type notice"
      echo "log_type information"; echo "log_type subscribe"
      echo "connection_messages true"
      local line
      for line in "$@"; do echo "$line"; done
    } > "$T/broker.conf"
    broker_up && return 0
    grep -q 'Address already in use' "$T/broker.log" 2>/dev/null || break
  done
  fail "mosquitto did not start: $(tail -n 5 "$T/broker.log" 2>/dev/null)"
}

# Starts the broker of $T/broker.conf again (after stop_broker); false if it did not run.
broker_up() {
  local before i=0
  before=$(broker_starts)
  background mosquitto -c "$T/broker.conf" 2>> "$T/broker.err"
  BROKER_PID=${PIDS[-1]}
  until [ "$(broker_starts)" -gt "$before" ]; do
    i=$((i + 1))
    kill -0 "$BROKER_PID" 2>/dev/null || return 1
    [ $i -le 100 ] || return 1
    sleep 0.05
  done
}

# How many times the broker has said it is running.
broker_starts() {
  # shellcheck disable=SC2002  # before the log exists, awk still has to print 0
  cat "$T/broker.log" 2>/dev/null | awk '/ running$/ { n++ } END { print n + 0 }'
}

# Stops the broker and waits until it has saved its state and gone.
stop_broker() {
  kill "$BROKER_PID" 2>/dev/null || true
  wait "$BROKER_PID" 2>/dev/null || true
}

# subscribe FILE ID TOPIC...: a persistent QoS 1 subscriber named ID in the background,
# one line per message in FILE, "TOPIC HEX-OF-PAYLOAD"; returns once the broker has its
# subscription.
subscribe() {
  subscribe_on "$BROKER_PORT" "$T/broker.log" "$@"
}

# subscribe_on PORT LOG FILE ID TOPIC...: subscribe, to the broker on PORT whose log is LOG.
subscribe_on() {
  local port=$1 log=$2 file=$3 id=$4 topic
  shift 4
  local args=()
  for topic in "$@"; do args+=(-t "$topic"); done
  background mosquitto_sub -h 127.0.0.1 -p "$port" -i "$id" -c -q 1 -F '%t %x' \
    "${args[@]}" > "$file"
  wait_for "$log" ": $id 1 " 10
}

# payload_of FILE TOPIC: the payloads of TOPIC in FILE (from subscribe), joined, as bytes.
payload_of() {
  awk -v topic="$2" '$1 == topic { print $2 }' "$1" | tr -d '\n' | xxd -r -p
}

# wait_payload FILE TOPIC SIZE [SECONDS]: until TOPIC's payloads in FILE add up to SIZE bytes.
wait_payload() {
  local file=$1 topic=$2 size=$3 limit=$(( ${4:-20} * PH_SLOW * 10 )) i=0 have=0
  while :; do
    have=$(awk -v topic="$topic" '$1 == topic { n += length($2) / 2 } END { print n + 0 }' "$file")
    [ "$have" -ge "$size" ] && return 0
    i=$((i + 1))
    [ $i -le $limit ] || fail "$topic has $have of $size bytes in $file"
    sleep 0.1
  done
}

# last_payload FILE TOPIC: the last payload of TOPIC in FILE, as text.
last_payload() {
  awk -v topic="$2" '$1 == topic { last = $2 } END { print last }' "$1" | xxd -r -p
}
