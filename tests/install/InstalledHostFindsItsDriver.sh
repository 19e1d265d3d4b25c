#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, as a staging tree would be, then runs the
# installed plugin-host on its pty echo default with no --driver: it must find the
# installed library on its own and show a typed line come back.
set -euo pipefail
: "${BUILD_DIR:?}" "${PLUGIN_NAME:=plugin-host}"
EMULATOR=${EMULATOR:-}
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-install.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; [ -s "$T/err" ] && tail -n 20 "$T/err" | cat -v >&2; exit 1; }

DESTDIR="$T/stage" cmake --install "$BUILD_DIR" --prefix /opt/sd --strip > "$T/install.log"
root="$T/stage/opt/sd"
for f in bin/plugin-host lib/serialdriver/libSerialDriver.so share/doc/serialdriver/README.md; do
  [ -e "$root/$f" ] || fail "the install lacks $f"
done
# Nothing of the driver lands on the linker's search path.
[ -z "$(find "$root/lib" -maxdepth 1 -name 'libSerialDriver*')" ] || fail "library directly in lib/"

# --help names the library the installed program would load.
# shellcheck disable=SC2086
$EMULATOR "$root/bin/plugin-host" --help > "$T/help" 2>&1 || fail "--help failed"
grep -q "$root/bin/../lib/serialdriver/libSerialDriver.so\|$root/lib/serialdriver/libSerialDriver.so" "$T/help" \
  || fail "--help does not name the installed library: $(grep -i librar "$T/help" | head -3)"

# The lookup is relative to the executable, so the tree works where it is installed and
# after it is moved elsewhere as a whole.
cp -a "$root" "$T/moved"
for top in "$root" "$T/moved"; do
  # shellcheck disable=SC2086
  printf 'installed hello\n' | timeout 60 $EMULATOR "$top/bin/plugin-host" > "$T/out" 2> "$T/err" \
    || fail "installed plugin-host in $top exited with $?"
  [ "$(cat "$T/out")" = "1 installed hello" ] || fail "stdout from $top is '$(cat -v "$T/out")'"
done
echo "installed plugin-host found its driver and echoed a line"
