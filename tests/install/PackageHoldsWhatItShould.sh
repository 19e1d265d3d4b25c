#!/usr/bin/env bash
# Makes this build's .deb and checks it: the architecture, the library in its plug-in
# folder, plugin-host, its unit, manual page and example config, the documents a
# distribution wants, nothing from the build tree, and dependencies that cover every
# library the two binaries link against.
set -euo pipefail
: "${BUILD_DIR:?}" "${DEB_ARCH:?}"
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-deb.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$T/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$T/packages" > "$T/cpack.log") || { cat "$T/cpack.log" >&2; fail "cpack failed"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$T/cpack.log")
[ -f "$deb" ] || { cat "$T/cpack.log" >&2; fail "cpack made no .deb"; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$DEB_ARCH" ] || fail "architecture is $(dpkg-deb -f "$deb" Architecture)"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "no version"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort > "$T/files"
cat > "$T/expected" <<LIST
etc/serialdriver/example.conf
lib/systemd/system/plugin-host@.service
usr/bin/plugin-host
usr/lib/serialdriver/libSerialDriver.so
usr/lib/serialdriver/libSerialDriver.so.1
usr/lib/serialdriver/libSerialDriver.so.1.0.0
usr/share/doc/serialdriver/README.md
usr/share/doc/serialdriver/changelog.gz
usr/share/doc/serialdriver/copyright
usr/share/lintian/overrides/serialdriver
usr/share/man/man1/plugin-host.1.gz
LIST
diff -u "$T/expected" "$T/files" || fail "the package holds other files than expected"

# Every NEEDED library of the binaries is covered by a dependency.
dpkg-deb -x "$deb" "$T/root"
depends=$(dpkg-deb -f "$deb" Depends)
for bin in "$T/root/usr/bin/plugin-host" "$T/root/usr/lib/serialdriver/libSerialDriver.so.1.0.0"; do
  file -L "$bin" | grep -q 'ELF 32-bit' || fail "$bin is not a 32-bit ELF file"
  for needed in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$needed" in
      libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|libutil.so.1|ld-linux*.so.*) pkg=libc6 ;;
      libstdc++.so.6) pkg=libstdc++6 ;;
      libgcc_s.so.1) pkg=libgcc-s1 ;;
      libmosquitto.so.1) pkg=libmosquitto1 ;;
      libsqlite3.so.0) pkg=libsqlite3-0 ;;
      *) fail "$bin needs $needed, which no dependency names" ;;
    esac
    case ", $depends" in *", $pkg "*|*", $pkg,"*|*", $pkg") ;; *) fail "$bin needs $needed but Depends lacks $pkg: $depends" ;; esac
  done
done
# No path of the build machine is baked into the binaries' run paths.
! readelf -d "$T/root/usr/bin/plugin-host" | grep -Eq 'R(UN)?PATH' || fail "plugin-host carries an rpath"
echo "$(basename "$deb"): $(wc -l < "$T/files") files, Depends: $depends"
