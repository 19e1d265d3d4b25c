#!/usr/bin/env bash
# Makes this build's .deb and runs lintian on it: no error and no warning beyond what the
# package's own overrides allow (packaging/debian/lintian-overrides, each with its
# reason), and no override left unused, so that list stays exact. Information tags are
# shown, not failed. Skips (77) where lintian is not installed.
set -euo pipefail
: "${BUILD_DIR:?}"
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-lintian.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$T/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$T/packages" > "$T/cpack.log") || { cat "$T/cpack.log" >&2; fail "cpack failed"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$T/cpack.log")
[ -f "$deb" ] || { cat "$T/cpack.log" >&2; fail "cpack made no .deb"; }

# lintian's own exit status marks errors only; the levels are read from its output.
lintian --info --no-tag-display-limit "$deb" > "$T/lintian" 2>&1 || true
grep -v '^running with root privileges' "$T/lintian" > "$T/tags" || true
if grep -Eq '^(E|W): |unused-override' "$T/tags"; then
  cat "$T/tags" >&2
  fail "lintian finds errors, warnings or unused overrides in $(basename "$deb")"
fi
grep -E '^I: ' "$T/tags" || true
echo "$(basename "$deb"): no lintian error or warning"
