# shellcheck shell=bash disable=SC2034  # what it sets is read by the tests that source it
# Random bytes each way at once through one socat pty pair, for the e2e tests, sourced
# after lib.sh. hex_stream_both_ways SIZE runs plugin-host in hex mode with the received
# bytes captured raw and the driver's interval at 100 ms, sends SIZE bytes of input to the
# line while the far end sends SIZE bytes back, and fails unless the far end got exactly
# the input and stdout exactly what the far end wrote, with nothing counted as not sent,
# no write refused and exit status 0. It sets $sent_ms and $received_ms: how long each
# direction took.
STREAM_CEILING=10230  # B/s of one tick per 100 ms interval: 1023 bytes a tick

hex_stream_both_ways() {
  local size=$1
  head -c "$size" /dev/urandom > "$T/to-line"
  head -c "$size" /dev/urandom > "$T/from-line"
  xxd -p -c 128 "$T/to-line" > "$T/to-line.hex"

  socat_pair
  start_host "$T/a" --hex --raw-out --interval 100
  wait_for "$T/err" '^plugin-host: online$'
  exec {B}<> "$T/b"
  background cat <&"$B" > "$T/far"

  local start limit
  start=$(now_ms)
  background cat "$T/from-line" >&"$B"
  # The input may be larger than the backlog bound: plugin-host takes it as it drains.
  background cat "$T/to-line.hex" >&"$IN"
  limit=$(( 60 * PH_SLOW * 10 ))
  sent_ms="" received_ms=""
  for _ in $(seq $limit); do
    [ -z "$sent_ms" ] && [ "$(stat -c %s "$T/far")" -ge "$size" ] && sent_ms=$(( $(now_ms) - start ))
    [ -z "$received_ms" ] && [ "$(stat -c %s "$T/out")" -ge "$size" ] && received_ms=$(( $(now_ms) - start ))
    [ -n "$sent_ms" ] && [ -n "$received_ms" ] && break
    sleep 0.1
  done
  [ -n "$sent_ms" ] || fail "the far end got $(stat -c %s "$T/far") of $size bytes"
  [ -n "$received_ms" ] || fail "stdout got $(stat -c %s "$T/out") of $size bytes"
  end_input 60
  [ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

  cmp "$T/to-line" "$T/far" || fail "the far end did not get the input"
  cmp "$T/from-line" "$T/out" || fail "stdout is not what the far end wrote"
  ! grep -q 'not sent' "$T/err" || fail "$(grep 'not sent' "$T/err")"
  grep -q ', 0 no-space retries$' "$T/err" || fail "the driver refused writes: $(tail -n 1 "$T/err")"
  [ "$sent_ms" -gt 0 ] || sent_ms=1
  [ "$received_ms" -gt 0 ] || received_ms=1
}

# stream_rate MS: SIZE bytes in MS ms as B/s ($size from the caller).
stream_rate() {
  echo $(( size * 1000 / $1 ))
}
