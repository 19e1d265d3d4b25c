#!/usr/bin/env bash
# A reload that changes the baud rate in the middle of 128 KiB each way, while the far end
# of the pseudo-terminal stops reading for 1 s around the SIGHUP: the bytes plugin-host
# wrote then wait unread in the far end's input when the port is closed, reopened and
# flushed. Every byte counted as sent must arrive, and every other byte must be counted.
# Run twice: on an idle machine, and again with every core kept busy, where the kernel is
# late to move bytes too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=131072
head -c $size /dev/urandom > "$T/to-line"
head -c $size /dev/urandom > "$T/from-line"
xxd -p -c 128 "$T/to-line" > "$T/to-line.hex"

# The far end holds the master of a pair itself (nothing between it and plugin-host's
# port): it sends from-line, copies what arrives to far, and on SIGUSR1 reads nothing for
# 1 s; it says when its input is full (FIONREAD 4095: what follows waits in the kernel's
# buffers before it) and, at the end of the pause, how many bytes had waited unread.
far_end='
import fcntl, os, pty, select, signal, sys, termios, time, tty
master, slave = pty.openpty()
tty.setraw(slave)  # kept open, so that the pair lives while the port closes and reopens
folder = sys.argv[1]
os.set_blocking(master, False)
send = open(folder + "/from-line", "rb").read()
far = os.open(folder + "/far", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
notes = open(folder + "/far.notes", "w", buffering=1)
paused_until = 0.0
full = False
def unread():
    return int.from_bytes(fcntl.ioctl(master, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)
def pause(*_):
    global paused_until, full
    paused_until = time.monotonic() + 1.0
    full = False
    notes.write("paused\n")
signal.signal(signal.SIGUSR1, pause)
notes.write("path " + os.ttyname(slave) + "\n")
sent = 0
while True:
    now = time.monotonic()
    if paused_until and now >= paused_until:
        notes.write("resumed with %d unread\n" % unread())
        paused_until = 0.0
    if paused_until and not full and unread() >= 4095:
        full = True
        notes.write("full\n")
    reading = not paused_until
    wait = min(0.01, max(0.0, paused_until - now)) if paused_until else 0.1
    try:
        r, w, _ = select.select([master] if reading else [], [master] if sent < len(send) else [], [], wait)
    except InterruptedError:
        continue
    if r:
        try:
            os.write(far, os.read(master, 65536))
        except BlockingIOError:
            pass
    if w:
        try:
            sent += os.write(master, send[sent:sent + 4096])
        except BlockingIOError:
            pass
'

# count NAME: the number before "NAME" in plugin-host's stop line.
stop_count() {
  sed -nE "s/^plugin-host: stopped: (.*, )?([0-9]+) $1.*/\\2/p" "$T/err" | head -n 1
}

run_once() {
  local what=$1 far_pid path unread to_line from_line lost_in unsent far out
  rm -f "$T/far" "$T/far.notes" "$T/out" "$T/err"
  background python3 -c "$far_end" "$T"
  far_pid=${PIDS[-1]}
  wait_for "$T/far.notes" '^path '
  path=$(sed -n 's/^path //p' "$T/far.notes")
  # One tick a 100 ms at most, so that the stream is still flowing at the pause.
  printf 'port = %s\nbaud = 9600\nhex = yes\nraw-out = yes\nmin-tick = 100\n' "$path" > "$T/config"
  start_host --config "$T/config"
  wait_for "$T/err" '^plugin-host: online$'
  cat "$T/to-line.hex" >&"$IN" &
  PIDS+=("$!")
  local feeder=$!
  wait_size "$T/far" $(( size / 2 )) $(( 40 * PH_SLOW ))
  kill -USR1 "$far_pid"
  wait_for "$T/far.notes" '^(full|resumed with .*)$'
  grep -q '^full$' "$T/far.notes" || fail "$what: the far end's input did not fill within its pause"
  sed -i 's/^baud = 9600$/baud = 19200/' "$T/config"
  kill -HUP "$HOST_PID"
  wait_for "$T/err" "^plugin-host: opened $path \\(19200 "
  wait_for "$T/far.notes" '^resumed with ' 10
  unread=$(sed -nE 's/^resumed with ([0-9]+) unread$/\1/p' "$T/far.notes")
  # All of from-line has reached plugin-host when its output and its counts add up to it.
  local limit=$(( 60 * PH_SLOW * 10 )) i=0 have
  while :; do
    have=$(sed -nE 's/^plugin-host: flush of .*: ([0-9]+) received bytes? discarded unread$/\1/p' "$T/err" |
      awk -v out="$(stat -c %s "$T/out")" '{ s += $1 } END { print s + out }')
    [ "$have" -ge $size ] && break
    i=$((i + 1))
    [ $i -le $limit ] || fail "$what: from the line, $have of $size bytes arrived or were counted"
    sleep 0.1
  done
  wait "$feeder" || fail "$what: the input was not all taken"
  end_input 60
  to_line=$(stop_count 'bytes to the line')
  from_line=$(stop_count 'from the line')
  lost_in=$(stop_count 'received and discarded')
  if [ -z "$to_line" ] || [ -z "$from_line" ] || [ -z "$lost_in" ]; then fail "$what: no stop line"; fi
  unsent=$(sed -nE 's/^plugin-host: ([0-9]+) bytes? not sent: .*/\1/p' "$T/err" | head -n 1)
  unsent=${unsent:-0}
  # The far end goes on reading after plugin-host stopped: wait for what was counted as sent.
  i=0
  until [ "$(stat -c %s "$T/far")" -ge "$to_line" ] || [ $i -ge $(( 100 * PH_SLOW )) ]; do
    i=$((i + 1))
    sleep 0.1
  done
  far=$(stat -c %s "$T/far")
  out=$(stat -c %s "$T/out")
  kill "$far_pid"
  wait "$far_pid" 2>/dev/null || true
  [ "$far" -eq "$to_line" ] || fail "$what: plugin-host counted $to_line bytes to the line, the far end got $far"
  [ $(( to_line + unsent )) -eq $size ] ||
    fail "$what: to the line $to_line and $unsent counted as not sent, of $size"
  if [ "$unsent" -eq 0 ]; then
    [ "$HOST_STATUS" -eq 0 ] || fail "$what: exit status $HOST_STATUS with every byte sent"
    cmp "$T/to-line" "$T/far" || fail "$what: the far end did not get the input"
  else
    [ "$HOST_STATUS" -eq 1 ] || fail "$what: exit status $HOST_STATUS with $unsent bytes not sent"
  fi
  [ "$out" -eq "$from_line" ] || fail "$what: plugin-host counted $from_line bytes from the line, wrote $out"
  [ $(( from_line + lost_in )) -eq $size ] ||
    fail "$what: from the line $from_line and $lost_in counted as discarded, of $size"
  echo "$what: to the line $to_line of $size arrived, $unsent counted as not sent;" \
       "from the line $from_line, $lost_in counted as discarded; $unread bytes waited unread at the reload"
}

run_once idle

# Every core busy: loops that end by themselves in 150 s, and with the test however it ends.
busy=()
for _ in $(seq "$(nproc)"); do
  # shellcheck disable=SC2016  # SECONDS is the loop's own
  background bash -c 'while [ "$SECONDS" -lt 150 ]; do :; done'
  busy+=("${PIDS[-1]}")
done
run_once busy
kill "${busy[@]}"
