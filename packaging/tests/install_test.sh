#!/usr/bin/env bash
# Installs, runs and purges the built package (argument: the .deb) for real with
# apt-get, without network. It changes the machine, so it runs only as root and only
# when CI is set; otherwise it skips with status 77. It purges what it installed.
#
# The removal prompt of the package deletes the data of every ordinary user in
# /etc/passwd. The installs and purges therefore run in a mount namespace whose
# /etc/passwd lists fixture users in place of the real ones and whose /home holds only
# their homes, so no real user's data is ever at stake.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${CI:-}" ]]; then echo "skipped: installs a package on this machine; runs only with CI set"; exit 77; fi
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root"; exit 77; fi
deb=$(realpath "$1")
[[ -f "$deb" ]] || { echo "no package at $1 (bash scripts/package builds it)"; exit 1; }
if dpkg-query -W -f='${Status}\n' velto 2>/dev/null | grep -q ' installed$'; then
  echo "velto is installed on this machine already; the test leaves it alone"
  exit 1
fi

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

# The fixture: the system's accounts without its ordinary users, and an ordinary user
# whose home holds the application's folders and files of its own.
uid=4242
awk -F: 'NF != 7 || $3 < 1000 || $3 > 65533 || $6 !~ /^\/home\// { print }' /etc/passwd >"$work/passwd"
echo "velto-fixture:x:$uid:$uid::/home/velto-fixture:/bin/sh" >>"$work/passwd"
# A second user after it whose cache holds a link: the removal refuses that home and
# ends with an error, which must not stop the package's removal.
echo "velto-linked:x:$((uid + 1)):$((uid + 1))::/home/velto-linked:/bin/sh" >>"$work/passwd"
linked="$work/homes/velto-linked"
home="$work/homes/velto-fixture"
data_paths=(.local/share/velto/logs/events.jsonl .local/share/com.velto.desktop/webview/state
            .config/com.velto.desktop/settings .cache/com.velto.desktop/blob .cache/velto/frame)
kept_paths=(notes.txt .local/share/other-app/data .config/other-app/settings .cache/other-app/blob)
make_home() {
  rm -rf "$work/homes"
  for p in "${data_paths[@]}" "${kept_paths[@]}"; do
    mkdir -p "$home/$(dirname "$p")"
    echo "$p" >"$home/$p"
  done
  chown -R "$uid:$uid" "$home"
  mkdir -p "$linked/.local/share/velto" "$linked/.cache/velto"
  echo kept >"$linked/.local/share/velto/history"
  ln -s /etc "$linked/.cache/velto/link"
  chown -R -h "$((uid + 1)):$((uid + 1))" "$linked"
}
count_present() {
  local n=0 p
  for p in "$@"; do [[ -e "$home/$p" ]] && n=$((n + 1)); done
  echo $n
}
# Runs a command without network, with the fixture in place of /etc/passwd and /home.
in_fixture() { sh "$here/in_fixture.sh" "$work/passwd" "$work/homes" "$@"; }
# The package's own paths: those of its files that the machine does not have before
# the installation. Every one must exist once it is installed and none after a purge.
mapfile -t own < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' |
                   while read -r p; do [[ -e "$p" ]] || echo "$p"; done)
