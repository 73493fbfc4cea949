#!/usr/bin/env bash
# Inside the fresh root: install the package with apt (what it needs was fetched before), check
# what it put where, run the installed programs (sessions.sh), purge the package and check that
# only what the README names is left.
#   KORVALEN_PACKAGE_TEST_MODE=booted: systemd runs here (this runs as a unit at boot), so
#     apt's maintainer scripts start korvalen-service under its real unit;
#   KORVALEN_PACKAGE_TEST_MODE=imitation: no systemd; run-phase.sh starts the service under an
#     imitation of its unit, in a network namespace of its own.
#   in-root.sh --tools prints the packages the test itself installs.
set -euo pipefail

# What the test itself uses: a private X server and session bus, the WebDriver of WebKitGTK,
# and tools to talk to it, to look at links and processes and to read a user's GNOME settings.
tools=(xvfb xauth dbus webkit2gtk-driver curl jq iproute2 procps libglib2.0-bin)
if [ "${1:-}" = --tools ]; then
  echo "${tools[*]}"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
readonly test_mode="${KORVALEN_PACKAGE_TEST_MODE:?}"
cd /korvalen-test
: > booted

fail() {
  echo "package test: FAILED: $*" >&2
  if [ "$test_mode" = booted ]; then
    echo "--- journal of korvalen-service" >&2
    journalctl --no-pager -u korvalen-service.service 2>&1 | tail -40 >&2 || true
  fi
  exit 1
}
step() { echo "package test: $*"; }
# Waits up to $1 seconds for the command to succeed.
wait_until() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

if [ "$test_mode" = booted ]; then
  step "booted: $(systemctl --version | head -1), system state $(systemctl is-system-running || true)"
  # This test runs as a unit; the unit of a system that booted fully.
  wait_until 60 systemctl is-active --quiet multi-user.target || fail "the root did not boot fully"
fi

