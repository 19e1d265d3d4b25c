#!/usr/bin/env bash
# The broker's name is looked up against a DNS server that never answers (a resolver of
# plugin-host's own, bind-mounted over /etc/resolv.conf in a mount namespace; needs root).
# The line does not wait for it: an echo stream of 150 lines, one every 20 ms, comes back
# whole, in order and at its pace, and SIGTERM ends the run at once although the lookup
# still hangs.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 0
fi
# A UDP server on a loopback address of its own that reads every query and answers none.
background python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
print("listening", flush=True)
while True:
    s.recvfrom(4096)
' > "$T/dns.out"
wait_for "$T/dns.out" '^listening$' 10
echo 'nameserver 127.0.0.53' > "$T/resolv.conf"
echo 'options timeout:5 attempts:2' >> "$T/resolv.conf"

rm -f "$T/in"
mkfifo "$T/in"
# shellcheck disable=SC2016,SC2086  # $1 and $@ are the child shell's; the emulator splits
unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$T/resolv.conf" \
  $PH_EMULATOR "$PLUGIN_HOST" --mqtt broker.gateway.test --mqtt-prefix gw < "$T/in" > "$T/out" 2> "$T/err" &
HOST_PID=$!
PIDS+=("$HOST_PID")
exec {IN}> "$T/in"
wait_for "$T/err" '^plugin-host: online$' 10

start=$(now_ms)
for i in $(seq -w 1 150); do echo "e$i" >&"$IN"; sleep 0.02; done
wait_for "$T/out" 'e150$' 10
ms=$(( $(now_ms) - start ))
# The lines come back as records of whatever the line delivered at once: joined, the text.
[ "$(sed 's/^1 //' "$T/out" | tr -d '\n')" = "$(seq -w 1 150 | sed 's/^/e/' | tr -d '\n')" ] ||
  fail "the echo stream differs"
# 150 lines at 20 ms take 3 s and more; a loop held up by a 10 s lookup would take 13 s.
[ "$ms" -lt $(( 8000 * PH_SLOW )) ] || fail "150 lines took $ms ms"
grep -q 'connected to' "$T/err" && fail "connected to a broker that cannot be looked up"

stop=$(now_ms)
kill -TERM "$HOST_PID"
wait_exit 10
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
ms=$(( $(now_ms) - stop ))
[ "$ms" -lt $(( 4000 * PH_SLOW )) ] || fail "SIGTERM took $ms ms"
echo "150 lines in the lookup's shadow; SIGTERM took $ms ms"
