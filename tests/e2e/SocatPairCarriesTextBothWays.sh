#!/usr/bin/env bash
# Against a program nobody here wrote: socat links two pseudo-terminals, plugin-host opens
# one as its serial port, and the test talks to the other with plain shell tools.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
start_host "$T/a" --baud 115200
wait_for "$T/err" "^plugin-host: opened $T/a \\(115200 8N1, flow none\\)\$"
wait_for "$T/err" '^plugin-host: online$'

exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"
printf 'hello over socat\nsecond line\n' >&"$IN"
wait_for "$T/far" 'hello over socatsecond line'
[ "$(cat "$T/far")" = 'hello over socatsecond line' ] || fail "far end got $(cat -v "$T/far")"

printf 'pong' >&"$B"
wait_for "$T/out" '^1 pong$'
printf 'and a longer answer with \\ in it' >&"$B"
wait_for "$T/out" '^1 and a longer answer with \\\\ in it$'

end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
[ "$(wc -l < "$T/out")" -eq 2 ] || fail "stdout has $(wc -l < "$T/out") lines, not 2"
