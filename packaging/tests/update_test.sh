#!/usr/bin/env bash
# The update's installation of the built package, for real (arguments: the .deb and the
# test program that holds the installer's cases): a signed test repository served on
# 127.0.0.1 offers this very package as the release, and the privileged installer
# verifies it, copies it into its root-owned cache and installs the copy with the
# system's apt-get. The package must then be installed at its version with its own
# program; a noninteractive purge takes it away again. It changes the machine, so it
# runs only as root and only when CI is set; otherwise it skips with status 77.
#
# Everything runs without network (the repository's server on the namespace's own
# loopback) and, like the package install test, with fixture accounts in place of
# /etc/passwd and /home, so the removal role of the purge meets no real user's data.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${CI:-}" ]]; then echo "skipped: installs a package on this machine; runs only with CI set"; exit 77; fi
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root"; exit 77; fi
deb=$(realpath "$1")
program=$2
[[ -f "$deb" ]] || { echo "no package at $1 (bash scripts/package builds it)"; exit 1; }
[[ -x "$program" ]] || { echo "no test program at $program"; exit 1; }
if dpkg-query -W -f='${Status}\n' velto 2>/dev/null | grep -q ' installed$'; then
  echo "velto is installed on this machine already; the test leaves it alone"
  exit 1
fi
version=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d)
chmod 0755 "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
purge_quietly() {
  if dpkg-query -W -f='${Status}\n' velto 2>/dev/null | grep -qv 'not-installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 purge -y -q velto </dev/null >/dev/null 2>&1
  fi
}
trap 'purge_quietly; rm -rf "$work"' EXIT

# The system's accounts without its ordinary users, and an empty /home.
awk -F: 'NF != 7 || $3 < 1000 || $3 > 65533 || $6 !~ /^\/home\// { print }' /etc/passwd >"$work/passwd"
mkdir -p "$work/homes"
in_fixture() { sh "$here/in_fixture.sh" "$work/passwd" "$work/homes" "$@"; }
# The package's own paths: those the machine does not have before the installation.
mapfile -t own < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' |
                   while read -r p; do [[ -e "$p" ]] || echo "$p"; done)
[[ ${#own[@]} -gt 0 ]] || fail "the package brings no path of its own"

# 1. The installer's case, with the loopback of the namespace brought up for the
#    repository's server. apt-get's output goes to the null device (as the installer
#    runs it), so a failure shows apt's own log of the attempt.
term_log=/var/log/apt/term.log
term_before=$(stat -c %s "$term_log" 2>/dev/null || echo 0)
in_fixture sh -c 'ip link set lo up && exec "$@"' sh env VELTO_TEST_PACKAGE="$deb" \
  "$program" --gtest_filter='PackageUpdate.*' </dev/null >"$work/installer.log" 2>&1
rc=$?
if [[ $rc -eq 0 ]] && grep -q '^\[  SKIPPED \]' "$work/installer.log"; then
  grep -A1 'Skipped' "$work/installer.log"
  echo "skipped: the installer's case did not run (a build without the test seams?)"
  exit 77
fi
if [[ $rc -ne 0 ]] || ! grep -q '^\[  PASSED  \] 1 test' "$work/installer.log"; then
  cat "$work/installer.log"
  [[ -f "$term_log" ]] && tail -c +"$((term_before + 1))" "$term_log"
  fail "the installer did not install the served package (status $rc)"
fi

# 2. Installed at its version, with the package's program in /usr/bin.
status=$(dpkg-query -W -f='${Status} ${Version}' velto 2>/dev/null)
[[ "$status" == "install ok installed $version" ]] || fail "dpkg reports \"$status\", not installed at $version"
dpkg-query -S /usr/bin/velto-desktop 2>/dev/null | grep -q '^velto: ' ||
  fail "dpkg-query -S /usr/bin/velto-desktop does not name the package"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/velto-desktop >"$work/velto-desktop"
cmp -s "$work/velto-desktop" /usr/bin/velto-desktop || fail "/usr/bin/velto-desktop is not the package's program"
missing=0
for p in "${own[@]}"; do [[ -e "$p" ]] || { echo "missing after install: $p"; missing=1; }; done
[[ $missing -eq 0 ]] || fail "the installation left out files of the package"

# 3. A noninteractive purge leaves the machine as it was.
if ! in_fixture env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 purge -y -q velto \
     </dev/null >"$work/purge.log" 2>&1; then
  cat "$work/purge.log"
  fail "the purge failed"
fi
left=0
for p in "${own[@]}"; do [[ -e "$p" || -L "$p" ]] && { echo "left after purge: $p"; left=1; }; done
[[ $left -eq 0 ]] || fail "the purge left files of the package"
dpkg-query -W -f='${Status}\n' velto 2>/dev/null | grep -qv 'not-installed' && fail "dpkg still knows the package"

if [[ $failures -eq 0 ]]; then echo "package update test passed"; exit 0; fi
echo "package update test: $failures failures"
exit 1
