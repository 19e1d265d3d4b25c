#!/usr/bin/env bash
# A device that goes away while open (its pseudo-terminal's far end closes) is noticed
# at once: plugin-host says so, the driver reports offline and retries the open, and when
# the device is back at the same path the stream carries on. Input that came while the
# device was away is kept and delivered after the reopen, byte-exact, and the counts add
# up. Repeated driver traces are shown once a second, then counted.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The device: a pty whose far end socat writes straight into a file.
device() {
  background socat -u pty,raw,echo=0,link="$T/a" "OPEN:$1,creat,append" 2> "$T/socat.err"
  SOCAT=$!
  local i=0
  until [ -e "$T/a" ]; do
    i=$((i + 1)); [ $i -le 100 ] || fail "socat made no pty"; sleep 0.05
  done
}

head -c 3000 /dev/urandom > "$T/one"
head -c 5000 /dev/urandom > "$T/two"
head -c 2000 /dev/urandom > "$T/three"
device "$T/far1"
start_host "$T/a" --hex
wait_for "$T/err" '^plugin-host: online$'
xxd -p -c 100 "$T/one" >&"$IN"
wait_size "$T/far1" 3000 20

kill "$SOCAT"
wait_for "$T/err" "^plugin-host: lost $T/a: Input/output error\$"
wait_for "$T/err" '^plugin-host: offline$'
# While it is away: held in plugin-host.
xxd -p -c 100 "$T/two" >&"$IN"
sleep $(( 2 * PH_SLOW ))
device "$T/far2"
wait_for "$T/err" "^plugin-host: opened $T/a"
xxd -p -c 100 "$T/three" >&"$IN"
wait_size "$T/far2" 7000 30
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

cmp "$T/one" "$T/far1" || fail "the first part did not arrive whole"
cat "$T/two" "$T/three" > "$T/rest"
cmp "$T/rest" "$T/far2" || fail "the part after the loss did not arrive whole"
grep -q '^plugin-host: stopped: 10000 bytes to the line, ' "$T/err" ||
  fail "the stop line does not count 10000 bytes to the line"
! grep -q 'not sent' "$T/err" || fail "$(grep 'not sent' "$T/err")"
sed -n '/lost /,$p' "$T/err" | grep -E '^plugin-host: (lost|offline|online)' |
  sed -E 's/^plugin-host: ([a-z]+).*/\1/' | tr '\n' ' ' > "$T/order"
[ "$(cat "$T/order")" = "lost offline online offline " ] || fail "the loss went: $(cat "$T/order")"
# Retried every tick for two seconds, shown once and then counted per 10 s.
shown=$(grep -c '^source/SerialDriver.cpp: Failed to open serial port$' "$T/err" || true)
[ "$shown" -le $(( PH_SLOW )) ] || fail "the failed open was shown $shown times"
# The count names what repeated, since other lines may come between.
grep -Eq "^source/SerialDriver.cpp: 'Failed to open serial port' repeated [0-9]+ times in [0-9]+ s$" "$T/err" ||
  fail "the repeats are not counted by name"
echo "3000 bytes before the loss, 7000 after, 0 lost; the failed open shown $shown times"
