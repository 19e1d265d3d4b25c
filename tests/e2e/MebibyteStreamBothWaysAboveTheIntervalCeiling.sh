#!/usr/bin/env bash
# 1 MiB of random bytes each way at once through one socat pty pair, hex mode, received
# bytes captured raw, with the driver's interval at 100 ms: a tick whenever the port has
# bytes to read or bytes wait to go out carries both directions well above the 10,230 B/s
# that one tick per interval allows (1023 bytes a tick), and every byte arrives in order.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size=1048576
ceiling=10230
head -c $size /dev/urandom > "$T/to-line"
head -c $size /dev/urandom > "$T/from-line"
xxd -p -c 128 "$T/to-line" > "$T/to-line.hex"

socat_pair
start_host "$T/a" --hex --raw-out --interval 100
wait_for "$T/err" '^plugin-host: online$'
exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"

start=$(now_ms)
background cat "$T/from-line" >&"$B"
background cat "$T/to-line.hex" >&"$IN"
# At the old ceiling 1 MiB takes 103 s; the wait is bounded well below that.
limit=$(( 60 * PH_SLOW * 10 ))
sent_ms="" received_ms=""
for _ in $(seq $limit); do
  [ -z "$sent_ms" ] && [ "$(stat -c %s "$T/far")" -ge $size ] && sent_ms=$(( $(now_ms) - start ))
  [ -z "$received_ms" ] && [ "$(stat -c %s "$T/out")" -ge $size ] && received_ms=$(( $(now_ms) - start ))
  [ -n "$sent_ms" ] && [ -n "$received_ms" ] && break
  sleep 0.1
done
[ -n "$sent_ms" ] || fail "the far end got $(stat -c %s "$T/far") of $size bytes"
[ -n "$received_ms" ] || fail "stdout got $(stat -c %s "$T/out") of $size bytes"
end_input 60
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

cmp "$T/to-line" "$T/far" || fail "the far end did not get the input"
cmp "$T/from-line" "$T/out" || fail "stdout is not what the far end wrote"
! grep -q 'not sent' "$T/err" || fail "$(grep 'not sent' "$T/err")"
grep -q ', 0 no-space retries$' "$T/err" || fail "the driver refused writes: $(tail -n 1 "$T/err")"

for direction in "host to line:$sent_ms" "line to host:$received_ms"; do
  ms=$(( ${direction##*:} > 0 ? ${direction##*:} : 1 ))
  rate=$(( size * 1000 / ms ))
  echo "${direction%%:*}: $size bytes in $ms ms, $rate B/s, $(( rate * 100 / ceiling ))% of one tick per interval"
  [ "$rate" -gt $ceiling ] || fail "${direction%%:*} carried $rate B/s, not above $ceiling"
done
