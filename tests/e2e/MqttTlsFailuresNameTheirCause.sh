#!/usr/bin/env bash
# A TLS connection that fails says why, in words a user can act on: a broker certificate
# of another CA, one that names another host or address, a port that does not speak TLS,
# a certificate expired or not valid yet, a self-signed one. Each is said once however
# often the connect is retried, the serial side goes on, and it is never "connected".
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-certs.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-brokers.sh"

make_certs
sign_cert other-address /CN=127.0.0.2 'subjectAltName = IP:127.0.0.2'
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext 'subjectAltName = IP:127.0.0.1' \
  -keyout "$CERTS/self-signed.key" -out "$CERTS/self-signed.crt" 2>> "$CERTS/openssl.err" ||
  fail "openssl: $(cat "$CERTS/openssl.err")"

# openssl x509 has no start date of its own choosing: openssl ca does, from a CA database.
mkdir -p "$CERTS/db"
: > "$CERTS/db/index.txt"
echo 1000 > "$CERTS/db/serial"
cat > "$CERTS/ca.cnf" << EOF
[ca]
default_ca = test
[test]
database = $CERTS/db/index.txt
new_certs_dir = $CERTS/db
serial = $CERTS/db/serial
certificate = $CERTS/ca.crt
private_key = $CERTS/ca.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[server]
subjectAltName = IP:127.0.0.1
EOF
# dated NAME START END: the server's key with a certificate valid from START to END.
dated() {
  openssl ca -batch -notext -config "$CERTS/ca.cnf" -extensions server -startdate "$2" \
    -enddate "$3" -in "$CERTS/server.csr" -out "$CERTS/$1.crt" 2>> "$CERTS/openssl.err" ||
    fail "openssl ca: $(tail -n 5 "$CERTS/openssl.err")"
  cp "$CERTS/server.key" "$CERTS/$1.key"
}
dated expired 20200101000000Z 20200102000000Z
dated not-yet-valid 20900101000000Z 20900102000000Z

# name | broker's certificate ("-": no TLS) | host connected to | --mqtt-cafile | the cause
cases=(
  "unknown CA|server|127.0.0.1|other-ca|the broker's certificate is not signed by the CA of --mqtt-cafile (unknown CA)"
  "another host|server|localhost|ca|the broker's certificate does not name the host"
  "another address|other-address|127.0.0.1|ca|the broker's certificate does not name the address"
  "not TLS|-|127.0.0.1|ca|the broker does not speak TLS on this port"
  "expired|expired|127.0.0.1|ca|the broker's certificate has expired"
  "not yet valid|not-yet-valid|127.0.0.1|ca|the broker's certificate is not valid yet"
  "self-signed|self-signed|127.0.0.1|ca|the broker's certificate is self-signed and not the CA's"
)

n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name cert host cafile cause <<< "$row"
  n=$((n + 1))
  if [ "$cert" = - ]; then
    start_broker_n "$n"
  else
    start_broker_n "$n" "cafile $CERTS/ca.crt" "certfile $CERTS/$cert.crt" "keyfile $CERTS/$cert.key"
  fi
  port=${BROKER_PORTS[n]}
  if [ "$host" = localhost ] && getent ahosts localhost | grep -q '^::1 '; then
    # localhost is ::1 first on this machine: the broker listens there too.
    stop_broker_n "$n"
    printf '%s\n' "listener $port ::1" "cafile $CERTS/ca.crt" "certfile $CERTS/$cert.crt" \
      "keyfile $CERTS/$cert.key" >> "$T/broker-$n.conf"
    broker_n_up "$n" || fail "mosquitto did not start on ::1 too: $(tail -n 3 "$T/broker-$n.log")"
  fi
  start_host --mqtt "$host:$port" --mqtt-cafile "$CERTS/$cafile.crt" --mqtt-prefix gw
  wait_for "$T/err" '^plugin-host: MQTT: cannot reach the broker at ' 10
  printf 'line %s\n' "$n" >&"$IN"
  wait_for "$T/out" "^1 line $n\$" 10
  # Three attempts seen by the broker: the note had two retries to be repeated at.
  i=0
  until [ "$(grep -c 'New connection from' "$T/broker-$n.log")" -ge 3 ]; do
    i=$((i + 1))
    [ $i -le $((150 * PH_SLOW)) ] || fail "$name: plugin-host did not retry"
    sleep 0.1
  done
  end_input
  stop_broker_n "$n"
  mv "$T/err" "$T/err-$n"
  mv "$T/out" "$T/out-$n"
  note="plugin-host: MQTT: cannot reach the broker at $host:$port: TLS: $cause; retrying in "
  grep -qF -- "$note" "$T/err-$n" ||
    fail "$name: not '$note' but: $(grep 'MQTT:' "$T/err-$n" | head -n 3)"
  [ "$(grep -c 'MQTT: cannot reach' "$T/err-$n")" -eq 1 ] ||
    fail "$name: said more than once: $(grep 'MQTT: cannot reach' "$T/err-$n")"
  ! grep -q 'MQTT: connected' "$T/err-$n" || fail "$name: connected"
  # The record was shown but never published: the exit status says so.
  [ "$HOST_STATUS" -eq 1 ] || fail "$name: exit status $HOST_STATUS"
done
