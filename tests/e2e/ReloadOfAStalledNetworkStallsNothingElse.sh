#!/usr/bin/env bash
# A reload of a network whose device takes no output waits for that drain as the
# network's own state: a healthy network's records keep coming without a gap, a storm of
# SIGHUPs makes no queue of reloads, and SIGTERM is honoured at once.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair "$T/stall" "$T/stall-far"  # nobody reads the far end: the line fills and stops
socat_pair "$T/ok" "$T/ok-far"
# The healthy device sends a line every 50 ms.
background python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
n = 0
while True:
    n += 1
    os.write(fd, b"beat %d\n" % n)
    time.sleep(0.05)
' "$T/ok-far"

config() {  # config BAUD: the stalled network at BAUD, the healthy one unchanged
  printf '[network stall]\nport = %s\nbaud = %s\n[network ok]\nport = %s\n' \
    "$T/stall" "$1" "$T/ok" > "$T/config"
}
config 9600
head -c 200000 /dev/zero | tr '\0' 's' | fold -w 99 > "$T/input"
start_host --config "$T/config" --input stall --json
background cp "$T/input" "$T/in"
wait_for "$T/out" '"network":"ok"'
# The stalled network's output is stuck: its backlog is full.
sleep 1

# 20 SIGHUPs, each at a changed speed of the stalled network.
hup_start=$(now_ms)
for i in $(seq 1 20); do
  if [ $((i % 2)) -eq 1 ]; then config 19200; else config 9600; fi
  kill -HUP "$HOST_PID"
  sleep 0.05
done
sleep 1
term_at=$(now_ms)
kill -TERM "$HOST_PID"
wait_exit 10
took=$(( $(now_ms) - term_at ))
[ "$HOST_STATUS" -eq 143 ] || fail "SIGTERM exit status $HOST_STATUS"
[ "$took" -le $(( 1000 * PH_SLOW )) ] || fail "SIGTERM honoured after $took ms"

# The healthy network's records from the first SIGHUP on: no gap of 300 ms or more.
python3 - "$T/out" "$hup_start" "$term_at" $(( 300 * PH_SLOW )) <<'PY' || fail "the healthy network stalled"
import datetime, json, sys
start, end, limit = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
times = []
for line in open(sys.argv[1]):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("network") != "ok" or "time" not in r:
        continue
    t = datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00")).timestamp() * 1000
    if start <= t <= end:
        times.append(t)
if len(times) < 2:
    sys.exit("only %d records of ok while the SIGHUPs came" % len(times))
gap = max(b - a for a, b in zip(times, times[1:]))
if gap >= limit:
    sys.exit("a gap of %d ms between ok's records" % gap)
PY
grep -q 'reloaded ' "$T/err" || fail "no reload was done"
