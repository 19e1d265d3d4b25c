#!/usr/bin/env bash
# SIGHUP re-reads --config and updates the network: a new baud rate makes the driver close
# the port and open it again, with the new speed on the device, and the line goes on.
# (A pseudo-terminal keeps its speed but forces 8 data bits and no parity, so only the
# speed can be read back from the device.)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
printf '# the line\nport = %s\nbaud = 9600\nparity = even\n' "$T/a" > "$T/config"
start_host --config "$T/config"
wait_for "$T/err" "^plugin-host: opened $T/a \\(9600 8E1, flow none\\)\$"
[ "$(stty -F "$T/a" speed)" = 9600 ] || fail "the device runs at $(stty -F "$T/a" speed)"

sed -i 's/^baud = 9600$/baud = 19200/' "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: opened $T/a \\(19200 8E1, flow none\\)\$"
[ "$(stty -F "$T/a" speed)" = 19200 ] || fail "the device runs at $(stty -F "$T/a" speed)"

# The order of what happened: reload, close, offline, open, online.
sed -n '/reloaded/,$p' "$T/err" | grep -E '^plugin-host: (reloaded|closed|offline|opened|online)' |
  sed -E 's/^plugin-host: ([a-z]+).*/\1/' | tr '\n' ' ' > "$T/order"
[ "$(cat "$T/order")" = "reloaded closed offline opened online " ] ||
  fail "the reload went: $(cat "$T/order")"

attach "$T/b" "$T/far"
printf 'after the reopen\n' >&"$IN"
wait_for "$T/far" 'after the reopen'

# A config that no longer parses leaves everything as it was.
printf 'baud = fast\n' > "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" 'reload: .*--baud.*the settings stay as they were'
[ "$(grep -c '^plugin-host: opened' "$T/err")" -eq 2 ] || fail "the bad config reopened the port"

# To a device that is not there and back: the failed open leaves the driver holding the
# closed port's handle, and the close it sends with it on the way back does nothing.
printf 'port = %s\n' "$T/gone" > "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: cannot open $T/gone: No such file or directory\$"
printf 'port = %s\nbaud = 19200\n' "$T/a" > "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: opened $T/a \\(19200 8N1, flow none\\)\$"
printf 'back again\n' >&"$IN"
wait_for "$T/far" 'back again'
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
[ "$(grep -c '^plugin-host: closed' "$T/err")" -eq 3 ] ||
  fail "closes: $(grep '^plugin-host: closed' "$T/err" | tr '\n' ' ')"
