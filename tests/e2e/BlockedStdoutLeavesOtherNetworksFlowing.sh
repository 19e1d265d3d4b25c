#!/usr/bin/env bash
# Two networks, a real broker, and a stdout that nobody reads: once one network's records
# have filled stdout, the other network's line still carries input out and replies in,
# and the records of both still reach the broker. At the end the records stdout did not take are
# counted and the exit status is 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/one" "$T/one-far"
socat_pair "$T/two" "$T/two-far"
cat > "$T/config" <<CONF
mqtt = 127.0.0.1:$BROKER_PORT
mqtt-prefix = gw
input = two
eol = lf
[network one]
port = $T/one
[network two]
port = $T/two
CONF
subscribe "$T/sub" watcher 'gw/+/1'

# stdout: a FIFO this shell holds open and never reads, its buffer cut to one page.
mkfifo "$T/stdout"
exec {R}<> "$T/stdout"
python3 -c 'import fcntl, sys; fcntl.fcntl(int(sys.argv[1]), 1031, 4096)' "$R" ||
  fail "cannot set the FIFO's size"
rm -f "$T/in"
mkfifo "$T/in"
# shellcheck disable=SC2086
$PH_EMULATOR "$PLUGIN_HOST" --config "$T/config" < "$T/in" > "$T/stdout" 2> "$T/err" &
HOST_PID=$!
PIDS+=("$HOST_PID")
exec {IN}> "$T/in"
wait_for "$T/err" '^plugin-host: one: online$'
wait_for "$T/err" '^plugin-host: two: online$'
wait_for "$T/err" '^plugin-host: MQTT: connected to '

# Network one fills stdout: 20200 bytes of text from its far end, more in records.
# The write ends once plugin-host has read all but what the pty holds.
head -c 15000 /dev/urandom | base64 -w 100 > "$T/flood"
exec {ONE}<> "$T/one-far"
cat "$T/flood" >&"$ONE"

# Network two, with stdout stalled: input lines reach its far end, its far end's reply
# reaches the broker, and network one's records reach it too.
exec {TWO}<> "$T/two-far"
background cat <&"$TWO" > "$T/two-line"
for i in $(seq 20); do echo "line $i" >&"$IN"; done
seq 20 | sed 's/^/line /' > "$T/two-expected"
wait_size "$T/two-line" "$(stat -c %s "$T/two-expected")" 20
cmp "$T/two-expected" "$T/two-line" || fail "network two's line got $(hex_of "$T/two-line" | head -c 80)"
printf 'reply' >&"$TWO"
wait_payload "$T/sub" gw/two/1 5 20
[ "$(payload_of "$T/sub" gw/two/1)" = reply ] || fail "the broker got $(payload_of "$T/sub" gw/two/1)"
# Network one's records, which stdout did not take, reached the broker whole.
wait_payload "$T/sub" gw/one/1 "$(stat -c %s "$T/flood")" 30
payload_of "$T/sub" gw/one/1 | cmp - "$T/flood" || fail "network one's records on the broker differ"

end_input 30
[ "$HOST_STATUS" -eq 1 ] || fail "records dropped, yet the exit status is $HOST_STATUS"
line=$(grep -E '^plugin-host: [0-9]+ records? (was|were) dropped \([0-9]+ bytes?\): stdout did not take (it|them)$' "$T/err") ||
  fail "no count of the dropped records"
dropped=$(sed -E 's/^plugin-host: ([0-9]+) .*/\1/' <<< "$line")
[ "$dropped" -gt 0 ] || fail "nothing was counted as dropped"
grep -q "^plugin-host: one: stopped: 0 bytes to the line, $(stat -c %s "$T/flood") from the line" "$T/err" ||
  fail "network one did not take its whole flood: $(grep 'one: stopped' "$T/err")"
echo "with stdout stalled: network two carried 20 lines and a reply; $dropped records dropped"
