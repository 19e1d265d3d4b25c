#!/usr/bin/env bash
# A reload that removes the input network and a later one that adds it again: the input
# waits meanwhile, and the re-added network counts input offsets from the start of stdin,
# so the resume hint at the stop names the first input byte not sent, not one already on
# the line.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
: > "$T/not-a-tty"
section() { printf '[network %s]\nport = %s\n' "$1" "$2"; }
# stdin goes to the first network, a.
section a "$T/a" > "$T/config"
section b "$T/b" >> "$T/config"
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: a: online$'
attach "$T/a-far" "$T/a-got"
printf 'sent before the reloads\n' | tee -a "$T/input" >&"$IN"
wait_for "$T/a-got" 'sent before the reloads'

section b "$T/b" > "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" '^plugin-host: reload: network a took stdin; input waits until it is back$'
printf 'waits for a\n' | tee -a "$T/input" >&"$IN"
# a comes back on a device that never opens: what it reads stays in plugin-host.
section a "$T/not-a-tty" >> "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: a: cannot open $T/not-a-tty: "
end_input
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with input not sent"
pattern='^plugin-host: a: ([0-9]+) bytes? not sent: .*; the first unsent one is input byte ([0-9]+) \(resume with tail -c \+([0-9]+)\)$'
line=$(grep -E "$pattern" "$T/err") || fail "no resume hint: $(grep 'not sent' "$T/err")"
read -r unsent byte resume <<< "$(sed -E "s/$pattern/\\1 \\2 \\3/" <<< "$line")"
[ "$byte" -eq "$resume" ] || fail "input byte $byte, but resume at $resume"
[ "$(tail -c +"$resume" "$T/input")" = 'waits for a' ] ||
  fail "tail -c +$resume resumes at '$(tail -c +"$resume" "$T/input" | head -c 40)'"
[ "$unsent" -eq 11 ] || fail "$unsent bytes counted not sent, not the 11 of 'waits for a'"