step "installing $(ls korvalen_*.deb) with apt"
apt-get install -y -qq ./korvalen_*.deb >apt.log 2>&1 || { tail -40 apt.log >&2; fail "apt-get install"; }
dpkg-query -W -f='${Status}\n' korvalen | grep -q 'install ok installed' || fail "korvalen not installed"
apt-get install -y -qq --no-install-recommends "${tools[@]}" >>apt.log 2>&1 ||
  { tail -40 apt.log >&2; fail "installing the test's tools"; }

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
  read -r owner group file_mode < <(stat -L -c '%U %G %a' "$path")
  [ "$owner:$group" = root:root ] || fail "$path belongs to $owner:$group"
  (((8#$file_mode & 8#022) == 0)) || fail "$path is writable by group or others ($file_mode)"
done < <(grep -v '^/\.$' package-files.txt)
grep -qx 'ExecStart=/usr/libexec/korvalen/korvalen-service' \
  /lib/systemd/system/korvalen-service.service || fail "the unit does not start the installed service"
grep -qx 'MimeType=x-scheme-handler/korvalen;' /usr/share/applications/com.tamsell.korvalen.desktop ||
  fail "the desktop entry does not handle korvalen: links"
getent group korvalen >/dev/null || fail "the group korvalen was not made"
[ -L /etc/systemd/system/multi-user.target.wants/korvalen-service.service ] ||
  fail "the service was not enabled"

if [ "$test_mode" = booted ]; then
  step "checking the service apt started"
  wait_until 30 systemctl is-active --quiet korvalen-service.service ||
    fail "korvalen-service.service is $(systemctl is-active korvalen-service.service)"
  pid="$(systemctl show -p MainPID --value korvalen-service.service)"
  [ "$(readlink "/proc/$pid/exe")" = /usr/libexec/korvalen/korvalen-service ] ||
    fail "the unit's main process is not the installed service"
  seccomp="$(sed -n 's/^Seccomp:[[:space:]]*//p' "/proc/$pid/status")"
  filters="$(sed -n 's/^Seccomp_filters:[[:space:]]*//p' "/proc/$pid/status")"
  [ "$seccomp" = 2 ] || fail "the service runs with Seccomp $seccomp, not 2 (filtered)"
  step "korvalen-service.service is active, pid $pid, Seccomp $seccomp ($filters filters)"
fi

step "running the installed programs"
# The allowed mihomo: the test engine, installed by root as an administrator installs a real one,
# with its YAML helper and its behaviour file beside it. In the booted root every process shares
# the container's private network, so the engine is told that it may make its TUN device.
# The booted root's network is its own: there the administrator's mihomo is the real one (when
# it was built), which makes its TUN device for real.
if [ "$test_mode" = booted ] && [ -x mihomo-real ]; then
  install -o root -g root -m 0755 mihomo-real /usr/libexec/korvalen/mihomo
  step "the administrator's mihomo: $(/usr/libexec/korvalen/mihomo -v | head -1)"
  administrators_files="/usr/libexec/korvalen/mihomo"
else
  install -o root -g root -m 0755 korvalen-test-engine /usr/libexec/korvalen/mihomo
  install -o root -g root -m 0755 korvalen-yaml-json /usr/libexec/korvalen/korvalen-yaml-json
  if [ "$test_mode" = booted ]; then
    echo '{"private_network": true}' > /usr/libexec/korvalen/test-engine.json
  else
    echo '{}' > /usr/libexec/korvalen/test-engine.json
  fi
  chmod 0644 /usr/libexec/korvalen/test-engine.json
  administrators_files="$(ls /usr/libexec/korvalen/mihomo /usr/libexec/korvalen/korvalen-yaml-json \
    /usr/libexec/korvalen/test-engine.json)"
fi
# alice and carol may use the service, bob may not.
useradd --create-home --groups korvalen --shell /bin/bash alice
useradd --create-home --groups korvalen --shell /bin/bash carol
useradd --create-home --shell /bin/bash bob
if [ "$test_mode" = booted ]; then
  bash sessions.sh trusted || fail "the installed programs (logs above)"
  # The service stayed quiet about its installation while it was sound: it trusted it.
  untrusted="$(journalctl --no-pager -u korvalen-service.service | grep 'not trusted' || true)"
  [ -z "$untrusted" ] || fail "the service distrusted its installation: $untrusted"
  bash sessions.sh untrusted || fail "the installed programs (logs above)"
  bash sessions.sh linked || fail "the installed programs (logs above)"
else
  unshare --net -- bash run-phase.sh || fail "the installed programs (logs above)"
fi

step "purging the package"
apt-get purge -y -qq korvalen >>apt.log 2>&1 || { tail -40 apt.log >&2; fail "apt-get purge"; }
status="$(dpkg-query -W -f='${db:Status-Abbrev}' korvalen 2>/dev/null || true)"
case "$status" in "" | "un "* | "pn "*) ;; *) fail "korvalen is still known to dpkg ($status)" ;; esac
if [ "$test_mode" = booted ]; then
  systemctl is-active --quiet korvalen-service.service && fail "korvalen-service still runs after purge"
  pgrep -f '^/usr/libexec/korvalen/' >/dev/null && fail "a program of the package still runs after purge"
  systemctl cat korvalen-service.service >/dev/null 2>&1 && fail "systemd still knows korvalen-service"
fi
# The package's files are gone; folders may be shared with other packages (the find below
# catches the package's own).
while read -r path; do
  [ -d "$path" ] && continue
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after purge: $path"
done < package-files.txt
# What purge leaves: the system group (its members keep it for a reinstall) and what the
# administrator put into /usr/libexec/korvalen.
getent group korvalen >/dev/null || fail "purge removed the group korvalen"
id -nG alice | grep -qw korvalen || fail "alice is no longer in the group korvalen after purge"
[ "$(ls -d /usr/libexec/korvalen/*)" = "$administrators_files" ] ||
  fail "/usr/libexec/korvalen holds $(ls /usr/libexec/korvalen | tr '\n' ' ')after purge"
# Anything else named after the program, outside the users' homes and this test's own files.
left="$(find / -xdev \( -path /korvalen-test -o -path /home -o -path /usr/libexec/korvalen \
  -o -path /proc -o -path /sys -o -path /dev \) -prune -o -iname '*korvalen*' -print)"
[ -z "$left" ] || fail "left after purge: $left"
step "purge left the group korvalen and the administrator's files in /usr/libexec/korvalen, nothing else"
: > passed
step "passed"
