#!/usr/bin/env bash
# Plain text both ways over --pty: what stdin's lines hold reaches the far end byte for
# byte (the newlines end lines and do not travel), and what the far end writes comes back
# on stdout, escaped but otherwise exact.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_host --pty
far=$(far_end_of)
attach "$far" "$T/far"
wait_for "$T/err" '^plugin-host: online$'

long=$(head -c 600 /dev/urandom | base64 -w 0)
printf 'plain ascii\n\n\303\274tf-8 \342\234\223\ntab\there\n%s\n' "$long" >&"$IN"
printf 'plain ascii\303\274tf-8 \342\234\223tab\there%s' "$long" > "$T/expected"
wait_size "$T/far" "$(stat -c %s "$T/expected")" 10
cmp "$T/expected" "$T/far" || fail "far end got $(hex_of "$T/far")"

# Bytes from the far end: control bytes, DEL, a backslash and UTF-8; a zero byte cannot
# travel in plain text and is left out, with a count at the stop.
printf 'from far\001\177\303\251\\end\000!' >&"$FAR"
wait_for "$T/out" '!$'
joined=$(sed 's/^1 //' "$T/out" | tr -d '\n')
[ "$joined" = 'from far\x01\x7fé\\end!' ] || fail "stdout joined is '$joined'"

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
grep -q '^plugin-host: 1 zero byte received and left out' "$T/err" ||
  fail "the zero byte was not counted"
