#!/usr/bin/env bash
# A broker that wants a user and password: plugin-host reads the password from
# --mqtt-password-file, refuses a file that others may read (exit status 2, before the
# driver is loaded), is told no by the broker for a wrong one, and never shows the
# password: not on its output, not in its command line, not in a message.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

secret='s3cret-Pa55+word'  # mosquitto_passwd -U takes no ':' in it
printf 'gateway:%s\n' "$secret" > "$T/passwords"
mosquitto_passwd -U "$T/passwords"
chmod 600 "$T/passwords"
start_broker "allow_anonymous false" "password_file $T/passwords"
sed -i 's/^allow_anonymous true$//' "$T/broker.conf"
stop_broker
broker_up || fail "the broker with passwords did not start"

printf '%s\n' "$secret" > "$T/pw"
chmod 644 "$T/pw"
status=0
host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-user gateway --mqtt-password-file "$T/pw" \
  < /dev/null > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 2 ] || fail "a password file others may read: exit status $status"
grep -q "^plugin-host: --mqtt-password-file: $T/pw: others may read or write it (chmod o-rw $T/pw)\$" "$T/err" ||
  fail "no refusal of the readable password file"
! grep -q 'SerialDriver' "$T/err" || fail "the driver was loaded before the refusal"

# The right password, from a file only its owner reads.
chmod 600 "$T/pw"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-user gateway --mqtt-password-file "$T/pw" \
  --mqtt-prefix gw --log-level 4
wait_for "$T/err" '^plugin-host: MQTT: connected to '
tr '\0' ' ' < "/proc/$HOST_PID/cmdline" > "$T/cmdline"
printf 'hello\n' >&"$IN"
wait_for "$T/out" '^1 hello$'
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
cat "$T/out" "$T/err" "$T/cmdline" > "$T/everything"

# A wrong password: the broker says no, plugin-host says so once and keeps the line going.
printf 'not-the-password\n' > "$T/pw"
mv "$T/err" "$T/err.first"
start_host --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-user gateway --mqtt-password-file "$T/pw"
wait_for "$T/err" '^plugin-host: MQTT: the broker refused the connection: .*not authori[sz]ed'
printf 'still works\n' >&"$IN"
wait_for "$T/out" '^1 still works$'
sleep 2
[ "$(grep -c 'refused the connection' "$T/err")" -eq 1 ] || fail "the refusal was repeated"
end_input
cat "$T/err" >> "$T/everything"
! grep -qF "$secret" "$T/everything" || fail "the password was shown"
! grep -qF 'not-the-password' "$T/everything" || fail "the wrong password was shown"
