#!/usr/bin/env bash
# A --config that is not a regular text file is refused with a clear message: at the
# start with status 2, at a reload keeping the running settings (no hang, no growth, no
# switch to another port). More points than the driver's table holds are refused too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mkfifo "$T/fifo"
mkdir "$T/dir"
printf 'baud = 9600\000junk\n' > "$T/nul.conf"
{ printf 'baud = '; head -c 5000 /dev/zero | tr '\0' 9; echo; } > "$T/long.conf"
head -c $(( (1 << 20) + 1 )) /dev/zero | tr '\0' '#' > "$T/big.conf"

# config | stderr must match
cases=(
  "$T/fifo|cannot read $T/fifo: it is a FIFO, not a regular file"
  "/dev/zero|cannot read /dev/zero: it is a character device, not a regular file"
  "$T/dir|cannot read $T/dir: it is a directory, not a regular file"
  "$T/nul.conf|$T/nul.conf:1: a zero byte: this is not a text file"
  "$T/long.conf|$T/long.conf:1: the line is longer than 4096 characters"
  "$T/big.conf|cannot read $T/big.conf: it is larger than 1 MiB"
)
for case in "${cases[@]}"; do
  config=${case%%|*}
  status=0
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  timeout $(( 10 * PH_SLOW )) "$BASH" -c '$0 "$1" --config "$2" < /dev/null' \
    "$PH_EMULATOR $PLUGIN_HOST" "" "$config" > "$T/out" 2> "$T/err" || status=$?
  [ "$status" -eq 2 ] || fail "--config $config exited $status, not 2"
  grep -qF -- "plugin-host: ${case#*|}" "$T/err" || fail "--config $config said: $(cat "$T/err")"
done

# At a reload: each is named and the port stays as it is.
socat_pair
printf 'port = %s\n' "$T/a" > "$T/config"
start_host --config "$T/config"
wait_for "$T/err" '^plugin-host: online$'
attach "$T/b" "$T/far"
n=0
for case in "${cases[@]}"; do
  config=${case%%|*}
  rm -f "$T/config"
  ln -s "$config" "$T/config"
  kill -HUP "$HOST_PID"
  n=$((n + 1))
  i=0
  until [ "$(grep -c 'the settings stay as they were$' "$T/err")" -ge $n ]; do
    i=$((i + 1))
    [ $i -le $(( 100 * PH_SLOW )) ] || fail "reload $n with $config: $(tail -n 3 "$T/err")"
    sleep 0.1
  done
  reason=${case#*|}
  grep -qF -- "$T/config${reason#*"$config"}" "$T/err" ||
    fail "reload with $config not named"
done
printf 'still here\n' >&"$IN"
wait_for "$T/far" 'still here'
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
[ "$(grep -c '^plugin-host: opened' "$T/err")" -eq 1 ] || fail "a refused reload reopened the port"

# 1001 points: refused before the driver sees them; 1000 are taken.
points=()
for i in $(seq 1001); do points+=(--point "$i:40:string"); done
status=0
host "${points[@]}" < /dev/null > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 2 ] || fail "1001 points exited $status"
grep -qF "plugin-host: --point: 1001 points given; the driver's table holds at most 1000" "$T/err" ||
  fail "1001 points: $(cat "$T/err")"
status=0
printf 'x\n' | host "${points[@]:0:2000}" --linger $(( 1500 * PH_SLOW )) > "$T/out" 2> "$T/err" || status=$?
[ "$status" -eq 0 ] || fail "1000 points exited $status: $(tail -n 3 "$T/err")"
grep -q '^1 x$' "$T/out" || fail "1000 points: the echo did not come back"
