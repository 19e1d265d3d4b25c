#!/usr/bin/env bash
# With no device, plugin-host plays an echo peer on a pseudo-terminal pair of its own: a
# line read on stdin leaves on the line, comes back and is reported as the point's value.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Piped input: the echo still arrives after the end of input, within the linger time.
printf 'hello\n' | host > "$T/out" 2> "$T/err" || fail "exit status $?"
[ "$(cat "$T/out")" = "1 hello" ] || fail "stdout is '$(cat -v "$T/out")', not '1 hello'"
grep -q '^plugin-host: online$' "$T/err" || fail "no online status on stderr"
grep -q '^plugin-host: offline$' "$T/err" || fail "no offline status at the stop"

# Typed lines, one at a time: each comes back as its own record, escaped.
start_host
printf 'first\n' >&"$IN"
wait_for "$T/out" '^1 first$'
printf 'w\303\266rld \\ tab\t!\n' >&"$IN"
wait_for "$T/out" '^1 wörld \\\\ tab\\t!$'

# A line longer than one write (255 characters) and than one record (127 bytes) comes
# back whole and in order: the records' texts joined are the line.
long=$(head -c 900 /dev/urandom | base64 -w 0 | head -c 600)
printf '%s\n' "$long" >&"$IN"
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
joined=$(sed -n '3,$s/^1 //p' "$T/out" | tr -d '\n')
[ "$joined" = "$long" ] || fail "the long line came back as '$joined'"
[ "$(sed -n '3,$p' "$T/out" | wc -l)" -ge 5 ] || fail "600 bytes came back in fewer than 5 records"
! grep -q 'not sent' "$T/err" || fail "bytes were left unsent: $(grep 'not sent' "$T/err")"
