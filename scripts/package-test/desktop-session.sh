#!/usr/bin/env bash
# A user runs the installed korvalen-desktop under a private X server and session bus, driven
# through WebKitGTK's WebDriver the way the window tests drive it, imports a profile and switches
# TUN on:
#   desktop-session.sh switch        TUN comes on (the core then runs as root through
#                                    korvalen-service, from the allowed mihomo, with its log in
#                                    the user's home, and the "Korvalen" device is up), then off
#                                    again, which ends the root core; the program's own core
#                                    runs again
#   desktop-session.sh proxy         the system proxy is switched on (a desktop whose proxy
#                                    settings the program writes: GNOME, KDE Plasma)
#   desktop-session.sh refused TEXT  switching TUN on fails (with TEXT in the answer, when given)
#                                    and no root core runs
# The program finds the engine the administrator installed for the service by itself. The
# session's desktop is XDG_CURRENT_DESKTOP as given.
# KORVALEN_SESSION_END says how the session ends:
#   scope (the default): this script ends with everything it started still running; the caller
#     then ends the session as logind does (sessions.sh) and checks that nothing was left and,
#     after a "proxy" session, that the proxy was given back;
#   kill: the WebDriver session is closed, whereupon the driver kills the program outright; its
#     window process and the web view's processes must end with it, while its core runs on (the
#     proxy may still point at it) until the caller ends the session as logind does.
set -euo pipefail
cd "$HOME"
expect="$1"
fail() {
  echo "desktop session of $USER: FAILED: $*" >&2
  for log in /tmp/driver-$USER.log "$data/runtime/core-stdio.log" "$data/runtime/core-decision.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -40 "$log" >&2; }
  done
  exit 1
}

data="$HOME/.local/share/com.tamsell.korvalen"
# Each user's session has a display and ports of its own.
offset=$(($(id -u) % 100))
export DISPLAY=":$((70 + offset))"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
# A GNOME session's proxy settings are kept in a file: no dconf service runs here.
export GSETTINGS_BACKEND=keyfile
export KORVALEN_TEST_AUTOMATION=1

ending="${KORVALEN_SESSION_END:-scope}"

Xvfb "$DISPLAY" -nolisten tcp -screen 0 1280x800x24 >"/tmp/xvfb-$USER.log" 2>&1 &
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --nopidfile >/dev/null

# Geo data is fetched at the first core start; this machine has no network beyond loopback.
mkdir -p "$data/runtime"
{ head -c 4000000 /dev/zero | tr '\0' g; printf '\253\315\357MaxMind.com'; head -c 100 /dev/zero | tr '\0' g; } \
  > "$data/runtime/geoip.metadb"
head -c 500000 /dev/zero | tr '\0' g > "$data/runtime/geosite.dat"

port=$((4470 + offset))
WebKitWebDriver --port="$port" >"/tmp/driver-$USER.log" 2>&1 &
driver="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf --max-time 2 "$driver/status" >/dev/null && break; sleep 0.1; done
capabilities='{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"/usr/bin/korvalen-desktop","args":["--automation"]}}}}'
session="$(curl -sf --max-time 120 -X POST -H 'Content-Type: application/json' -d "$capabilities" "$driver/session" |
  jq -r '.value.sessionId // .sessionId // empty')" || true
[ -n "$session" ] || fail "no WebDriver session on the installed korvalen-desktop"

# One bridge call from the page: "ok:" and the answer, or "error:" and the failure.
invoke() {
  local script body
  script="const done = arguments[arguments.length - 1];
window.__korvalen.invoke($(jq -n --arg c "$1" '$c'), $(jq -n --arg a "$2" '$a')).then(
  (r) => done('ok:' + r), (e) => done('error:' + (e instanceof Error ? e.message : e)));"
  body="$(jq -n --arg s "$script" '{script: $s, args: []}')"
  curl -sf --max-time 120 -X POST -H 'Content-Type: application/json' -d "$body" \
    "$driver/session/$session/execute/async" | jq -r '.value'
}

# The program's own cores: the engine it found, for its runtime folder.
own_core() { pgrep -u "$USER" -f -- "-d $data/runtime " || true; }

