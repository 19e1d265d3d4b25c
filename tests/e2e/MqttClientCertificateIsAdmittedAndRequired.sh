#!/usr/bin/env bash
# A broker that requires client certificates: plugin-host with --mqtt-certfile and
# --mqtt-keyfile is admitted and its records arrive; without them the broker refuses it
# (noted, retried, the line goes on); a key file that others may read is refused at
# the start with exit status 2, before anything is opened.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-certs.sh"

start_cert_broker
background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" --cafile "$CERTS/ca.crt" \
  --cert "$CERTS/client.crt" --key "$CERTS/client.key" -i cert-watcher -q 1 -F '%t %x' \
  -t 'gw/#' > "$T/sub"
wait_for "$T/broker.log" ': cert-watcher 1 ' 10

# With the certificate: admitted, and a record arrives over TLS.
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --mqtt-cafile "$CERTS/ca.crt" \
  --mqtt-certfile "$CERTS/client.crt" --mqtt-keyfile "$CERTS/client.key"
wait_for "$T/err" '^plugin-host: MQTT: connected to '
printf 'with a certificate\n' >&"$IN"
wait_for "$T/sub" "^gw/line/1 $(printf 'with a certificate' | xxd -p)\$"
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS with the certificate"

# Without one: the broker ends the handshake; noted, retried, and the line works all the same.
mv "$T/err" "$T/err.with"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix gw --mqtt-cafile "$CERTS/ca.crt"
wait_for "$T/err" '^plugin-host: MQTT: cannot reach the broker at ' 10
printf 'line goes on\n' >&"$IN"
wait_for "$T/out" '^1 line goes on$'
# The broker turns down attempt after attempt, and plugin-host goes on trying.
refusals() { grep -c 'peer did not return a certificate' "$T/broker.log" || true; }
i=0
until [ "$(refusals)" -ge 4 ]; do
  i=$((i + 1))
  [ $i -le $((100 * PH_SLOW)) ] || fail "the broker saw $(refusals) attempts, not 4"
  sleep 0.1
done
end_input
[ "$HOST_STATUS" -eq 1 ] || fail "exit status $HOST_STATUS with a record not published"
! grep -q 'MQTT: connected' "$T/err" || fail "admitted without a certificate"
grep -q '^plugin-host: MQTT: cannot reach the broker at ' "$T/err" || fail "the refusal was not noted"
! grep -q "$(printf 'line goes on' | xxd -p)" "$T/sub" || fail "a record arrived without a certificate"

# A key that others may read: refused at the start, exit 2, naming the option and the fix.
cp "$CERTS/client.key" "$T/loose.key"
chmod 644 "$T/loose.key"
status=0
host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-cafile "$CERTS/ca.crt" \
  --mqtt-certfile "$CERTS/client.crt" --mqtt-keyfile "$T/loose.key" \
  < /dev/null > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status with a key others may read"
grep -q "^plugin-host: --mqtt-keyfile: $T/loose.key: others may read or write this private key (chmod o-rw $T/loose.key)\$" "$T/err" ||
  fail "the refusal does not name the key file"
! grep -q 'MQTT: connected\|online' "$T/err" || fail "started with a key others may read"
[ ! -s "$T/out" ] || fail "output with a key others may read"
