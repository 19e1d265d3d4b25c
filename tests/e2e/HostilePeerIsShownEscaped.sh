#!/usr/bin/env bash
# A peer that sends terminal escape sequences, newlines and C1 controls: stdout and stderr
# show them escaped, so one record is one line and nothing reaches the terminal raw.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Level 3: the driver's traces then carry the received text too.
start_host --pty --log-level 3
far=$(far_end_of)
attach "$far" "$T/far"
wait_for "$T/err" '^plugin-host: online$'

# Clear screen, set the window title, bell, CR LF, backslash, a raw CSI (0x9b), one in
# UTF-8 (U+009B), a broken UTF-8 lead byte, and an honest é.
printf '\033[2J\033]0;owned\007\r\nline 2\\x41\233\302\233\303(\303\251' >&"$FAR"
wait_for "$T/out" 'line 2'
sleep 0.3
expected='1 \x1b[2J\x1b]0;owned\x07\r\nline 2\\x41\x9b\xc2\x9b\xc3(é'
[ "$(wc -l < "$T/out")" -eq 1 ] || fail "the record took $(wc -l < "$T/out") lines"
[ "$(cat "$T/out")" = "$expected" ] || fail "stdout is $(cat -v "$T/out")"
grep -qF 'Updated string point [1]= \x1b[2J' "$T/err" || fail "the driver's trace is not escaped"

# Invisible format characters that reorder or hide text: a bidi override, a zero-width
# space, a line separator, a byte order mark, an isolate. Each is shown by its number.
printf 'x\342\200\256y\342\200\213\342\200\250\357\273\277\342\201\246z' >&"$FAR"
wait_for "$T/out" 'z$'
[ "$(sed -n 2p "$T/out")" = '1 x\u{202E}y\u{200B}\u{2028}\u{FEFF}\u{2066}z' ] ||
  fail "the format characters came out as $(sed -n 2p "$T/out" | cat -v)"

end_input
# Nothing but printable ASCII and newlines, except the é itself: once on stdout, once in
# the driver's trace on stderr.
for file in out err; do
  LC_ALL=C tr -d '\n\040-\176' < "$T/$file" > "$T/raw"
  [ "$(hex_of "$T/raw")" = c3a9 ] || fail "$file holds raw bytes: $(hex_of "$T/raw")"
done
