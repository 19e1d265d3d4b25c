#!/usr/bin/env bash
# Installs the build into scratch roots and checks the unit it configures: with the
# prefix /usr, systemd-analyze verify passes and systemd-analyze security --offline rates
# it at most 2.5; with the default prefix /usr/local, it names that prefix's program and
# config folder, never /usr/bin/plugin-host. Skips (77) where systemd-analyze is missing.
set -euo pipefail
: "${BUILD_DIR:?}"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-unit.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; [ -s "$T/log" ] && cat "$T/log" >&2; exit 1; }
limit=2.5

DESTDIR="$T/usr-root" cmake --install "$BUILD_DIR" --prefix /usr > "$T/install.log"
root="$T/usr-root"
unit="$root/lib/systemd/system/plugin-host@.service"
[ -f "$unit" ] || fail "no unit in /lib/systemd/system for the prefix /usr"

# verify loads the instance as systemd would in that root: the targets it names and
# /bin/kill (ExecReload) come from this machine.
mkdir -p "$root/usr/lib/systemd/system" "$root/bin"
cp /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
cp /bin/kill "$root/bin/kill"
systemd-analyze verify --man=no --root="$root" /lib/systemd/system/plugin-host@dock.service \
  > "$T/log" 2>&1 || fail "systemd-analyze verify refuses the unit"
[ ! -s "$T/log" ] || fail "systemd-analyze verify has remarks"

# The offline rating, from 0 (safe) to 10 (exposed), on its last line.
cp "$unit" "$T/plugin-host@dock.service"
(cd "$T" && systemd-analyze security --offline=true --no-pager ./plugin-host@dock.service) \
  > "$T/log" 2>&1 || fail "systemd-analyze security failed"
score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$T/log")
[ -n "$score" ] || fail "no exposure level in the rating"
awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' || fail "exposure $score, above $limit"

# The default prefix: the unit names what that install put there.
DESTDIR="$T/local-root" cmake --install "$BUILD_DIR" > "$T/install.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
local_unit="$T/local-root$prefix/lib/systemd/system/plugin-host@.service"
[ -f "$local_unit" ] || fail "no unit under $prefix"
exec_start=$(sed -n 's/^ExecStart=//p' "$local_unit")
[ "$exec_start" = "$prefix/bin/plugin-host --config $prefix/etc/serialdriver/%i.conf --input none" ] \
  || fail "with the prefix $prefix, ExecStart is '$exec_start'"
[ -x "$T/local-root$prefix/bin/plugin-host" ] || fail "ExecStart names a program the install lacks"
[ -f "$T/local-root$prefix/etc/serialdriver/example.conf" ] || fail "no example config under $prefix/etc"
echo "unit verified, exposure $score (at most $limit); $prefix install names $prefix/bin/plugin-host"
