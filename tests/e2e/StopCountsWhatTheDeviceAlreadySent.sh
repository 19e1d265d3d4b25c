#!/usr/bin/env bash
# A device that answers one request with 20000 bytes, all of them held by the kernel at
# once: at the stop every byte is either reported or counted as received and discarded,
# and the exit status is 0 only when all were reported.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The device: a pseudo-terminal whose master answers the first byte it reads with 20000
# bytes, written before plugin-host has read any of them (a raw pty holds about 22 KiB).
cat > "$T/device.py" <<'PY'
import os, pty, sys, tty
master, slave = pty.openpty()
tty.setraw(slave)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(os.ttyname(slave))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
os.read(master, 1)
os.write(master, b"y" * 20000)
with open(sys.argv[1] + ".sent", "w") as f:
    f.write("sent\n")
try:
    while os.read(master, 1 << 16):  # until plugin-host is gone
        pass
except OSError:
    pass
PY

answer() {  # answer NAME LINGER-ARGS...: one run against a fresh device
  local name=$1 status=0
  shift
  background python3 "$T/device.py" "$T/$name"
  wait_size "$T/$name" 1
  printf 'go\n' | host "$(cat "$T/$name")" --no-lock "$@" > "$T/out" 2> "$T/err" || status=$?
  [ -e "$T/$name.sent" ] || fail "$name: the device never answered"
  local shown counted
  shown=$(tr -cd y < "$T/out" | wc -c)
  counted=$(sed -n 's/^plugin-host: \([0-9]*\) received bytes\? not reported: .* received and discarded$/\1/p' "$T/err")
  counted=${counted:-0}
  [ $((shown + counted)) -eq 20000 ] ||
    fail "$name: $shown bytes shown and $counted counted, of 20000"
  if [ "$counted" -gt 0 ]; then
    [ "$status" -eq 1 ] || fail "$name: $counted bytes discarded, exit status $status"
  else
    [ "$status" -eq 0 ] || fail "$name: all shown, exit status $status"
  fi
  RESULT_COUNTED=$counted
}

# The default linger ends before the answer is all read: the rest is counted. The line is
# paced as a slow one (a tick each 100 ms), so that the answer outlasts the linger.
answer short --min-tick 100
[ "$RESULT_COUNTED" -gt 0 ] || fail "the short linger read the whole answer; nothing was counted"
# A long linger reads it all.
answer long --min-tick 100 --linger $(( 6000 * PH_SLOW ))
[ "$RESULT_COUNTED" -eq 0 ] || fail "a long linger still discarded $RESULT_COUNTED bytes"
