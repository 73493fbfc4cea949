#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the sanitizer runs and the fuzzers need.
# Idempotent: when everything is present it changes nothing and touches no network.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config ccache
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libyaml-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libboost1.81-dev libarchive-dev zlib1g-dev libzstd-dev
  libpcre2-dev libjavascriptcoregtk-4.1-dev
  # Signatures of application updates (minisign, Ed25519).
  libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # Each process watches its own connection to the X server or the Wayland compositor.
  libx11-dev libwayland-dev
  # The tray icon (StatusNotifierItem with a D-Bus menu).
  libayatana-appindicator3-dev
  webkit2gtk-driver xvfb xauth dbus-daemon
  # Clicks the program's own message boxes in the window tests, as a user does.
  xdotool
  # A real Wayland compositor (headless, or nested in Xvfb when a seat is needed) for the
  # window tests that run the program as a Wayland client.
  weston
  # The network tests make TUN and veth links and routes in a private namespace with `ip`.
  iproute2
  # System-proxy tests: GNOME proxy settings with the keyfile and dconf backends, GIO's GNOME
  # proxy resolver, and KDE's own config reader and writer.
  gsettings-desktop-schemas dconf-service dconf-gsettings-backend dconf-cli glib-networking
  libglib2.0-bin libkf5config-bin
  # The Go YAML library mihomo reads with: the test engine reads through it, and the YAML
  # reader's tests compare against it.
  golang-go golang-gopkg-yaml.v3-dev
  # Chinese glyphs for the window tests' screenshots of the Chinese UI: the font the package
  # recommends, whose bold face the UI's headings use (a desktop has its own).
  fonts-noto-cjk
  # Colour emoji in group and node names (🚀, 🎬) for the window tests' screenshots.
  fonts-noto-color-emoji
  # The Debian package (make package) and its test in a fresh Debian 12 root (make test-package),
  # which boots that root with systemd so that the service runs under its real unit.
  dpkg-dev lintian appstream desktop-file-utils debootstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI: Node and npm (Debian's when the machine has none), then its locked npm packages
# whenever node_modules is missing or older than the lockfile.
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/apps/desktop/web"
if [ -f "$web_dir/package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing nodejs npm"
    web_sudo=()
    [ "$(id -u)" -eq 0 ] || web_sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${web_sudo[@]}" apt-get update -qq
    "${web_sudo[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  if [ ! -f "$web_dir/node_modules/.package-lock.json" ] ||
    [ "$web_dir/package-lock.json" -nt "$web_dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing the web UI's npm packages"
    (cd "$web_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The real engines at the pinned versions, for the tests that run the client against them (built
# once per machine and version).
bash "$(dirname "${BASH_SOURCE[0]}")/build-engines.sh"
