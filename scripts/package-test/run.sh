#!/usr/bin/env bash
# The installed product, tested the way a user gets it: the .deb is installed with apt into a
# fresh Debian 12 root booted with systemd (systemd-nspawn), so that apt's maintainer scripts
# enable and start korvalen-service under its real unit, sandbox and seccomp filters included.
# There its files are checked, the installed korvalen-desktop of a member of the group korvalen,
# under a private X server, switches TUN on through the service (the test engine installed as
# the allowed mihomo) and off again, an outsider and an installation others could change are
# refused, each session ends as logind ends one (or with the program killed) and leaves nothing
# running, and the package is purged again, leaving only what the README says it leaves.
# Where nspawn cannot boot the root, the service runs under an imitation of its unit instead
# (no seccomp filters: it proves less), and the test says so loudly.
#   scripts/package-test/run.sh BUILD_DIR
# KORVALEN_PACKAGE_TEST_BOOT=no takes the imitation at once; KORVALEN_PACKAGE_TEST_DESKTOP names
# the desktop of the sessions (default: XFCE, a desktop that is neither GNOME nor KDE).
# The base root (with systemd) is cached as a tarball refreshed after a week, and so are the
# downloaded packages.
set -euo pipefail

build_dir="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (needs root for debootstrap and namespaces)"
  exit 0
fi

deb="$(ls -t "$build_dir"/korvalen_*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || { echo "package test: no package in $build_dir (make package)" >&2; exit 1; }
engine="$build_dir/tools/test-engine/korvalen-test-engine"
yaml_helper="$build_dir/tools/test-engine/korvalen-yaml-json"
# The real mihomo at the pinned version (scripts/build-engines.sh) is the administrator's mihomo
# of the booted root, whose network is private; the imitation shares the machine's network, where
# only the stand-in may run, since it makes no TUN device there.
versions="$here/../../apps/desktop/config/engine-versions.txt"
mihomo_version="$(awk '$1 == "mihomo" { print $2 }' "$versions")"
real_mihomo="${KORVALEN_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalen/engines}/mihomo-$mihomo_version/mihomo"

cache="${KORVALEN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalen}"
archives="$cache/apt-archives"
base="$cache/debian12-systemd.tar.gz"
mkdir -p "$archives/partial"
started_at=$SECONDS

# The machine's own Debian mirror, as its apt sources name it.
debian_mirror() {
  local mirror=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources | head -1)"
  fi
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror="$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)"
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

# A minimal Debian 12 with systemd and D-Bus, as a system that boots has them.
make_base() {
  local staging
  staging="$(mktemp -d /var/tmp/korvalen-base.XXXXXX)"
  echo "package test: making the Debian 12 base root (with systemd)"
  debootstrap --variant=minbase --include=systemd,dbus --cache-dir="$archives" bookworm \
    "$staging" "$(debian_mirror)" > "$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; return 1; }
  # The same sources as the machine (updates and security included).
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$staging/etc/apt/sources.list.d/"
    rm -f "$staging/etc/apt/sources.list"
  elif [ -f /etc/apt/sources.list ]; then
    cp /etc/apt/sources.list "$staging/etc/apt/sources.list"
  fi
  tar -czf "$base.new" -C "$staging" .
  mv "$base.new" "$base"
  rm -rf "$staging"
}

if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7 -print)" ]; then make_base; fi

root="$(mktemp -d /var/tmp/korvalen-package-test.XXXXXX)"
trap 'rm -rf --one-file-system "$root"' EXIT
tar -xzf "$base" -C "$root"
# mktemp made it root's alone; as the root directory of a system it must be open to all.
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
test_dir="$root/korvalen-test"
mkdir -p "$test_dir"
if [ -x "$real_mihomo" ]; then
  cp "$real_mihomo" "$test_dir/mihomo-real"
elif [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; then
  echo "package test: the real mihomo $mihomo_version is not built ($real_mihomo)" >&2
  exit 1
else
  echo "package test: the real mihomo $mihomo_version is not built; the booted root gets the stand-in"
fi
cp "$deb" "$engine" "$yaml_helper" "$here"/in-root.sh "$here"/sessions.sh "$here"/run-phase.sh \
  "$here"/sandboxed-service.sh "$here"/desktop-session.sh "$test_dir/"

# Runs a command in the new root in a mount namespace of its own (pivot_root, so that the
# programs' paths in /proc read as they do on an installed machine), with the machine's network.
in_root() {
  unshare --mount --propagation private --fork -- bash -euo pipefail -c '
    root=$1 archives=$2
    shift 2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    mkdir -p "$root/.host"
    cd "$root"
    pivot_root . .host
    cd /
    umount -l /.host
    rmdir /.host
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
  ' package-test "$root" "$archives" "$@"
}

# Everything apt will install is fetched first, while the root still has the machine's
# network: the booted root has a private network with loopback alone.
echo "package test: fetching the package's dependencies and the test's tools"
in_root bash -euo pipefail -c '
  export DEBIAN_FRONTEND=noninteractive
  cd /korvalen-test
  apt-get update -qq >apt.log 2>&1 || { cat apt.log >&2; exit 1; }
  apt-get install -y -qq --download-only ./korvalen_*.deb $(bash in-root.sh --tools) \
    >>apt.log 2>&1 || { tail -40 apt.log >&2; exit 1; }
'

desktop="${KORVALEN_PACKAGE_TEST_DESKTOP:-XFCE}"
case "$desktop" in "" | *[!A-Za-z0-9:_-]*) echo "package test: odd desktop name: $desktop" >&2; exit 1 ;; esac

