#!/usr/bin/env bash
# Bad usage and libraries that are not the driver: a clear message naming the cause, and
# exit status 2, before any port is touched. --help fits a screen and names the library.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

: "${PH_NOT_A_DRIVER:?PH_NOT_A_DRIVER must name a shared library without the driver}"
printf 'not a library\n' > "$T/text.so"
printf 'baud = 9600\nspeed = 1\n' > "$T/bad.conf"
printf 'baud 9600\n' > "$T/no-equals.conf"

# arguments | stderr must match (extended regular expression)
cases=(
  "--baud 12345|--baud: 12345 is not a speed that termios offers"
  "--parity mark|--parity: 'mark' is not none, odd or even"
  "--data-bits 9|--data-bits: '9' is not a number from 5 to 8"
  "--bogus|unknown option '--bogus'"
  "--point 0:40:string|--point: identifier 0 is reserved"
  "--point 5:40:integer|--point: at least one string point"
  "--point 5:40:string --write-point 6|--write-point: 6 is not a string point"
  "--raw-out|--raw-out needs --hex"
  "--eol cr-lf|--eol: 'cr-lf' is not none, cr, lf or crlf"
  "--linger|--linger needs a value"
  "/dev/null /dev/zero|more than one device"
  "--config $T/missing.conf|cannot read $T/missing.conf: No such file or directory"
  "--config $T/bad.conf|$T/bad.conf:2: unknown option 'speed'"
  "--config $T/no-equals.conf|$T/no-equals.conf:1: missing '=' after 'baud'"
  "--parity even|cannot open /dev/pts/[0-9]+: the device refused parity even \\(Invalid argument\\)"
  "--data-bits 7|cannot open /dev/pts/[0-9]+: the device refused data bits 7 \\(Invalid argument\\)"
  "--help extra|--help takes no argument: 'extra'"
  "-h extra|--help takes no argument: 'extra'"
  "--version extra|--version takes no argument: 'extra'"
  "--driver $T/none.so|cannot load $T/none.so: No such file or directory"
  "--driver $T/text.so|cannot load $T/text.so: .*(invalid ELF header|file too short)"
  "--driver $PH_NOT_A_DRIVER|$PH_NOT_A_DRIVER is not the serial driver: it lacks the symbol SD_DriverEntryPoint"
)
for case in "${cases[@]}"; do
  words=${case%%|*}
  pattern=${case#*|}
  status=0
  # shellcheck disable=SC2086
  host $words < /dev/null > "$T/out" 2> "$T/err" || status=$?
  [ "$status" -eq 2 ] || fail "'$words' exited $status, not 2"
  grep -Eq -- "^plugin-host: $pattern" "$T/err" || fail "'$words' said: $(cat "$T/err")"
  [ ! -s "$T/out" ] || fail "'$words' wrote to stdout"
done

host --help > "$T/help" 2> "$T/err" || fail "--help exited $?"
lines=$(wc -l < "$T/help")
# The last line names the library, as long as its path is.
widest=$(sed '$d' "$T/help" | awk '{ if (length($0) > m) m = length($0) } END { print m }')
if [ "$lines" -gt 24 ] || [ "$widest" -gt 80 ]; then fail "--help is $lines lines, $widest wide"; fi
library="$(dirname "$PLUGIN_HOST")/libSerialDriver.so"
[ "$(tail -n 1 "$T/help")" = "Library: $library" ] || fail "--help does not name $library"
for option in port baud data-bits parity stop-bits flow pty hex packet-mode idle-timeout \
              interval point write-point log-level driver show-empty raw-out no-drain \
              linger config no-lock eol version; do
  grep -q -- "--$option\\b" "$T/help" || fail "--help does not describe --$option"
done
host -h > "$T/help-short" 2> "$T/err" || fail "-h exited $?"
cmp -s "$T/help" "$T/help-short" || fail "-h is not --help"
host --version > "$T/version" 2> "$T/err" || fail "--version exited $?"
grep -Eq '^plugin-host [0-9]+\.[0-9]+\.[0-9]+$' "$T/version" || fail "--version said $(cat "$T/version")"
# --help says which library --driver would load, even one that is not there.
host --driver elsewhere.so --help > "$T/help" || fail "--help with --driver exited $?"
[ "$(tail -n 1 "$T/help")" = "Library: ./elsewhere.so" ] || fail "--help does not name ./elsewhere.so"

# --help and --version do nothing but write their text: when it cannot be written, status 1.
status=0
host --help > /dev/full 2> "$T/err" || status=$?
[ "$status" -eq 1 ] || fail "--help to a full stdout exited $status, not 1"
grep -q '^plugin-host: cannot write the help to stdout: No space left on device$' "$T/err" ||
  fail "--help to a full stdout said: $(cat "$T/err")"
status=0
host --version >&- 2> "$T/err" || status=$?
[ "$status" -eq 1 ] || fail "--version to a closed stdout exited $status, not 1"
grep -q '^plugin-host: stdout is closed: the version was not written$' "$T/err" ||
  fail "--version to a closed stdout said: $(cat "$T/err")"
