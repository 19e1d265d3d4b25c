#!/usr/bin/env bash
# --mqtt-cafile: the connection is TLS and the broker's certificate must be signed by
# that CA and name the host connected to; a broker with another CA's certificate is not
# trusted (noted once, retried with back-off), and the serial side goes on either way.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A CA and a certificate for 127.0.0.1 signed by it; a second CA that signed nothing.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$T/$1.key" -out "$T/$1.crt" 2>> "$T/openssl.err"
}
make_ca test-ca
make_ca other-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$T/server.key" -out "$T/server.csr" 2>> "$T/openssl.err"
printf 'subjectAltName = IP:127.0.0.1\n' > "$T/san.ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/test-ca.crt" -CAkey "$T/test-ca.key" \
  -CAcreateserial -days 2 -extfile "$T/san.ext" -out "$T/server.crt" 2>> "$T/openssl.err" ||
  fail "openssl: $(cat "$T/openssl.err")"
start_broker "cafile $T/test-ca.crt" "certfile $T/server.crt" "keyfile $T/server.key"

# The right CA: connected, and a record arrives over TLS.
subscribe_tls() {
  background mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" --cafile "$T/test-ca.crt" -i tls-watcher \
    -q 1 -F '%t %x' -t 'gw/#' > "$T/sub"
  wait_for "$T/broker.log" ': tls-watcher 1 ' 10
}
subscribe_tls
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-cafile "$T/test-ca.crt" --mqtt-prefix gw
wait_for "$T/err" '^plugin-host: MQTT: connected to '
printf 'over tls\n' >&"$IN"
wait_for "$T/sub" "^gw/line/1 $(printf 'over tls' | xxd -p)\$"
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

# Another CA: never connected, said once, and the line works all the same.
mv "$T/err" "$T/err.first"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-cafile "$T/other-ca.crt" --mqtt-prefix gw
wait_for "$T/err" '^plugin-host: MQTT: cannot reach the broker at ' 10
printf 'line goes on\n' >&"$IN"
wait_for "$T/out" '^1 line goes on$'
sleep 2
end_input
! grep -q 'MQTT: connected' "$T/err" || fail "connected to a broker the CA did not sign"
[ "$(grep -c '^plugin-host: MQTT: cannot reach' "$T/err")" -eq 1 ] || fail "the failure was repeated"
