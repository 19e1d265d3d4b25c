#!/usr/bin/env bash
# With --no-drain only the driver's idle report brings received bytes back: slower, at most
# 127 bytes per kind-40 point and quiet tick, but plugin-host still never gives the driver
# more than its receive ring holds, so nothing is lost.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_host --pty --hex --raw-out --no-drain
far=$(far_end_of)
attach "$far" "$T/far"
wait_for "$T/err" '^plugin-host: online$'

head -c 2000 /dev/urandom > "$T/sent"
cat "$T/sent" >&"$FAR"
wait_size "$T/out" 2000 30
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
cmp "$T/sent" "$T/out" || fail "stdout is not what the far end wrote"