# The root booted with systemd; the test runs in it as a unit started at boot, which ends the
# container with the test's exit status. Its output is kept in a file, shown when it ends (the
# whole run has a time limit).
booted_run() {
  local unit="$root/etc/systemd/system/installed-product-test.service"
  cat > "$unit" <<EOF
[Unit]
Description=Korvalen package test
After=multi-user.target
SuccessAction=exit
FailureAction=exit

[Service]
Type=exec
Environment=KORVALEN_PACKAGE_TEST_MODE=booted KORVALEN_PACKAGE_TEST_DESKTOP=$desktop LANG=C.UTF-8
ExecStart=/bin/bash /korvalen-test/in-root.sh
StandardOutput=append:/korvalen-test/test.log
StandardError=inherit
# Every wait of the test has its own limit; this one is for what no wait foresaw.
RuntimeMaxSec=600

[Install]
WantedBy=multi-user.target
EOF
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -s ../installed-product-test.service "$root/etc/systemd/system/multi-user.target.wants/"
  local status=0
  # On a machine whose PID 1 is not systemd nothing hands nspawn a cgroup of its own (it would
  # use the one it runs in, shared with any other container started from there): one is made.
  local -a environment=() hierarchies=()
  if [ ! -d /run/systemd/system ]; then
    mapfile -t hierarchies < <(awk '$3 == "cgroup2" || $4 ~ /name=systemd/ { print $2 }' /proc/mounts)
  fi
  if grep -q ' cgroup2 ' /proc/mounts; then
    # The unified hierarchy, as Debian 12 boots with it.
    environment+=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
  fi
  local group="korvalen-package-test-$$"
  (
    for hierarchy in "${hierarchies[@]}"; do
      mkdir "$hierarchy/$group"
      echo "$BASHPID" > "$hierarchy/$group/cgroup.procs"
    done
    exec env "${environment[@]}" timeout --kill-after=30 660 systemd-nspawn --boot \
      --private-network --bind=/dev/net/tun --register=no --keep-unit \
      --bind="$archives:/var/cache/apt/archives" -D "$root"
  ) </dev/null >"$test_dir/console.log" 2>&1 || status=$?
  for hierarchy in "${hierarchies[@]}"; do
    # What the container's systemd left below it goes first.
    find "$hierarchy/$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  [ -f "$test_dir/booted" ] || return 2
  cat "$test_dir/test.log"
  if [ "$status" -ne 0 ] || [ ! -f "$test_dir/passed" ]; then
    echo "package test: FAILED in the booted root (exit status $status); its console:" >&2
    tail -60 "$test_dir/console.log" >&2
    return 1
  fi
}

imitated=no
imitation_run() {
  imitated=yes
  echo "package test: ################################################################"
  echo "package test: # IMITATION: systemd does not run; the service runs under an"
  echo "package test: # imitation of its unit WITHOUT the unit's seccomp filters and"
  echo "package test: # device policy. This proves less than the booted run."
  echo "package test: ################################################################"
  in_root env KORVALEN_PACKAGE_TEST_MODE=imitation KORVALEN_PACKAGE_TEST_DESKTOP="$desktop" \
    bash /korvalen-test/in-root.sh
}

# Under CI only the booted root counts: the imitation lacks the unit's seccomp filters, so a run
# that fell back to it has not tested the unit that users get.
under_ci() { [ -n "${CI:-}" ] && [ "${CI:-}" != false ]; }
if under_ci && { [ "${KORVALEN_PACKAGE_TEST_BOOT:-yes}" = no ] || ! command -v systemd-nspawn >/dev/null; }; then
  echo "package test: under CI the root must be booted with systemd-nspawn" >&2
  exit 1
fi

status=0
if [ "${KORVALEN_PACKAGE_TEST_BOOT:-yes}" != no ] && command -v systemd-nspawn >/dev/null; then
  echo "package test: BOOTED: the root runs systemd (systemd-nspawn); the service runs under its real unit"
  booted_run || status=$?
  if [ "$status" -eq 2 ]; then
    echo "package test: systemd-nspawn did not boot the root:" >&2
    tail -20 "$test_dir/console.log" >&2
    if under_ci; then
      echo "package test: under CI the imitation does not stand in for the real unit" >&2
      exit 1
    fi
    rm -f "$root/etc/systemd/system/multi-user.target.wants/installed-product-test.service"
    status=0
    imitation_run || status=$?
  fi
else
  [ "${KORVALEN_PACKAGE_TEST_BOOT:-yes}" = no ] || echo "package test: systemd-nspawn is not installed"
  imitation_run || status=$?
fi
if [ "$status" -eq 0 ] && [ "$imitated" = yes ]; then
  echo "package test: passed under the imitation only: the service's real unit was NOT tested"
fi
echo "package test: took $((SECONDS - started_at)) s"
exit "$status"
