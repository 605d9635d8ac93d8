#!/usr/bin/env bash
# scripts/package refuses to build a package with the placeholder update root, whose
# signing keys are kept nowhere, unless VELTO_ALLOW_PLACEHOLDER_ROOT=1 is set: given
# nothing, given a copy of that root, and given a root that does not exist, it stops
# with a message before anything is built or installed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/apps/desktop/native/update-root.json" "$work/copy.json"
status=0

refuses() {  # what, then the environment of the run
  local what=$1
  shift
  local out
  out=$(env -u VELTO_ALLOW_PLACEHOLDER_ROOT -u VELTO_UPDATE_ROOT_FILE "$@" \
        VELTO_PACKAGE_BUILD_DIR="$work/build-package" VELTO_BUILD_DIR="$work/out" \
        bash "$root/scripts/package" 2>&1)
  local rc=$?
  if [[ $rc -eq 0 ]]; then
    echo "FAIL ($what): the package was built"
    status=1
  fi
  if [[ -e "$work/build-package" || -e "$work/out" ]]; then
    echo "FAIL ($what): something was built before the refusal"
    status=1
  fi
  echo "$out"
  printf '%s\n' "$out" >"$work/last"
}

refuses "no root given"
grep -q "placeholder update root" "$work/last" && grep -q "VELTO_ALLOW_PLACEHOLDER_ROOT=1" "$work/last" ||
  { echo "FAIL (no root given): the message does not say why"; status=1; }
refuses "a copy of the placeholder" VELTO_UPDATE_ROOT_FILE="$work/copy.json"
grep -q "placeholder update root" "$work/last" || { echo "FAIL (copy): the message does not say why"; status=1; }
refuses "a missing root" VELTO_UPDATE_ROOT_FILE="$work/missing.json"
grep -q "does not exist" "$work/last" || { echo "FAIL (missing): the message does not say why"; status=1; }
refuses "a placeholder allowed only as 1" VELTO_ALLOW_PLACEHOLDER_ROOT=yes
grep -q "placeholder update root" "$work/last" || { echo "FAIL (yes): the message does not say why"; status=1; }
[[ $status -eq 0 ]] && echo "ok"
exit $status
