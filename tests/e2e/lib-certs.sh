# shellcheck shell=bash disable=SC2034  # what it sets is read by the tests that source it
# Client certificates for the e2e tests, sourced after lib.sh: make_certs makes, with
# openssl, a CA and a server and a client certificate signed by it in $T/certs;
# start_cert_broker starts a mosquitto that admits only clients with a certificate of
# that CA (lib.sh's start_broker: $BROKER_PORT, $BROKER_PID, $T/broker.log).

CERTS=$T/certs

# A key and a certificate signed by the CA: sign NAME SUBJECT [EXTENSIONS].
sign_cert() {
  local name=$1 subject=$2 ext=${3:-}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$subject" \
    -keyout "$CERTS/$name.key" -out "$CERTS/$name.csr" 2>> "$CERTS/openssl.err" ||
    fail "openssl: $(cat "$CERTS/openssl.err")"
  local args=()
  if [ -n "$ext" ]; then
    printf '%s\n' "$ext" > "$CERTS/$name.ext"
    args=(-extfile "$CERTS/$name.ext")
  fi
  openssl x509 -req -in "$CERTS/$name.csr" -CA "$CERTS/ca.crt" -CAkey "$CERTS/ca.key" \
    -CAcreateserial -days 2 "${args[@]}" -out "$CERTS/$name.crt" 2>> "$CERTS/openssl.err" ||
    fail "openssl: $(cat "$CERTS/openssl.err")"
  chmod 600 "$CERTS/$name.key"
}

# $CERTS/ca.crt; server.crt and server.key for 127.0.0.1; client.crt and client.key (mode
# 600) for a client named plugin-host; other-ca.crt, a CA that signed nothing.
make_certs() {
  mkdir -p "$CERTS"
  local ca
  for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=test $ca" -keyout "$CERTS/$ca.key" -out "$CERTS/$ca.crt" \
      2>> "$CERTS/openssl.err" || fail "openssl: $(cat "$CERTS/openssl.err")"
  done
  sign_cert server /CN=127.0.0.1 'subjectAltName = IP:127.0.0.1'
  sign_cert client /CN=plugin-host 'extendedKeyUsage = clientAuth'
}

# A broker on a free port of 127.0.0.1 that speaks TLS only and refuses a client without
# a certificate signed by $CERTS/ca.crt; extra arguments are more lines for its config.
start_cert_broker() {
  [ -e "$CERTS/client.crt" ] || make_certs
  start_broker "cafile $CERTS/ca.crt" "certfile $CERTS/server.crt" \
    "keyfile $CERTS/server.key" "require_certificate true" "$@"
}
