#!/usr/bin/env bash
# The device vanishes in the middle of a hex stream and comes back at the same path: what
# it had not taken, and what the driver sent it on the way out, is kept and goes first
# after the reopen. The far end gets the stream byte-exact in two parts, except bytes
# counted as lost with the device, and the counts add up to the input.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

device() {
  background socat -u pty,raw,echo=0,link="$T/a" "OPEN:$1,creat,append" 2> "$T/socat.err"
  SOCAT=$!
  local i=0
  until [ -e "$T/a" ]; do
    i=$((i + 1)); [ $i -le 100 ] || fail "socat made no pty"; sleep 0.05
  done
}

size=30000
head -c $size /dev/urandom > "$T/data"
device "$T/far1"
# One tick a 100 ms at most, so that the device goes while the stream is flowing.
start_host "$T/a" --hex --min-tick 100
wait_for "$T/err" '^plugin-host: online$'
xxd -p -c 100 "$T/data" >&"$IN" &
PIDS+=("$!")
wait_size "$T/far1" 8000 20
kill "$SOCAT"
wait_for "$T/err" "^plugin-host: lost $T/a: Input/output error\$"
sleep 1
device "$T/far2"
wait_for "$T/err" "^plugin-host: opened $T/a"
lost=$(sed -nE 's/^plugin-host: ([0-9]+) bytes? the device had taken are lost with it$/\1/p' "$T/err")
lost=${lost:-0}
limit=$(( 30 * PH_SLOW * 10 ))
for _ in $(seq $limit); do
  [ $(( $(stat -c %s "$T/far1") + $(stat -c %s "$T/far2") + lost )) -ge $size ] && break
  sleep 0.1
done
end_input 20
one=$(stat -c %s "$T/far1")
two=$(stat -c %s "$T/far2")
[ $(( one + two + lost )) -eq $size ] || fail "$one + $two arrived and $lost counted, of $size"
[ "$one" -lt $size ] || fail "the device was lost after the whole stream (the test shows nothing)"
cmp -n "$one" "$T/data" "$T/far1" || fail "the part before the loss is not the stream's start"
tail -c "$two" "$T/data" | cmp - "$T/far2" || fail "the part after the reopen is not the stream's end"
if [ "$lost" -eq 0 ]; then
  [ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS with nothing lost"
else
  [ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with $lost bytes lost"
fi
echo "$one bytes before the loss, $two after the reopen, $lost counted as lost with the device"
