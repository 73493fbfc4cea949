#!/usr/bin/env bash
# The users' desktop sessions against the installed service (which runs already), as root:
#   sessions.sh trusted    alice (in the group korvalen) switches TUN on and off, and then, on
#                          a GNOME session, the system proxy on; bob (not in it) is refused
#   sessions.sh untrusted  the installed mihomo made writable by its group: carol (in the
#                          group) is refused with the reason
#   sessions.sh linked     the installed mihomo moved to a folder of its own and linked from
#                          its place, as the README allows: alice switches TUN on and off;
#                          with that folder writable by its group, carol is refused, the
#                          folder and the link named
# Each session then ends as logind ends one (its scope stopped); in "linked" the WebDriver session
# is closed first, and the driver kills the program outright (its windows end with it, its core
# runs on until the scope stops). Either way nothing of the user's may be left running, and a
# session that switched the system proxy on and ended as logind ends it gave it back.
# KORVALEN_PACKAGE_TEST_DESKTOP names the desktop of the sessions (XDG_CURRENT_DESKTOP).
set -euo pipefail
cd /korvalen-test
core=/usr/libexec/korvalen/mihomo

# How long the session's end may take: logind's default stop time-out of a session's scope,
# after which whatever is left is killed outright.
readonly scope_stop_timeout=90
session_count=0

# The user's environment for one of the user's own tools (gsettings reads the GNOME settings the
# program wrote, with the keyfile backend its session used).
as_user() {
  local user="$1"
  shift
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LANG=C.UTF-8 \
    GSETTINGS_BACKEND=keyfile "$@"
}

# The time since `date +%s%N` gave $1, in milliseconds.
since() { echo "$((($(date +%s%N) - $1) / 1000000)) ms"; }

# Ends what is left of the session of USER as logind ends a session's scope: SIGTERM and SIGHUP
# to every process, SIGKILL to those left after the stop time-out. With systemd, through a scope
# of its own; else by hand. Fails when anything had to be killed.
end_session() {
  local user="$1" unit="$2"
  local started
  started="$(date +%s%N)"
  if [ -n "$unit" ]; then
    systemctl stop "$unit" 2>/dev/null || true
    if systemctl is-failed --quiet "$unit" 2>/dev/null; then
      local result
      result="$(systemctl show -p Result --value "$unit")"
      systemctl reset-failed "$unit" 2>/dev/null || true
      echo "package test: the session of $user did not end by itself: $unit $result after $(since "$started")"
      return 1
    fi
  else
    pkill -TERM -u "$user" || true
    pkill -HUP -u "$user" || true
    for _ in $(seq $((scope_stop_timeout * 10))); do
      pgrep -u "$user" >/dev/null || break
      sleep 0.1
    done
    local left
    left="$(pgrep -a -u "$user" || true)"
    if [ -n "$left" ]; then
      pkill -KILL -u "$user" || true
      echo "package test: left running $scope_stop_timeout s after the session of $user ended: $(echo "$left" | cut -c1-160 | tr '\n' ';')"
      return 1
    fi
  fi
  echo "package test: the session of $user ended in $(since "$started")"
}

# desktop-session.sh as USER, in a login-like environment of the user's own (in a scope of its
# own where systemd runs, as logind gives each session), then the session's end. Whatever of the
# user's is left running after that fails the session, and so does a system proxy not given back.
session() {
  local user="$1" uid unit=""
  shift
  uid="$(id -u "$user")"
  install -d -o "$user" -g "$user" -m 0700 "/run/user/$uid"
  local -a scope=()
  if [ -d /run/systemd/system ]; then
    session_count=$((session_count + 1))
    unit="korvalen-test-session-$user-$session_count.scope"
    scope=(systemd-run --quiet --scope "--unit=$unit" -p SendSIGHUP=yes
      -p "TimeoutStopSec=${scope_stop_timeout}s" --)
  fi
  local status=0
  "${scope[@]}" runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" \
    LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" \
    XDG_CURRENT_DESKTOP="${session_desktop:-${KORVALEN_PACKAGE_TEST_DESKTOP:-XFCE}}" \
    KORVALEN_SESSION_END="${KORVALEN_SESSION_END:-scope}" \
    bash desktop-session.sh "$@" || status=$?
  end_session "$user" "$unit" || status=1
  # The session is over: nothing of it may be left, nor hold ports the next one needs.
  local left
  left="$(pgrep -a -u "$user" || true)"
  if [ -n "$left" ]; then
    echo "package test: left running after the session of $user: $(echo "$left" | cut -c1-160 | tr '\n' ';')"
    pkill -KILL -u "$user" || true
    status=1
  fi
  # A session that switched the system proxy on and ended as logind ends it got it back.
  local data="/home/$user/.local/share/com.tamsell.korvalen"
  if [ "${KORVALEN_SESSION_END:-scope}" = scope ] && [ "$1" = proxy ]; then
    local mode
    mode="$(as_user "$user" gsettings get org.gnome.system.proxy mode 2>&1)"
    if [ "$mode" != "'none'" ] || [ -e "$data/sysproxy-journal.json" ]; then
      echo "package test: the session of $user ended without giving the system proxy back: GNOME proxy $mode$([ -e "$data/sysproxy-journal.json" ] && echo ', journal left')"
      status=1
    else
      echo "package test: the session of $user gave the system proxy back (GNOME proxy $mode)"
    fi
  fi
  if [ "${KORVALEN_SESSION_END:-scope}" = scope ] && [ -e "$data/app.pid" ]; then
    echo "package test: app.pid left after the session of $user"
    status=1
  fi
  rm -rf "/run/user/$uid"
  return "$status"
}

case "$1" in
  trusted)
    echo "package test: alice (group korvalen) switches TUN on and off on a ${KORVALEN_PACKAGE_TEST_DESKTOP:-XFCE} session"
    session alice switch
    # The system proxy on a desktop whose proxy settings the program writes.
    echo "package test: alice switches the system proxy on on a GNOME session"
    session_desktop=GNOME session alice proxy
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
    # This time the driver closes its session first, killing the program outright.
    export KORVALEN_SESSION_END=kill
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
