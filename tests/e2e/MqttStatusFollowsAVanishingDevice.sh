#!/usr/bin/env bash
# P/NAME/status follows a device that vanishes and returns at the same path, while the
# other network's line carries on: a lost or missing device on one network never stalls
# another. A third network whose device never appears stays offline throughout.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
background socat pty,raw,echo=0,link="$T/b" pty,raw,echo=0,link="$T/b-far" 2> "$T/socat-b.err"
B_SOCAT=${PIDS[-1]}
until [ -e "$T/b" ] && [ -e "$T/b-far" ]; do sleep 0.05; done
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw
[network a]
port = $T/a
[network b]
port = $T/b
[network c]
port = $T/never
CONF
subscribe "$T/sub" watcher 'gw/+/status' 'gw/a/1'
start_host --config "$T/config" --input b
on=$(printf online | xxd -p) off=$(printf offline | xxd -p)
wait_for "$T/sub" "^gw/b/status $on\$"
wait_for "$T/sub" "^gw/a/status $on\$"
wait_for "$T/err" "^plugin-host: c: cannot open $T/never: No such file or directory\$"

# b's device goes: its far end and the pty pair with it.
kill "$B_SOCAT"
wait "$B_SOCAT" 2>/dev/null || true
wait_for "$T/sub" "^gw/b/status $off\$"
# a goes on meanwhile.
exec {A}<> "$T/a-far"
for i in $(seq 1 20); do printf 'a while b is gone %02d;' "$i" >&"$A"; sleep 0.05; done
wait_payload "$T/sub" gw/a/1 $(( 20 * 21 )) 20

# b comes back at the same path.
socat_pair "$T/b" "$T/b-far"
wait_for "$T/sub" "^gw/b/status $on\$" 20
exec {BF}<> "$T/b-far"
background cat <&"$BF" > "$T/b-got"
printf 'b is back\n' >&"$IN"
wait_for "$T/b-got" 'b is back'
payload_of "$T/sub" gw/a/1 > "$T/a-got"
[ "$(cat "$T/a-got")" = "$(for i in $(seq 1 20); do printf 'a while b is gone %02d;' "$i"; done)" ] ||
  fail "a's line did not carry on whole: $(cat "$T/a-got")"

end_input
# c never opened: that is not all done.
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with c never opened"
grep -q '^plugin-host: c: the port was never opened$' "$T/err" || fail "no note that c never opened"
# The order of b's states: online, offline, online, and offline at the stop.
states=$(awk '$1 == "gw/b/status" { print $2 }' "$T/sub" | while read -r h; do printf '%s' "$h" | xxd -r -p; echo; done |
  uniq | tr '\n' ' ')
case "$states" in
  "offline online offline online offline "|"online offline online offline ") ;;
  *) fail "b's states went: $states" ;;
esac
c_states=$(awk '$1 == "gw/c/status" { print $2 }' "$T/sub" | while read -r h; do printf '%s' "$h" | xxd -r -p; echo; done | sort -u)
[ "$c_states" = offline ] || fail "c's states were: $c_states"
