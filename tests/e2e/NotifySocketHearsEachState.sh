#!/usr/bin/env bash
# plugin-host as a Type=notify service: a datagram socket that the test listens on, named
# by NOTIFY_SOCKET with WATCHDOG_USEC set, hears READY, then STATUS, then WATCHDOG pings,
# RELOADING and READY around a SIGHUP, and STOPPING at the stop, in that order.
source "$(dirname "$0")/lib.sh"

listen_notify

printf 'interval = 100\n' > "$T/run.conf"
# A 2 s watchdog: pings every second.
NOTIFY_SOCKET="$T/notify" WATCHDOG_USEC=2000000 start_host --config "$T/run.conf" --input none
wait_for "$T/heard" '^WATCHDOG=1$' 10
wait_for "$T/heard" '^STATUS=1 of 1 network online$' 10
kill -HUP "$HOST_PID"
wait_for "$T/err" 'reloaded' 10
wait_for "$T/heard" '^RELOADING=1$' 10
kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
wait_for "$T/heard" '^STOPPING=1$' 10

# Each state in its place; the pings and status changes between may be any number.
sed -e 's/^STATUS=.*/STATUS/' "$T/heard" | uniq > "$T/states"
first=$(head -n 1 "$T/states")
[ "$first" = READY=1 ] || fail "the first message is '$first': $(tr '\n' ' ' < "$T/heard")"
[ "$(tail -n 1 "$T/states")" = STOPPING=1 ] || fail "the last is not STOPPING=1: $(tr '\n' ' ' < "$T/heard")"
order=$(grep -n -m1 -x 'STATUS' "$T/states" | cut -d: -f1)
ping=$(grep -n -m1 -x 'WATCHDOG=1' "$T/states" | cut -d: -f1)
reload=$(grep -n -m1 -x 'RELOADING=1' "$T/states" | cut -d: -f1)
[ "$order" -lt "$ping" ] || fail "WATCHDOG before STATUS: $(tr '\n' ' ' < "$T/heard")"
[ "$(sed -n "$((reload + 1))p" "$T/states")" = READY=1 ] || fail "no READY=1 after RELOADING=1: $(tr '\n' ' ' < "$T/heard")"
[ "$(grep -c -x 'READY=1' "$T/states")" -eq 2 ] || fail "READY=1 not twice: $(tr '\n' ' ' < "$T/heard")"
echo "notify socket heard: $(tr '\n' ' ' < "$T/states")"
