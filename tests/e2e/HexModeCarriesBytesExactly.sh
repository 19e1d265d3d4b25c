#!/usr/bin/env bash
# Hex text both ways over --pty: every byte value, zero included, travels exactly. Input
# lines longer than the 128 hex digits that one write takes are split, not cut.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_host --pty --hex
far=$(far_end_of)
attach "$far" "$T/far"
wait_for "$T/err" '^plugin-host: online$'

# Line lengths around the write limit, both cases of digits, a zero byte first.
{ printf '\000\377\r\n'; head -c 400 /dev/urandom; } > "$T/sent"
{
  xxd -p -c 64 -s 0 -l 4 "$T/sent"                    # 8 digits
  xxd -p -c 64 -s 4 -l 64 "$T/sent"                   # exactly 128
  xxd -p -c 65 -s 68 -l 65 "$T/sent" | tr a-f A-F     # 130: split
  xxd -p -c 271 -s 133 "$T/sent" | tr -d '\n'         # 542: split
  echo
} > "$T/lines"
cat "$T/lines" >&"$IN"
wait_size "$T/far" 404 10
cmp "$T/sent" "$T/far" || fail "far end got $(hex_of "$T/far")"

# From the far end: 300 bytes starting with a zero come back as upper-case hex text whose
# records joined are the bytes.
{ printf '\000'; head -c 299 /dev/urandom; } > "$T/back"
cat "$T/back" >&"$FAR"
expected=$(xxd -p -u "$T/back" | tr -d '\n')
for _ in $(seq 100); do
  joined=$(sed 's/^1 //' "$T/out" | tr -d '\n')
  [ ${#joined} -ge 600 ] && break
  sleep 0.1
done
[ "$joined" = "$expected" ] || fail "stdout joined is $joined, not $expected"
awk '{ if (length($2) > 254) exit 1 }' "$T/out" || fail "a record carried more than 127 bytes"

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
