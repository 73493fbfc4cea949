#!/usr/bin/env bash
# Inside the fresh root: install the package with apt, check what it put where, run the
# installed programs (run-phase.sh, in a network namespace of its own: TUN capture makes a real
# device and routes), purge the package and check that nothing it made is left.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /korvalen-test

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

step "installing $(ls korvalen_*.deb) with apt"
apt-get update -qq >apt.log 2>&1 || { cat apt.log >&2; fail "apt-get update"; }
apt-get install -y -qq ./korvalen_*.deb >>apt.log 2>&1 || { tail -40 apt.log >&2; fail "apt-get install"; }
dpkg-query -W -f='${Status}\n' korvalen | grep -q 'install ok installed' || fail "korvalen not installed"
# What the test itself uses: a private X server and session bus, the WebDriver of WebKitGTK, and
# tools to talk to it and to bring up loopback.
apt-get install -y -qq --no-install-recommends xvfb xauth dbus webkit2gtk-driver curl jq \
  iproute2 procps >>apt.log 2>&1 || { tail -40 apt.log >&2; fail "installing the test's tools"; }

step "checking the installed files"
for program in /usr/bin/korvalen-desktop /usr/libexec/korvalen/korvalen-window \
  /usr/libexec/korvalen/korvalen-script-worker /usr/libexec/korvalen/korvalen-service; do
  [ -f "$program" ] && [ -x "$program" ] || fail "program missing: $program"
done
for file in /lib/systemd/system/korvalen-service.service \
  /usr/share/applications/com.tamsell.korvalen.desktop \
  /usr/share/metainfo/com.tamsell.korvalen.metainfo.xml \
  /usr/share/icons/hicolor/32x32/apps/korvalen.png \
  /usr/share/icons/hicolor/256x256/apps/korvalen.png \
  /usr/lib/NetworkManager/conf.d/90-korvalen-tun.conf \
  /usr/share/man/man1/korvalen-desktop.1.gz \
  /usr/share/doc/korvalen/copyright /usr/share/doc/korvalen/changelog.gz; do
  [ -f "$file" ] || fail "file missing: $file"
done
dpkg -L korvalen > package-files.txt
while read -r path; do
  [ -e "$path" ] || fail "listed but missing: $path"
  # A link's own mode means nothing: what it leads to is checked.
  read -r owner group mode < <(stat -L -c '%U %G %a' "$path")
  [ "$owner:$group" = root:root ] || fail "$path belongs to $owner:$group"
  (((8#$mode & 8#022) == 0)) || fail "$path is writable by group or others ($mode)"
done < <(grep -v '^/\.$' package-files.txt)
grep -qx 'ExecStart=/usr/libexec/korvalen/korvalen-service' \
  /lib/systemd/system/korvalen-service.service || fail "the unit does not start the installed service"
grep -qx 'MimeType=x-scheme-handler/korvalen;' /usr/share/applications/com.tamsell.korvalen.desktop ||
  fail "the desktop entry does not handle korvalen: links"
getent group korvalen >/dev/null || fail "the group korvalen was not made"
[ -L /etc/systemd/system/multi-user.target.wants/korvalen-service.service ] ||
  fail "the service was not enabled"

step "running the installed programs"
# The allowed mihomo: the test engine, installed by root as a user would install a real one.
install -o root -g root -m 0755 korvalen-test-engine /usr/libexec/korvalen/mihomo
useradd --create-home --groups korvalen --shell /bin/bash alice
unshare --net -- bash run-phase.sh || fail "the installed programs (logs above)"
rm /usr/libexec/korvalen/mihomo

step "purging the package"
apt-get purge -y -qq korvalen >>apt.log 2>&1 || { tail -40 apt.log >&2; fail "apt-get purge"; }
status="$(dpkg-query -W -f='${db:Status-Abbrev}' korvalen 2>/dev/null || true)"
case "$status" in "" | "un "* | "pn "*) ;; *) fail "korvalen is still known to dpkg ($status)" ;; esac
# The package's files are gone; folders may be shared with other packages (the find below
# catches the package's own).
while read -r path; do
  [ -d "$path" ] && continue
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after purge: $path"
done < package-files.txt
getent group korvalen >/dev/null && fail "the group korvalen is left after purge"
# Anything else named after the program, outside the user's home and this test's own files.
left="$(find / -xdev \( -path /korvalen-test -o -path /home -o -path "$KORVALEN_TEST_HELPER_DIR" \
  -o -path /proc -o -path /sys -o -path /dev \) -prune -o -iname '*korvalen*' -print)"
[ -z "$left" ] || fail "left after purge: $left"
step "passed"