[[ ${#own[@]} -gt 0 ]] || fail "the package brings no path of its own"
install_package() {
  if ! in_fixture apt-get -o DPkg::Lock::Timeout=120 install -y -q "$deb" </dev/null >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "apt-get install $deb failed without network"
    return 1
  fi
  local p missing=0
  for p in "${own[@]}"; do [[ -e "$p" ]] || { echo "missing after install: $p"; missing=1; }; done
  [[ $missing -eq 0 ]] || fail "the installation left out files of the package"
}
check_purged() {
  local p left=0
  for p in "${own[@]}"; do [[ -e "$p" || -L "$p" ]] && { echo "left after purge: $p"; left=1; }; done
  [[ $left -eq 0 ]] || fail "$1: the purge left files of the package"
  dpkg-query -W -f='${Status}\n' velto 2>/dev/null | grep -qv 'not-installed' &&
    fail "$1: dpkg still knows the package"
}
prompt_text=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["installer"]["removeDataPrompt"])' \
              "$here/../../packages/i18n/locales/en/common.json")
# at_terminal FRONTEND COMMAND...: an administrator at a terminal who confirms the
# deletion whenever asked; no display, the English texts, DEBIAN_FRONTEND as given
# (empty: unset).
at_terminal() {
  local frontend=$1
  shift
  env -u DEBIAN_FRONTEND -u DISPLAY -u WAYLAND_DISPLAY -u LANG -u LANGUAGE TERM=dumb \
    ${frontend:+DEBIAN_FRONTEND=$frontend} \
    python3 "$here/pty_answer.py" "$prompt_text" y 120 \
    sh "$here/in_fixture.sh" "$work/passwd" "$work/homes" "$@"
}

# 1. Installed offline, the program answers from /usr/bin and is the package's.
make_home
if install_package; then
  /usr/bin/velto-desktop --shell-menu-register </dev/null >/dev/null 2>&1
  rc=$?
  [[ $rc -eq 36 ]] || fail "/usr/bin/velto-desktop --shell-menu-register exited $rc, not 36"
  dpkg-query -S /usr/bin/velto-desktop 2>/dev/null | grep -q '^velto: ' ||
    fail "dpkg-query -S /usr/bin/velto-desktop does not name the package"
  entry=/usr/share/applications/Velto.desktop
  if [[ -f "$entry" && ! -L "$entry" ]]; then
    [[ $(stat -c '%u %a' "$entry") == "0 644" ]] || fail "$entry is not root's with mode 0644"
    desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
    grep -qx 'Exec=velto-desktop' "$entry" || fail "$entry does not start velto-desktop"
  else
    fail "$entry is missing"
  fi
  [[ -f /usr/share/icons/hicolor/128x128/apps/velto.png ]] || fail "the icon is missing"
  for d in /var/lib/velto/update-metadata/linux /var/cache/velto; do
    [[ $(stat -c '%F %u %a' "$d" 2>/dev/null) == "directory 0 700" ]] || fail "$d is not root's folder with mode 0700"
  done

  # 2. Reinstalling is an upgrade: the removal prompt must not come up.
  at_terminal "" apt-get -o DPkg::Lock::Timeout=120 install -y -q --reinstall "$deb" >"$work/reinstall.log" 2>&1 ||
    { cat "$work/reinstall.log"; fail "reinstalling failed"; }
  grep -q 'pty_answer: answered 0 times' "$work/reinstall.log" || fail "an upgrade asked about the data"
  [[ $(count_present "${data_paths[@]}") -eq ${#data_paths[@]} ]] || fail "an upgrade removed user data"

  # 3. A purge without interaction removes the package and the installer's folders,
  #    their contents included, and keeps every user's data: it runs at a terminal that
  #    would confirm, so only DEBIAN_FRONTEND keeps the prompt from asking.
  echo '{}' >/var/lib/velto/update-metadata/linux/root.json
  mkdir -p /var/cache/velto/leftover
  if ! at_terminal noninteractive apt-get -o DPkg::Lock::Timeout=120 purge -y -q velto >"$work/purge.log" 2>&1; then
    cat "$work/purge.log"
    fail "the noninteractive purge failed"
  fi
  grep -q 'pty_answer: answered 0 times' "$work/purge.log" || fail "the noninteractive purge asked about the data"
  check_purged "noninteractive purge"
  [[ $(count_present "${data_paths[@]}") -eq ${#data_paths[@]} ]] || fail "the noninteractive purge removed user data"
  [[ $(count_present "${kept_paths[@]}") -eq ${#kept_paths[@]} ]] || fail "the noninteractive purge removed other files"
fi

# 4. A purge at a terminal whose administrator confirms deletes the fixture user's
#    application folders and nothing else; the second user's refused home is left as it
#    is, and the package goes all the same.
make_home
if install_package; then
  at_terminal "" apt-get -o DPkg::Lock::Timeout=120 purge -y -q velto >"$work/purge-terminal.log" 2>&1
  rc=$?
  cat "$work/purge-terminal.log"
  [[ $rc -eq 0 ]] || fail "the purge at a terminal exited $rc"
  grep -q 'pty_answer: answered 1 times' "$work/purge-terminal.log" || fail "the purge at a terminal did not ask once"
  check_purged "purge at a terminal"
  [[ $(count_present "${data_paths[@]}") -eq 0 ]] || fail "the confirmed purge kept the user's application data"
  [[ $(count_present "${kept_paths[@]}") -eq ${#kept_paths[@]} ]] || fail "the confirmed purge removed other files"
  [[ -d "$home/.local/share" && -d "$home/.config" && -d "$home/.cache" ]] ||
    fail "the confirmed purge removed folders above the application's"
  grep -q 'local_data_removal_failed' "$work/purge-terminal.log" || fail "the linked home was not refused"
  [[ -f "$linked/.local/share/velto/history" && -L "$linked/.cache/velto/link" ]] ||
    fail "the confirmed purge touched the refused home"
fi

if [[ $failures -eq 0 ]]; then echo "package install test passed"; exit 0; fi
echo "package install test: $failures failures"
exit 1
