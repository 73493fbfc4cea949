#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the sanitizer runs and the fuzzers need.
# Idempotent: when everything is present it changes nothing and touches no network.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libfyaml-dev libyaml-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libboost1.81-dev
  libpcre2-dev libjavascriptcoregtk-4.1-dev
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
