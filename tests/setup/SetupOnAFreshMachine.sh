#!/usr/bin/env bash
# scripts/setup on a model of a fresh Debian 12 amd64 machine: no foreign architecture,
# nothing installed, and package tools that behave as Debian's do where it matters (apt-get
# and dpkg --add-architecture need root, apt-get cannot locate NAME:ARCH unless ARCH was
# added before the last update, a debconf question waits unless DEBIAN_FRONTEND is
# noninteractive, sudo resets the environment). Run as root and as a user with sudo, for
# the full set and for --run, then again: every run must install what its list wants, as
# root and without questions, with each architecture added before the update; a run with
# everything installed calls no apt-get. The lists are read from scripts/setup itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
setup="$root/scripts/setup"
T=$(mktemp -d "${TMPDIR:-/tmp}/sd-setup-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$T/err" ] && { echo "--- setup's stderr" >&2; cat "$T/err" >&2; }
  [ -n "${M:-}" ] && [ -s "$M/calls" ] && { echo "--- calls" >&2; cat "$M/calls" >&2; }
  exit 1
}

# wanted MODE...: the packages setup's lists name for MODE (none, or --run), one a line.
wanted() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  bash -c 'source "$1"; shift; choose_lists "$@"
           printf "%s\n" "${want[@]}" "${want_i386[@]}" "${want_armhf[@]}"' _ "$setup" "$@" |
    sort -u
}
[ "$(wanted | wc -l)" -gt 10 ] || fail "no lists read from $setup"
wanted | grep -q ':i386$' || fail "the full list has no i386 package"
wanted | grep -q ':armhf$' || fail "the full list has no armhf package"

# Every program of this machine but the package tools, id and sudo, which the stubs model.
mkdir -p "$T/real"
for f in /usr/bin/* /usr/sbin/*; do
  case "${f##*/}" in dpkg | dpkg-query | apt-get | apt | sudo | id) continue ;; esac
  [ -e "$T/real/${f##*/}" ] || ln -s "$f" "$T/real/${f##*/}"
done

# machine NAME ARCH SUDO(yes|no): a fresh machine in $T/NAME, its stubs in $M/bin.
machine() {
  M="$T/$1"
  local arch=$2 sudo=$3
  mkdir -p "$M/bin" "$M/tmp"
  : >"$M/archs"
  : >"$M/installed"
  : >"$M/calls"
  local head="#!/bin/bash
M=$M
uid=\${STUB_UID:-1000}
call() { echo \"\$*\" >>\"\$M/calls\"; }
"
  cat >"$M/bin/id" <<EOF
$head
case "\$*" in
  -u) echo "\$uid" ;;
  -un | "-n -u") [ "\$uid" -eq 0 ] && echo root || echo tester ;;
  *) echo "id stub: \$*" >&2; exit 99 ;;
esac
EOF
  cat >"$M/bin/dpkg" <<EOF
$head
case "\$1" in
  --print-architecture) echo $arch ;;
  --print-foreign-architectures) cat "\$M/archs" ;;
  --add-architecture)
    call "add-architecture \$2 uid=\$uid"
    [ "\$uid" -eq 0 ] || { echo "dpkg: error: requested operation requires superuser privilege" >&2; exit 2; }
    grep -qx "\$2" "\$M/archs" || echo "\$2" >>"\$M/archs" ;;
  *) call "dpkg unexpected \$*"; exit 99 ;;
esac
EOF
  cat >"$M/bin/dpkg-query" <<EOF
$head
[ "\$1" = -W ] && [ \$# -eq 3 ] || { call "dpkg-query unexpected \$*"; exit 99; }
if grep -qx -- "\$3" "\$M/installed"; then
  printf 'install ok installed'
else
  echo "dpkg-query: no packages found matching \$3" >&2
  exit 1
fi
EOF
  cat >"$M/bin/apt-get" <<EOF
$head
call "apt-get uid=\$uid frontend=\${DEBIAN_FRONTEND:-} \$*"
[ "\$uid" -eq 0 ] || { echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)"; exit 100; }
command="" yes="" status=""
packages=()
while [ \$# -gt 0 ]; do
  case "\$1" in
    -o) case "\$2" in APT::Status-Fd=*) status=\${2#*=} ;; esac; shift ;;
    -y) yes=1 ;;
    -*) ;;
    *) if [ -z "\$command" ]; then command=\$1; else packages+=("\$1"); fi ;;
  esac
  shift
done
case "\$command" in
  update) cp "\$M/archs" "\$M/updated-archs" ;;
  install)
    [ -n "\$yes" ] || { echo "Do you want to continue? [Y/n] Abort."; exit 1; }
    [ "\${DEBIAN_FRONTEND:-}" = noninteractive ] || { echo "debconf: a question waits for an answer"; exit 100; }
    for p in "\${packages[@]}"; do
      case "\$p" in
        *:*) grep -qx "\${p#*:}" "\$M/updated-archs" 2>/dev/null || { echo "E: Unable to locate package \$p"; exit 100; } ;;
      esac
    done
    n=0
    for p in "\${packages[@]}"; do
      n=\$((n + 1))
      [ -z "\$status" ] || echo "pmstatus:\$p:\$((100 * n / \${#packages[@]})).0000:Installing \$p" >&"\$status"
      echo "Setting up \$p ..."
      grep -qx -- "\$p" "\$M/installed" || echo "\$p" >>"\$M/installed"
    done ;;
  *) call "apt-get unexpected \$command"; exit 99 ;;
