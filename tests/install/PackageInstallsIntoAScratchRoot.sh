#!/usr/bin/env bash
# Unpacks this build's .deb into a scratch root as dpkg would (dpkg -x; dpkg --root would
# run the maintainer scripts chrooted or against this machine), then checks what a new
# user meets: the conffile, the unit's ExecStart, the example config running on the
# installed plugin-host, and the maintainer scripts run with their helpers recorded
# instead of acting on this machine: the system user in dialout, the running instances
# restarted at an upgrade and stopped at removal.
set -euo pipefail
: "${BUILD_DIR:?}" "${DEB_ARCH:?}"
EMULATOR=${EMULATOR:-}
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-root.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$T/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$T/packages" > "$T/cpack.log") || { cat "$T/cpack.log" >&2; fail "cpack failed"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$T/cpack.log")
[ -f "$deb" ] || fail "cpack made no .deb"
root="$T/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$T/control"

# The conffile is the example config, in a folder of the package's own.
[ "$(cat "$T/control/conffiles")" = /etc/serialdriver/example.conf ] || fail "conffiles: $(cat "$T/control/conffiles")"
[ -f "$root/etc/serialdriver/example.conf" ] || fail "no example config"
dpkg-deb -c "$deb" > "$T/contents"
grep -q ' \./etc/serialdriver/$' "$T/contents" || fail "the package does not make /etc/serialdriver/"
for script in postinst prerm postrm; do
  [ -x "$T/control/$script" ] || fail "no executable $script"
  sh -n "$T/control/$script" || fail "$script does not parse"
done

# The unit names the installed program and the package's config folder.
unit="$root/lib/systemd/system/plugin-host@.service"
[ -f "$unit" ] || fail "no unit in /lib/systemd/system"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/bin/plugin-host --config /etc/serialdriver/%i.conf --input none" ] \
  || fail "ExecStart is '$exec_start'"
grep -qx 'User=serialdriver' "$unit" || fail "the unit does not run as serialdriver"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
! grep -q '^ConditionPathExists' "$unit" || fail "a missing config would be skipped in silence"
! grep -q '^StandardOutput=null' "$unit" || fail "records would be thrown away"

# The example config runs as it is on the installed program: one echo network.
# shellcheck disable=SC2086
printf 'from the example\n' | timeout 60 $EMULATOR "$root/usr/bin/plugin-host" \
  --config "$root/etc/serialdriver/example.conf" > "$T/out" 2> "$T/err" \
  || { cat "$T/err" >&2; fail "the example config does not run: status $?"; }
grep -q 'from the example' "$T/out" || fail "the example echoed '$(cat "$T/out")'"

# The maintainer scripts, with each helper recorded; whether systemd runs is the only
# state they read from the machine, so they run as they are and with it running.
mkdir "$T/bin"
for helper in adduser deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$helper" "$T" > "$T/bin/$helper"
  chmod +x "$T/bin/$helper"
done
run() { : > "$T/calls"; PATH="$T/bin:$PATH" "$T/control/$1" "${@:2}" || fail "$1 $* failed"; }

run postinst configure ""
grep -qx 'adduser --system --quiet --group --home /nonexistent --no-create-home --gecos SerialDriver gateway serialdriver' "$T/calls" \
  || fail "postinst makes no system user serialdriver: $(cat "$T/calls")"
grep -qx 'adduser --quiet serialdriver dialout' "$T/calls" || fail "serialdriver is not put in dialout"
grep -qx "deb-systemd-helper unmask plugin-host@.service" "$T/calls" || fail "postinst does not unmask the unit"
! grep -q 'deb-systemd-invoke' "$T/calls" || fail "postinst acts on instances on a fresh install"
run postrm purge
grep -qx "deb-systemd-helper purge plugin-host@.service" "$T/calls" || fail "postrm purge: $(cat "$T/calls")"

# Under systemd: the maintainer scripts read /run/systemd/system, so they run on a copy
# that reads the scratch root's.
mkdir -p "$root/run/systemd/system"
for script in postinst prerm postrm; do
  sed "s|/run/systemd/system|$root/run/systemd/system|g" "$T/control/$script" > "$T/control/$script.sd"
  chmod +x "$T/control/$script.sd"
done
run postinst.sd configure 1.0.0
grep -qx "deb-systemd-invoke try-restart plugin-host@\*.service" "$T/calls" || fail "an upgrade does not restart the instances: $(cat "$T/calls")"
run postinst.sd configure ""
! grep -q 'deb-systemd-invoke' "$T/calls" || fail "a fresh install acts on instances"
run prerm.sd upgrade 1.0.1
! grep -q 'stop' "$T/calls" || fail "an upgrade stops the instances"
run prerm.sd remove
grep -qx "deb-systemd-invoke stop plugin-host@\*.service" "$T/calls" || fail "removal does not stop the instances: $(cat "$T/calls")"
echo "$(basename "$deb") unpacked: conffile, unit, example config and maintainer scripts as they should be"
