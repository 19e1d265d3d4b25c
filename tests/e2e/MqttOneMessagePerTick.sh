#!/usr/bin/env bash
# With split none, a point's records of one tick reach the broker as one message: 1000
# bytes written at once arrive in one or two messages (a tick takes at most 1023), not as
# 8 records of 127; 64 KiB arrive byte-exact in messages of at most 1023 bytes that carry
# over 500 bytes on average. stdout still shows every record of 127 bytes.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
subscribe "$T/sub" joiner 'tick/test/line/1'
start_host "$T/a" --hex --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix tick/test
wait_for "$T/err" '^plugin-host: online$'
exec {A}<> "$T/a-far"

head -c 1000 /dev/urandom > "$T/small"
cat "$T/small" >&"$A"
wait_payload "$T/sub" tick/test/line/1 1000 20
payload_of "$T/sub" tick/test/line/1 > "$T/got-small"
cmp "$T/small" "$T/got-small" || fail "the 1000 bytes are not what the far end sent"
messages=$(grep -c '^tick/test/line/1 ' "$T/sub")
[ "$messages" -le 2 ] || fail "1000 bytes came in $messages messages"
records=$(grep -c '^1 ' "$T/out")
[ "$records" -ge 8 ] || fail "stdout shows $records records of the 1000 bytes"

size=65536
head -c $size /dev/urandom > "$T/big"
cat "$T/big" >&"$A"
wait_payload "$T/sub" tick/test/line/1 $(( size + 1000 )) 60
payload_of "$T/sub" tick/test/line/1 | tail -c $size > "$T/got-big"
cmp "$T/big" "$T/got-big" || fail "the 64 KiB are not what the far end sent"
awk '$1 == "tick/test/line/1" { n++; b = length($2) / 2; if (b > 1023) big++ }
     END { if (big) exit 1 }' "$T/sub" || fail "a message holds more than 1023 bytes"
messages=$(( $(grep -c '^tick/test/line/1 ' "$T/sub") - messages ))
[ $(( size / messages )) -gt 500 ] || fail "64 KiB came in $messages messages"
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
echo "64 KiB in $messages messages, $(( size / messages )) bytes each on average"
