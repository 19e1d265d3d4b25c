#!/usr/bin/env bash
# One port locked by another program never downs the other networks: the locked network
# waits offline with one note and is tried again every 10 s, the other one carries its
# bytes, and once the lock goes the waiting network comes online. The exit status says
# what was done (not the 2 of bad usage).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
# Holds the lock of a port in a process of its own, as picocom would: its PID is $LOCKER.
lock_port() {
  # shellcheck disable=SC2016  # the inner shell expands its own $1
  background bash -c 'exec 9<> "$1"; flock 9; exec sleep 600' lock "$1"
  LOCKER=${PIDS[-1]}
}

lock_port "$T/b"
until ! flock -n "$T/b" true; do sleep 0.05; done
cat > "$T/config" <<CONF
[network a]
port = $T/a
[network b]
port = $T/b
CONF
attach "$T/a-far" "$T/a-got"
start_host --config "$T/config" --input a
wait_for "$T/err" "^plugin-host: a: online\$"
wait_for "$T/err" "^plugin-host: b: cannot open $T/b: it is locked by another program .*; offline, tried again every 10 s\$"

printf 'while b waits\n' >&"$IN"
wait_for "$T/a-got" 'while b waits'
kill -0 "$HOST_PID" || fail "plugin-host stopped while one network could run"
[ "$(grep -c "b: cannot open" "$T/err")" -eq 1 ] || fail "b's fault was said more than once"

kill "$LOCKER"
wait "$LOCKER" 2>/dev/null || true
wait_for "$T/err" "^plugin-host: b: online\$" $(( 15 ))
exec {F}<> "$T/b-far"
printf 'from b' >&"$F"
wait_for "$T/out" '^b/1 from b$'
end_input
[ "$HOST_STATUS" -ne 2 ] || fail "exit status 2 although a network ran"

# When no network can ever open, the start is bad usage (2).
lock_port "$T/a"
lock_port "$T/b"
until ! flock -n "$T/a" true && ! flock -n "$T/b" true; do sleep 0.05; done
status=0
host --config "$T/config" --linger 200 < /dev/null > "$T/out2" 2> "$T/err2" || status=$?
[ "$status" -eq 2 ] || fail "with every port locked the exit status is $status, not 2: $(cat "$T/err2")"
grep -q '^plugin-host: no network can open its port; stopping$' "$T/err2" || fail "said: $(cat "$T/err2")"
