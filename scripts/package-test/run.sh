#!/usr/bin/env bash
# The installed product, tested the way a user gets it: the .deb is installed with apt into a
# fresh Debian 12 root (dependencies resolved by apt), its files are checked, the installed
# korvalen-service is started as its systemd unit starts it (the unit's sandbox imitated: systemd
# does not run here), the installed korvalen-desktop, run by a member of the group korvalen
# under a private X server, switches TUN on through it (the test engine installed as the allowed
# mihomo) with the core's log in that user's home, and the package is purged again, leaving
# nothing it made behind.
#   scripts/package-test/run.sh BUILD_DIR
# The base root is cached (a tarball refreshed after a week), and so are the downloaded packages.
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

cache="${KORVALEN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalen}"
archives="$cache/apt-archives"
base="$cache/debian12-minbase.tar.gz"
mkdir -p "$archives/partial"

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

make_base() {
  local staging
  staging="$(mktemp -d /var/tmp/korvalen-base.XXXXXX)"
  echo "package test: making the Debian 12 base root"
  debootstrap --variant=minbase --cache-dir="$archives" bookworm "$staging" "$(debian_mirror)" \
    > "$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log" >&2; return 1; }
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
mkdir -p "$root/korvalen-test"
cp "$deb" "$engine" "$here"/in-root.sh "$here"/run-phase.sh "$here"/sandboxed-service.sh \
  "$here"/desktop-session.sh "$root/korvalen-test/"
# The test engine reads YAML through its helper at the helper's build path.
mkdir -p "$root$(dirname "$yaml_helper")"
cp "$yaml_helper" "$root$yaml_helper"

# A mount namespace of its own whose root is the new root (pivot_root, so that the programs'
# paths in /proc read as they do on an installed machine), then the test inside it.
unshare --mount --propagation private --fork -- bash -euo pipefail -c '
  root=$1 archives=$2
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
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    KORVALEN_TEST_HELPER_DIR="$3" bash /korvalen-test/in-root.sh
' package-test "$root" "$archives" "$(dirname "$yaml_helper")"
