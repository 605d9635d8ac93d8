#!/usr/bin/env bash
# Checks the built package (argument: the .deb) with lintian, which must report no
# error and no warning about folder permissions (the installer's folders are overridden),
# and its desktop entry with desktop-file-validate. Prints lintian's warnings.
# Without the package (scripts/package did not run) it skips with status 77, unless CI
# is set and it runs as root: the test command builds the package then, so a missing
# one is a failure.
set -uo pipefail
deb=$1
if [[ ! -f "$deb" ]]; then
  if [[ -n "${CI:-}" && $(id -u) -eq 0 ]]; then echo "no package at $deb"; exit 1; fi
  echo "skipped: no package at $deb (bash scripts/package builds it)"
  exit 77
fi
for tool in lintian desktop-file-validate dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

status=0
# As root lintian wants to be told that it may unpack the package.
report=$(lintian --allow-root --tag-display-limit 0 --display-info "$deb" 2>&1)
echo "$report"
if grep -q '^E: ' <<<"$report"; then
  echo "lintian reported errors"
  status=1
fi
# The installer's root-only folders under /var carry the package's override.
if grep -q 'non-standard-dir-perm' <<<"$report"; then
  echo "lintian warned about the permissions of a folder"
  status=1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
# Nothing of a user's own: no home folder, not root's either.
if [[ -e "$work/home" || -e "$work/root" ]]; then
  echo "the package has files in a home folder"
  status=1
fi
entry="$work/usr/share/applications/Velto.desktop"
if [[ ! -f "$entry" ]]; then
  echo "the package has no usr/share/applications/Velto.desktop"
  status=1
elif ! desktop-file-validate "$entry"; then
  echo "desktop-file-validate refused the desktop entry"
  status=1
fi
exit $status
