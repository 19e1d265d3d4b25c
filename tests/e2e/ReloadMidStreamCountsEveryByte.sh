#!/usr/bin/env bash
# A reload that changes the baud rate in the middle of a two-way 256 KiB hex stream: the
# port is drained, closed and opened again, and every byte either arrives or is counted
# as discarded, the counts adding up to what was sent. A peer already sending before the
# first open has its early bytes counted too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=262144
head -c $size /dev/urandom > "$T/to-line"
head -c $size /dev/urandom > "$T/from-line"
xxd -p -c 128 "$T/to-line" > "$T/to-line.hex"

socat_pair
exec {B}<> "$T/b"
# The peer talks before plugin-host opens the port.
head -c 3000 /dev/urandom > "$T/early"
cat "$T/early" >&"$B"
printf 'port = %s\nbaud = 9600\nhex = yes\nraw-out = yes\n' "$T/a" > "$T/config"
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: online$'
early_out=$(stat -c %s "$T/out")
early_lost=$(sed -nE 's/^plugin-host: flush of .*: ([0-9]+) received bytes? discarded unread$/\1/p' "$T/err" | awk '{ s += $1 } END { print s + 0 }')
[ $(( early_out + early_lost )) -le 3000 ] || fail "early: $early_out out, $early_lost counted"
sleep 1
early_out=$(stat -c %s "$T/out")
early_lost=$(sed -nE 's/^plugin-host: flush of .*: ([0-9]+) received bytes? discarded unread$/\1/p' "$T/err" | awk '{ s += $1 } END { print s + 0 }')
[ $(( early_out + early_lost )) -eq 3000 ] || fail "early: $early_out out and $early_lost counted, of 3000"
[ "$early_lost" -gt 0 ] || fail "nothing of the early bytes was flushed (the test shows nothing)"
cmp -s -n "$early_out" <(tail -c "$early_out" "$T/early") "$T/out" || fail "the early bytes kept are not the last ones sent"

background cat <&"$B" > "$T/far"
: > "$T/out.mark"
cat "$T/from-line" >&"$B" &
PIDS+=("$!")
cat "$T/to-line.hex" >&"$IN" &
PIDS+=("$!")
wait_size "$T/far" $(( size / 2 )) $(( 40 * PH_SLOW ))
sed -i 's/^baud = 9600$/baud = 19200/' "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: opened $T/a \\(19200 "
limit=$(( 90 * PH_SLOW * 10 ))
for _ in $(seq $limit); do
  lost_in=$(sed -nE 's/^plugin-host: flush of .*: ([0-9]+) received bytes? discarded unread$/\1/p' "$T/err" | awk '{ s += $1 } END { print s + 0 }')
  lost_out=$(sed -nE 's/^plugin-host: flush of .*: ([0-9]+) bytes? not sent discarded$/\1/p' "$T/err" | awk '{ s += $1 } END { print s + 0 }')
  far=$(stat -c %s "$T/far")
  out=$(( $(stat -c %s "$T/out") - early_out ))
  [ $(( far + lost_out )) -ge $size ] && [ $(( out + lost_in - early_lost )) -ge $size ] && break
  sleep 0.1
done
end_input 30
[ "$HOST_STATUS" -eq 0 ] || [ "$lost_out" -gt 0 ] || fail "exit status $HOST_STATUS with nothing lost"
[ $(( far + lost_out )) -eq $size ] || fail "to the line: $far arrived, $lost_out counted, of $size"
[ $(( out + lost_in - early_lost )) -eq $size ] ||
  fail "from the line: $out arrived, $(( lost_in - early_lost )) counted, of $size"
if [ "$lost_out" -eq 0 ]; then
  cmp "$T/to-line" "$T/far" || fail "the far end did not get the input"
fi
echo "to the line: $far of $size arrived, $lost_out counted as discarded;" \
     "from the line: $out arrived, $(( lost_in - early_lost )) counted as discarded;" \
     "before the first open: $early_out of 3000 kept, $early_lost counted"
