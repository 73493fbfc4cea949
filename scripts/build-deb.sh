#!/usr/bin/env bash
# Builds korvalen_<version>_<arch>.deb from a configured tree: builds what the package holds (and
# nothing else), installs it into a staging root with the prefix /usr, strips the programs, adds
# the Debian control files (with the library dependencies dpkg-shlibdeps finds in the programs)
# and builds the package owned by root. Then lintian checks it; an error fails the build.
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs.
#   scripts/build-deb.sh BUILD_DIR [OUTPUT_DIR]
set -euo pipefail

build_dir="$(cd "$1" && pwd)"
out_dir="$(mkdir -p "${2:-$1}" && cd "${2:-$1}" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
debian_dir="$source_dir/packaging/debian"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
[ -n "$version" ] || { echo "build-deb: no project version in $build_dir/CMakeCache.txt" >&2; exit 1; }
# The program reports the project version too (it is compiled in); the release the AppStream
# metadata lists first is the one software centres show, so it must be this one.
metainfo="$source_dir/apps/desktop/packaging/com.tamsell.korvalen.metainfo.xml"
listed="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -1)"
[ "$listed" = "$version" ] || {
  echo "build-deb: the newest release in $metainfo is $listed, the project version $version" >&2
  exit 1
}
arch="$(dpkg --print-architecture)"
package="$out_dir/korvalen_${version}_${arch}.deb"

cmake --build "$build_dir" --target korvalen-installed

stage="$build_dir/deb-root"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build_dir" --prefix /usr >/dev/null

# Debian 12 keeps system units below /lib.
if [ -d "$stage/usr/lib/systemd/system" ]; then
  mkdir -p "$stage/lib/systemd"
  mv "$stage/usr/lib/systemd/system" "$stage/lib/systemd/system"
  rmdir --ignore-fail-on-non-empty "$stage/usr/lib/systemd"
fi

# What software centres and desktops read must be valid.
appstreamcli validate --no-net --pedantic \
  "$stage/usr/share/metainfo/com.tamsell.korvalen.metainfo.xml" >/dev/null
desktop-file-validate "$stage/usr/share/applications/com.tamsell.korvalen.desktop"

# Programs without their debugging information, as Debian ships them.
mapfile -t programs < <(find "$stage" -type f -perm -u+x -exec sh -c \
  'head -c 4 "$1" | grep -q "^.ELF" && echo "$1"' _ {} \;)
for program in "${programs[@]}"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$program"
done

doc="$stage/usr/share/doc/korvalen"
mkdir -p "$doc"
install -m 0644 "$debian_dir/copyright" "$doc/copyright"
sed "s/@VERSION@/$version/" "$debian_dir/changelog" | gzip -9n > "$doc/changelog.gz"
find "$stage/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} \;

# Nothing in the package is writable by anyone but its owner (root, at installation).
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
for program in "${programs[@]}"; do chmod 0755 "$program"; done

# Library dependencies of every program; dpkg-shlibdeps reads them from a source tree's layout.
shlibs_dir="$(mktemp -d)"
trap 'rm -rf "$shlibs_dir"' EXIT
mkdir -p "$shlibs_dir/debian"
printf 'Source: korvalen\n\nPackage: korvalen\nArchitecture: any\n' > "$shlibs_dir/debian/control"
depends="$(cd "$shlibs_dir" && dpkg-shlibdeps -O "${programs[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
installed_size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/$depends/" "$debian_dir/control.in" > "$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  install -m 0755 "$debian_dir/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

rm -f "$package"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package" >/dev/null
echo "build-deb: $package"

# lintian is quiet about what it finds fine; its report is kept beside the package.
lintian --fail-on error --display-info --tag-display-limit 0 "$package" | tee "$package.lintian"