# With KORVALEN_SESSION_END=kill: the driver kills the program when its session closes; the
# program's window process and the web view's processes must end with it.
end_here() {
  [ "$ending" = kill ] || return 0
  local program core
  program="$(pgrep -u "$USER" -f '^/usr/bin/korvalen-desktop' | head -1)"
  core="$(own_core)"
  curl -sf --max-time 30 -X DELETE "$driver/session/$session" >/dev/null || true
  for _ in $(seq 100); do
    [ -z "$program" ] || [ ! -d "/proc/$program" ] && break
    sleep 0.1
  done
  [ -z "$program" ] || [ ! -d "/proc/$program" ] || fail "the program still runs after the driver closed its session"
  local left=""
  for _ in $(seq 50); do
    # The window process and the web view's processes.
    left="$(pgrep -u "$USER" -f '^(/usr/libexec/korvalen/korvalen-window|/usr/lib/[^ ]*/webkit2gtk-4\.1/WebKit(Web|Network)Process)' || true)"
    left="$(echo $left)"
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || fail "left running after the program was killed: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" | tr '\n' ';')"
  [ -z "$core" ] || [ "$(own_core)" = "$core" ] || fail "the program's core ended with the program, though nothing stopped it"
  echo "desktop session of $USER: the program was killed; its window process ended with it, its core runs on until the session ends"
}

# The page answers once the program has started (each try is bounded by WebDriver's script
# time-out and curl's).
ready=""
for _ in $(seq 100); do
  [ "$(invoke core_status '{}' 2>/dev/null | cut -c1-3)" = "ok:" ] && { ready=yes; break; }
  ((SECONDS < 120)) || break
  sleep 0.2
done
[ -n "$ready" ] || fail "the installed korvalen-desktop's page never answered"

mixed_port=$((17890 + offset))
profile="mixed-port: $mixed_port
proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1080}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a]}
rules:
  - MATCH,Proxy
"
answer="$(invoke import_profile_content "$(jq -nc --arg c "$profile" '{name: "Packaged", content: $c}')")"
[ "${answer#ok:}" != "$answer" ] || fail "import: $answer"

# The system proxy switched on (which starts the program's own core), pointing the GNOME proxy at
# it until the session's end gives it back.
switch_system_proxy_on() {
  answer="$(invoke sysproxy_toggle '{}')"
  [ "${answer#ok:}" != "$answer" ] || fail "system proxy on: $answer"
  [ -n "$(own_core)" ] || fail "no core of the program's own runs with the system proxy on"
  mode="$(gsettings get org.gnome.system.proxy mode)"
  [ "$mode" = "'manual'" ] || fail "the GNOME proxy is $mode after the system proxy was switched on"
  echo "desktop session of $USER: system proxy on: GNOME proxy $mode, port $(gsettings get org.gnome.system.proxy.http port)"
}

if [ "$expect" = proxy ]; then
  switch_system_proxy_on
  end_here
  exit 0
fi

# The service starts the allowed mihomo by its real path (that of the file a link leads to).
root_core() { pgrep -u root -f "^$(readlink -f /usr/libexec/korvalen/mihomo) " | head -1; }

answer="$(invoke set_tun '{"enable":true}')"
if [ "$expect" = refused ]; then
  [ "${answer#error:}" != "$answer" ] || fail "TUN on was not refused: $answer"
  [ -z "$2" ] || [[ "$answer" == *"$2"* ]] || fail "TUN on was refused without \"$2\": $answer"
  [ -z "$(root_core)" ] || fail "a root core runs although TUN on was refused"
  echo "desktop session of $USER: TUN on refused: ${answer#error:}"
  end_here
  exit 0
fi
[ "${answer#ok:}" != "$answer" ] || fail "TUN on: $answer"

# The core runs as root, started by the service from the allowed mihomo, and writes its log into
# the user's home, to a file of the user's.
core="$(root_core)" || true
[ -n "$core" ] || fail "no core runs as root after TUN was switched on"
log="$data/runtime/core-stdio.log"
[ -s "$log" ] || fail "the core's log in the user's home is empty or missing"
[ "$(stat -c %U "$log")" = "$USER" ] || fail "the core's log belongs to $(stat -c %U "$log")"
link="$(ip -o link show Korvalen 2>/dev/null)" || fail "no TUN device after TUN was switched on"
[[ "$link" == *"<"*UP*">"* ]] || fail "the TUN device is not up: $link"
echo "desktop session of $USER: TUN on: root core $core ($(tr '\0' ' ' < "/proc/$core/cmdline"))"
echo "desktop session of $USER: TUN on: $(ip -o -br link show Korvalen), log $log ($(stat -c '%U:%G %a' "$log"))"

answer="$(invoke set_tun '{"enable":false}')"
[ "${answer#ok:}" != "$answer" ] || fail "TUN off: $answer"
[ -z "$(root_core)" ] || fail "the root core still runs after TUN off"
# The device goes when the last descriptor of the ended core is closed.
for _ in $(seq 100); do
  ip link show Korvalen >/dev/null 2>&1 || break
  sleep 0.1
done
! ip link show Korvalen >/dev/null 2>&1 || fail "the TUN device is left after TUN off"
echo "desktop session of $USER: TUN off: no root core, no TUN device"

# The program's own core runs again, and ends with the session.
[ -n "$(own_core)" ] || fail "no core of the program's own runs after TUN off"
end_here