esac
EOF
  if [ "$sudo" = yes ]; then
    # env_reset: the command sees only what sudo sets, and runs as root.
    cat >"$M/bin/sudo" <<EOF
$head
call "sudo \$*"
exec env -i PATH="\$M/bin:$T/real" HOME=/root SUDO_USER=tester STUB_UID=0 "\$@"
EOF
  fi
  chmod +x "$M"/bin/{id,dpkg,dpkg-query,apt-get} "$M"/bin/sudo 2>/dev/null || true
}

# run_setup UID MODE...: setup on $M as that user, with a clean environment; $status, and
# stderr in $T/err; the calls of this run in $M/run-calls.
run_setup() {
  local uid=$1 before
  shift
  before=$(wc -l <"$M/calls")
  status=0
  env -i PATH="$M/bin:$T/real" HOME="$M" TMPDIR="$M/tmp" STUB_UID="$uid" bash "$setup" "$@" \
    >"$T/out" 2>"$T/err" || status=$?
  tail -n +"$((before + 1))" "$M/calls" >"$M/run-calls"
}

# check_run UID MODE...: one run on $M, held against the machine's state before it.
check_run() {
  local uid=$1 what="uid $1, setup ${2:-(full)}, $M"
  shift
  local complete=0
  [ -z "$(comm -23 <(wanted "$@") <(sort "$M/installed"))" ] && complete=1
  run_setup "$uid" "$@"
  [ "$status" -eq 0 ] || fail "$what: exit status $status"
  [ -z "$(comm -23 <(wanted "$@") <(sort "$M/installed"))" ] ||
    fail "$what: not installed: $(comm -23 <(wanted "$@") <(sort "$M/installed") | tr '\n' ' ')"
  ! grep -q unexpected "$M/run-calls" || fail "$what: a package tool was called in a way not modelled"
  if [ "$complete" -eq 1 ]; then
    ! grep -q '^apt-get\|^add-architecture' "$M/run-calls" ||
      fail "$what: everything was installed, yet setup called the package tools"
    return 0
  fi
  grep -q '^apt-get .* install ' "$M/run-calls" || fail "$what: no install"
  ! grep '^apt-get' "$M/run-calls" | grep -v '^apt-get uid=0 frontend=noninteractive ' ||
    fail "$what: an apt-get call not as root with DEBIAN_FRONTEND=noninteractive"
  ! grep '^add-architecture' "$M/run-calls" | grep -v ' uid=0$' || fail "$what: an architecture added not as root"
  # Each architecture an installed package names was added before the update before it.
  awk '/^add-architecture / { added[$2] = NR }
       /^apt-get .* update/ { for (a in added) if (added[a] < NR) ready[a] = 1 }
       /^apt-get .* install / {
         for (i = 1; i <= NF; i++) if (split($i, p, ":") == 2 && !ready[p[2]]) {
           print "package " $i " installed before its architecture was added and updated"; bad = 1 }
       }
       END { exit bad }' "$M/calls" >&2 || fail "$what: architecture order"
  grep -q '^setup: [0-9]*% ' "$T/err" || fail "$what: no progress shown"
  [ -z "$(ls -A "$M/tmp")" ] || fail "$what: setup left its log behind after a good run"
}

for user in 0 1000; do
  # The full set on a fresh machine, then again.
  machine "full-$user" amd64 yes
  check_run "$user"
  check_run "$user"
  # --run first, as scripts/run does, then the rest: the later run adds what --run did not.
  machine "run-$user" amd64 yes
  check_run "$user" --run
  check_run "$user" --run
  check_run "$user"
  check_run "$user"
done

# A user without sudo: one line, status 2, nothing attempted.
machine no-sudo amd64 no
run_setup 1000
[ "$status" -eq 2 ] || fail "no root, no sudo: status $status, not 2"
[ "$(wc -l <"$T/err")" -eq 1 ] || fail "no root, no sudo: not one line"
grep -q 'root' "$T/err" || fail "no root, no sudo: the line does not say root is needed"
! grep -q '^apt-get\|^add-architecture' "$M/run-calls" || fail "no root, no sudo: package tools called"

# Not amd64: status 2, naming the machines it supports.
machine arm64 arm64 yes
run_setup 0
[ "$status" -eq 2 ] || fail "arm64: status $status, not 2"
grep -q 'amd64' "$T/err" || fail "arm64: the message does not name the supported machines"
! grep -q '^apt-get\|^add-architecture' "$M/run-calls" || fail "arm64: package tools called"

# Bad usage.
machine usage amd64 yes
run_setup 0 --bogus
[ "$status" -eq 2 ] || fail "an unknown argument: status $status, not 2"
run_setup 0 --help
[ "$status" -eq 0 ] || fail "--help: status $status"
grep -q 'Usage' "$T/out" || fail "--help shows no usage"
echo "setup on a fresh machine: all runs as expected" >&2
