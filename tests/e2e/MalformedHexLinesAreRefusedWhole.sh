#!/usr/bin/env bash
# Hex input that is not pairs of hex digits never reaches the line: each faulty line is
# refused whole with its line number and column, the sound lines around it go out
# byte-exact, and the exit status is 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"

# line | the message for it ("" for a sound line)
cases=(
  "4142|"
  "48 65 6c|"
  "0x41|column 2: 'x' is not a hex digit"
  "zz|column 1: 'z' is not a hex digit"
  "-1|column 1: '-' is not a hex digit"
  "414|column 3: the digit '4' has no second digit to make a pair"
  "HELLO|column 1: 'H' is not a hex digit"
  "4 1|column 2: a space splits the pair that starts at column 1"
  "	43 44	|"
)
: > "$T/lines"
: > "$T/expected"
for case in "${cases[@]}"; do
  line=${case%%|*}
  printf '%s\n' "$line" >> "$T/lines"
  [ -n "${case#*|}" ] || printf '%s' "$line" | xxd -r -p >> "$T/expected"
done
printf '45\0004\n46\n' >> "$T/lines"  # a zero byte inside line 10
printf '46' | xxd -r -p >> "$T/expected"

status=0
host "$T/a" --hex --linger $(( 1000 * PH_SLOW )) < "$T/lines" > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, not 1"
n=0
for case in "${cases[@]}"; do
  n=$((n + 1))
  message=${case#*|}
  [ -n "$message" ] || continue
  grep -qF -- "plugin-host: input line $n, $message; the line is not sent" "$T/err" ||
    fail "no refusal of line $n ('${case%%|*}')"
done
grep -qF "plugin-host: input line 10, column 3: a zero byte is not a hex digit; the line is not sent" "$T/err" ||
  fail "no refusal of the line with a zero byte"
[ "$(grep -c 'is not sent$' "$T/err")" -eq 7 ] || fail "not 7 refusals"
grep -q '^plugin-host: 7 input lines refused (30 characters), not sent$' "$T/err" ||
  fail "no count of the refused lines"
sleep $(( PH_SLOW ))
cmp "$T/expected" "$T/far" || fail "the far end got $(hex_of "$T/far"), not $(hex_of "$T/expected")"
echo "refused 7 of 11 lines, $(stat -c %s "$T/far") bytes of the sound lines on the line"
