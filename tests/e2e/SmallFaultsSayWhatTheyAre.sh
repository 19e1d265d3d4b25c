#!/usr/bin/env bash
# One case a row: the input, the arguments, the exit status and the message that says
# what happened. Then the bytes a CRLF file puts on the line with --eol crlf, and no count
# in any message with a plural noun after 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair
ln -s "$(readlink "$T/a")" "$T/link"
cat > "$T/two-paths.conf" <<CONF
[network one]
port = $T/a
[network two]
port = $T/link
CONF
long=/$(head -c 5000 /dev/zero | tr '\0' a)

# check NAME INPUT STATUS MESSAGE ARGS...: INPUT is printf's format for stdin, MESSAGE a
# fixed string that a line of stderr must hold.
check() {
  local name=$1 input=$2 want=$3 message=$4 status=0
  shift 4
  # shellcheck disable=SC2059  # the input is a format on purpose
  printf "$input" | host --linger $(( 500 * PH_SLOW )) "$@" > "$T/$name.out" 2> "$T/$name.err" ||
    status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, not $want: $(cat "$T/$name.err")"
  grep -qF -- "$message" "$T/$name.err" || fail "$name: no '$message' in: $(cat "$T/$name.err")"
}

check PathTooLong '' 2 "cannot open $long: File name too long" "$long"
check PtyMaster '' 2 \
  "cannot open /dev/ptmx: it is the master side of a pseudo-terminal, not a device" /dev/ptmx
check HexCrEscapedOnce '41\r\n' 1 \
  "input line 1, column 3: '\\r' is not a hex digit; the line is not sent" --hex
check ZeroByteIsNotSent 'ab\0cd\n' 1 \
  "1 zero byte of input left out: plain text cannot carry it (use --hex)"
# A second path to an open device: that network waits offline, the other runs; its port
# never opened (1).
check LinkAndTargetAreOneDevice '' 1 \
  "two: cannot open $T/link: it is the same device as $T/a, which plugin-host has open already" \
  --config "$T/two-paths.conf"
check OneByteIsSingular 'x' 0 "stopped: 1 byte to the line, 1 from the line"

# A CRLF file with --eol crlf: each line ends with CR LF once, not CR CR LF.
exec {B}<> "$T/b"
background cat <&"$B" > "$T/far"
check CrlfFile 'AT\r\nATI\r\n\r\n' 0 "stopped: 11 bytes to the line" "$T/a" --eol crlf
wait_size "$T/far" 11
[ "$(hex_of "$T/far")" = "$(printf 'AT\r\nATI\r\n\r\n' | xxd -p | tr -d '\n')" ] ||
  fail "the line got $(hex_of "$T/far")"

if grep -E '(^|[^0-9])1 (bytes|records|notes|lines|characters|messages|times|retries|zero bytes)([^a-z]|$)' "$T"/*.err; then
  fail "a plural after 1"
fi
