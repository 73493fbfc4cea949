#!/usr/bin/env bash
# Checks that scripts/setup.sh installs the package of every program the tests run, so that a
# fresh machine set up by it runs the whole suite: a machine that happens to have such a program
# already would hide the gap.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
programs=(ip gsettings dconf kwriteconfig5 kreadconfig5 xdotool dbus-daemon Xvfb WebKitWebDriver
  xauth weston)
listed=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/setup.sh" | sed 's/#.*//')
status=0
for program in "${programs[@]}"; do
  package=""
  for dir in /usr/bin /bin /usr/sbin /sbin; do
    package=$(dpkg-query -S "$dir/$program" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$package" ] && break
  done
  if [ -z "$package" ]; then
    echo "no installed package provides $program: run scripts/setup.sh"
    status=1
  elif ! grep -qwF -- "$package" <<<"$listed"; then
    echo "scripts/setup.sh does not install $package, which provides $program"
    status=1
  fi
done
exit $status
