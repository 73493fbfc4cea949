#!/usr/bin/env bash
# The users' desktop sessions against the installed service (which runs already), as root:
#   sessions.sh trusted    alice (in the group korvalen) switches TUN on and off; bob (not in
#                          it) is refused
#   sessions.sh untrusted  the installed mihomo made writable by its group: carol (in the
#                          group) is refused with the reason
#   sessions.sh linked     the installed mihomo moved to a folder of its own and linked from
#                          its place, as the README allows: alice switches TUN on and off;
#                          with that folder writable by its group, carol is refused, the
#                          folder and the link named
# KORVALEN_PACKAGE_TEST_DESKTOP names the desktop of the sessions (XDG_CURRENT_DESKTOP).
set -euo pipefail
cd /korvalen-test
core=/usr/libexec/korvalen/mihomo

# desktop-session.sh as USER, in a login-like environment of the user's own.
session() {
  local user="$1" uid
  shift
  uid="$(id -u "$user")"
  install -d -o "$user" -g "$user" -m 0700 "/run/user/$uid"
  local status=0 left
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="/run/user/$uid" XDG_CURRENT_DESKTOP="${KORVALEN_PACKAGE_TEST_DESKTOP:-XFCE}" \
    bash desktop-session.sh "$@" || status=$?
  # The session is over: nothing of it may hold ports the next one needs.
  left="$(pgrep -a -u "$user" || true)"
  if [ -n "$left" ]; then
    echo "package test: left running after the session of $user: $(echo "$left" | cut -c1-120 | tr '\n' ';')"
    pkill -KILL -u "$user" || true
    for _ in $(seq 100); do
      pgrep -u "$user" >/dev/null || break
      sleep 0.1
    done
  fi
  return "$status"
}

case "$1" in
  trusted)
    echo "package test: alice (group korvalen) switches TUN on and off on a ${KORVALEN_PACKAGE_TEST_DESKTOP:-XFCE} session"
    session alice switch
    echo "package test: bob (not in group korvalen) switches TUN on"
    session bob refused "usermod --append --groups korvalen bob"
    ;;
  untrusted)
    echo "package test: carol (group korvalen) switches TUN on while $core is group-writable"
    chmod g+w "$core"
    status=0
    # Refused by the program before the service is asked, with the same reason.
    session carol refused "$core is writable by group or others" || status=$?
    chmod g-w "$core"
    exit "$status"
    ;;
  linked)
    folder=/opt/mihomo-linked
    install -d -o root -g root -m 0755 "$folder"
    # The stand-in reads its helper and its behaviour file beside the path it was started as.
    for helper in korvalen-yaml-json test-engine.json; do
      [ ! -e "/usr/libexec/korvalen/$helper" ] || cp -p "/usr/libexec/korvalen/$helper" "$folder/"
    done
    mv "$core" "$folder/mihomo"
    ln -s "$folder/mihomo" "$core"
    status=0
    echo "package test: alice switches TUN on and off with $core a link to $folder/mihomo"
    session alice switch || status=$?
    if [ "$status" -eq 0 ]; then
      echo "package test: carol switches TUN on while $folder is group-writable"
      chmod g+w "$folder"
      session carol refused \
        "the folder $folder is writable by group or others ($core is a link that leads there)" ||
        status=$?
    fi
    rm "$core"
    mv "$folder/mihomo" "$core"
    rm -rf "$folder"
    exit "$status"
    ;;
  *)
    echo "sessions.sh: trusted, untrusted or linked" >&2
    exit 2
    ;;
esac
