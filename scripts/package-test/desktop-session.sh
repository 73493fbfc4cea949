#!/usr/bin/env bash
# The user alice (a member of the group korvalen) runs the installed korvalen-desktop under a
# private X server and session bus, driven through WebKitGTK's WebDriver the way the window tests
# drive it: a profile is imported, TUN is switched on (the core then runs as root through
# korvalen-service, with its log in alice's home) and off again. The program finds the engine the
# administrator installed for the service by itself.
set -euo pipefail
cd "$HOME"
fail() {
  echo "desktop session: FAILED: $*" >&2
  for log in /tmp/driver.log "$data/runtime/core-stdio.log" "$data/runtime/core-decision.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -40 "$log" >&2; }
  done
  exit 1
}

data="$HOME/.local/share/com.tamsell.korvalen"
export DISPLAY=:71
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
# A GNOME session's proxy settings, kept in a file: no dconf service runs here.
export XDG_CURRENT_DESKTOP=GNOME
export GSETTINGS_BACKEND=keyfile
export KORVALEN_TEST_AUTOMATION=1

Xvfb "$DISPLAY" -nolisten tcp -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --nopidfile >/dev/null
# The program ends as at the end of a desktop session (SIGTERM), then what the session started.
cleanup() {
  pkill -TERM -u alice -f '^/usr/bin/korvalen-desktop' || true
  for _ in $(seq 100); do
    pgrep -u alice -f '^/usr/bin/korvalen-desktop' >/dev/null || break
    sleep 0.1
  done
  pkill -u alice -f WebKitWebDriver || true
  pkill -u alice Xvfb || true
  pkill -u alice dbus-daemon || true
}
trap cleanup EXIT

# Geo data is fetched at the first core start; this machine has no network beyond loopback.
mkdir -p "$data/runtime"
{ head -c 4000000 /dev/zero | tr '\0' g; printf '\253\315\357MaxMind.com'; head -c 100 /dev/zero | tr '\0' g; } \
  > "$data/runtime/geoip.metadb"
head -c 500000 /dev/zero | tr '\0' g > "$data/runtime/geosite.dat"

port=4471
WebKitWebDriver --port="$port" >/tmp/driver.log 2>&1 &
driver="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$driver/status" >/dev/null && break; sleep 0.1; done
capabilities='{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"/usr/bin/korvalen-desktop","args":["--automation"]}}}}'
session="$(curl -sf -X POST -H 'Content-Type: application/json' -d "$capabilities" "$driver/session" |
  jq -r '.value.sessionId // .sessionId // empty')" || true
[ -n "$session" ] || fail "no WebDriver session on the installed korvalen-desktop"

# One bridge call from the page: "ok:" and the answer, or "error:" and the failure.
invoke() {
  local script body
  script="const done = arguments[arguments.length - 1];
window.__korvalen.invoke($(jq -n --arg c "$1" '$c'), $(jq -n --arg a "$2" '$a')).then(
  (r) => done('ok:' + r), (e) => done('error:' + (e instanceof Error ? e.message : e)));"
  body="$(jq -n --arg s "$script" '{script: $s, args: []}')"
  curl -sf -X POST -H 'Content-Type: application/json' -d "$body" \
    "$driver/session/$session/execute/async" | jq -r '.value'
}

for _ in $(seq 100); do
  [ "$(invoke core_status '{}' 2>/dev/null | cut -c1-3)" = "ok:" ] && break
  sleep 0.2
done

mixed_port=17890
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

answer="$(invoke set_tun '{"enable":true}')"
[ "${answer#ok:}" != "$answer" ] || fail "TUN on: $answer"

# The core runs as root, started by the service from the allowed mihomo, and writes its log into
# alice's home, to a file of alice's.
core="$(pgrep -u root -f '^/usr/libexec/korvalen/mihomo ' | head -1)" || true
[ -n "$core" ] || fail "no core runs as root after TUN was switched on"
log="$data/runtime/core-stdio.log"
[ -s "$log" ] || fail "the core's log in the user's home is empty or missing"
[ "$(stat -c %U "$log")" = alice ] || fail "the core's log belongs to $(stat -c %U "$log")"
ip link show Korvalen >/dev/null 2>&1 || fail "no TUN device after TUN was switched on"

answer="$(invoke set_tun '{"enable":false}')"
[ "${answer#ok:}" != "$answer" ] || fail "TUN off: $answer"
pgrep -u root -f '^/usr/libexec/korvalen/mihomo ' >/dev/null && fail "the root core still runs after TUN off"

curl -sf -X DELETE "$driver/session/$session" >/dev/null || true
echo "desktop session: TUN switched on and off through the installed service"
