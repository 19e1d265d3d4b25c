#!/usr/bin/env bash
# SIGHUP re-reads the sections: a changed section is updated (its port reopens at the new
# speed), a new one is added and opened, a removed one is closed; the unchanged network
# carries on untouched, its port never closed. A new section whose device can never open
# (not a terminal) is retried and named, and stops nothing: only at the start is that
# bad usage.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

for n in a b c d; do socat_pair "$T/$n" "$T/$n-far"; done
cat > "$T/config" <<CONF
baud = 9600
[network a]
port = $T/a
[network b]
port = $T/b
[network c]
port = $T/c
CONF
start_host --config "$T/config" --input b
for n in a b c; do wait_for "$T/err" "^plugin-host: $n: online\$"; done

: > "$T/not-a-tty"
# a stays, b gets a new speed, c goes, d and e come.
cat > "$T/config" <<CONF
baud = 9600
[network a]
port = $T/a
[network b]
port = $T/b
baud = 19200
[network d]
port = $T/d
[network e]
port = $T/not-a-tty
CONF
kill -HUP "$HOST_PID"
wait_for "$T/err" "^plugin-host: b: opened $T/b \\(19200 8N1, flow none\\)\$"
wait_for "$T/err" "^plugin-host: d: online\$"
wait_for "$T/err" "^plugin-host: c: closed $T/c\$"
wait_for "$T/err" "^plugin-host: c: offline\$"
[ "$(stty -F "$T/b" speed)" = 19200 ] || fail "b runs at $(stty -F "$T/b" speed)"
[ "$(grep -c "^plugin-host: a: closed" "$T/err")" -eq 0 ] || fail "a's port was closed"
[ "$(grep -c "^plugin-host: a: opened" "$T/err")" -eq 1 ] || fail "a's port was opened again"
wait_for "$T/err" "^plugin-host: e: cannot open $T/not-a-tty: "
grep -q '^plugin-host: reloaded .*: 1 network changed, 2 added, 1 removed, 1 unchanged$' "$T/err" ||
  fail "no reload summary: $(grep reload "$T/err")"

# Every network of the new file works: input goes to b, each far end sends to its own.
attach "$T/b-far" "$T/b-got"
printf 'to b after the reload\n' >&"$IN"
wait_for "$T/b-got" 'to b after the reload'
for n in a d; do
  exec {F}<> "$T/$n-far"
  printf 'from %s' "$n" >&"$F"
  wait_for "$T/out" "^$n/1 from $n\$"
done

# A section that no longer parses leaves every network as it was.
printf '[network a]\nport = %s\n[network a/b]\n' "$T/a" > "$T/config"  # would remove b, d, e
kill -HUP "$HOST_PID"
wait_for "$T/err" "reload: .*network name 'a/b'.*; the settings stay as they were"
printf 'still b\n' >&"$IN"
wait_for "$T/b-got" 'still b'
end_input
# e never opened: not all was done.
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS"
grep -q '^plugin-host: e: the port was never opened$' "$T/err" || fail "no note that e never opened"
[ "$(grep -c "^plugin-host: e: cannot open" "$T/err")" -eq 1 ] || fail "e's reason was repeated"
! grep -q '^c/1 ' "$T/out" || fail "c reported after its removal"
[ "$(grep -c '^plugin-host: reloaded' "$T/err")" -eq 1 ] || fail "the bad config was applied"
