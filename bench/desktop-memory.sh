#!/usr/bin/env bash
# Memory of korvalen-desktop beside its floors, in one run under a private X server and session
# bus: the sum of PSS over the program and every process below it (the web view's processes; the
# proxy engine it starts is left out), read by bench/desktop_probe.cpp once settled.
#   open    korvalen-desktop with its main window painted and the core running, beside the
#           floor of a window: GTK and WebKitGTK alone showing one static page.
#   closed  the same process after its main window was closed with lightweight close on (the web
#           view released and its processes ended), beside the floor of a tray program: GTK with
#           a tray icon (libayatana-appindicator3), no window.
# Each figure is the median of REPETITIONS runs. Goal: closed at most 1.5x the tray floor; open
# is reported as a ratio to the window floor.
#
#   bench/desktop-memory.sh BUILD_DIR [REPETITIONS]
set -euo pipefail
source "$(dirname "$0")/desktop-session.sh"
desktop_session_main "$@"
# Accessibility is not started per program: every program would otherwise start its own bus.
export NO_AT_BRIDGE=1

build_dir=$(realpath "$1")
repetitions=${2:-3}
probe=$build_dir/bench/korvalen-desktop-probe
desktop=$build_dir/apps/desktop/korvalen-desktop
engine=$build_dir/tools/test-engine/korvalen-test-engine
log=${KORVALEN_BENCH_LOG:-$KORVALEN_BENCH_SESSION/memory.log}

# A home whose store has lightweight close on and one active local profile, with the test engine
# installed as the core (and geo data files that pass the start's checks), so that the core can
# run and the window be released. The mixed port is one the kernel has just handed out.
desktop_prepared_home() {
  local home data
  home=$(desktop_home desktop)
  data=$home/data/com.tamsell.korvalen
  mkdir -p "$data/binaries" "$data/runtime"
  chmod -R 700 "$home/data"
  cp "$engine" "$data/binaries/mihomo"
  echo '{}' >"$data/binaries/test-engine.json"
  python3 - "$data" <<'PY'
import json, os, socket, sys
data = sys.argv[1]
marker = b"\xab\xcd\xefMaxMind.com"
geoip = bytearray(b"g" * 4_000_000)
geoip[len(geoip) - 100 - len(marker):len(geoip) - 100] = marker
open(data + "/runtime/geoip.metadb", "wb").write(geoip)
open(data + "/runtime/geosite.dat", "wb").write(b"g" * 500_000)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
profile = ("proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm,"
           " password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [HK-01]}\n"
           "rules:\n  - MATCH,Proxy\n")
store = {"schema_version": 2,
         "profiles": [{"id": "bench", "name": "Bench", "kind": "local", "content": profile}],
         "overrides": [], "active_profile": "bench",
         "engine": {"mixed_port": port}, "ui": {"lightweight_close": True}}
path = data + "/store.json"
with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
    json.dump(store, out)
PY
  echo "$home"
}

measure() {
  local home=$1 line
  shift
  line=$(in_home "$home" "$probe" memory "$@" 2>>"$log") || {
    echo "measurement failed: $*: $line; the programs' output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  }
  echo "$line"
}
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

window_floor=() tray_floor=() open=() closed=()
window_anon=() tray_anon=() open_anon=() closed_anon=()
for _ in $(seq 1 "$repetitions"); do
  line=$(measure "$(desktop_home floor)" -- "$build_dir/bench/korvalen-webkit-floor")
  window_floor+=("$(field open_kib <<<"$line")")
  window_anon+=("$(field open_anon_kib <<<"$line")")
  line=$(measure "$(desktop_home tray)" --no-window -- "$build_dir/bench/korvalen-tray-floor")
  tray_floor+=("$(field open_kib <<<"$line")")
  tray_anon+=("$(field open_anon_kib <<<"$line")")
  home=$(desktop_prepared_home)
  line=$(measure "$home" --release-main-window \
    --exclude "$home/data/com.tamsell.korvalen/binaries/mihomo" -- "$desktop")
  open+=("$(field open_kib <<<"$line")")
  open_anon+=("$(field open_anon_kib <<<"$line")")
  closed+=("$(field closed_kib <<<"$line")")
  closed_anon+=("$(field closed_anon_kib <<<"$line")")
done

median_of() { printf '%s\n' "$@" | median; }
window_kib=$(median_of "${window_floor[@]}") window_anon_kib=$(median_of "${window_anon[@]}")
tray_kib=$(median_of "${tray_floor[@]}") tray_anon_kib=$(median_of "${tray_anon[@]}")
open_kib=$(median_of "${open[@]}") open_anon_kib=$(median_of "${open_anon[@]}")
closed_kib=$(median_of "${closed[@]}") closed_anon_kib=$(median_of "${closed_anon[@]}")
mib() { echo "$1 / 1024" | bc -l; }
ratio() { echo "$1 / $2" | bc -l; }
echo "desktop memory over all processes, median of $repetitions (MiB): PSS, and its anonymous part"
printf '  %-46s %8.1f %8.1f\n' "floor: GTK + WebKitGTK window, static page" "$(mib "$window_kib")" \
  "$(mib "$window_anon_kib")"
printf '  %-46s %8.1f %8.1f\n' "floor: GTK + tray icon" "$(mib "$tray_kib")" "$(mib "$tray_anon_kib")"
printf '  %-46s %8.1f %8.1f  %.2fx / %.2fx window floor\n' "korvalen-desktop, window open" \
  "$(mib "$open_kib")" "$(mib "$open_anon_kib")" "$(ratio "$open_kib" "$window_kib")" \
  "$(ratio "$open_anon_kib" "$window_anon_kib")"
printf '  %-46s %8.1f %8.1f  %.2fx / %.2fx tray floor\n' \
  "korvalen-desktop, window closed (lightweight)" "$(mib "$closed_kib")" \
  "$(mib "$closed_anon_kib")" "$(ratio "$closed_kib" "$tray_kib")" \
  "$(ratio "$closed_anon_kib" "$tray_anon_kib")"
if (($(echo "$closed_kib <= 1.5 * $tray_kib" | bc -l))); then
  echo "  goal (closed at most 1.5x tray floor) met"
else
  echo "  goal (closed at most 1.5x tray floor) MISSED"
fi
