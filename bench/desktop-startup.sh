#!/usr/bin/env bash
# Start-up of korvalen-desktop beside its floor, in one run under a private X server and session
# bus: launch to the first painted page and launch to the first command answered, and the floor's
# launch to its first painted page (GTK and WebKitGTK alone, one static page). Each program runs
# once unmeasured (caches filled), then REPETITIONS times, interleaved; medians are reported.
# Goal: korvalen-desktop's first painted page and first answered command at most 1.5x the floor.
#
#   bench/desktop-startup.sh BUILD_DIR [REPETITIONS]
set -euo pipefail
source "$(dirname "$0")/desktop-session.sh"
desktop_session_main "$@"
# Accessibility is not started per program: every program would otherwise start its own bus.
export NO_AT_BRIDGE=1

build_dir=$(realpath "$1")
repetitions=${2:-7}
probe=$build_dir/bench/korvalen-desktop-probe
floor=$build_dir/bench/korvalen-webkit-floor
desktop=$build_dir/apps/desktop/korvalen-desktop
log=${KORVALEN_BENCH_LOG:-$KORVALEN_BENCH_SESSION/startup.log}

floor_home=$(desktop_home floor)
desktop_home_dir=$(desktop_home desktop)

# One start; prints the probe's key=value line.
start_once() {
  local home=$1
  shift
  G_MESSAGES_DEBUG=korvalen in_home "$home" "$probe" startup "$@" 2>>"$log" || {
    echo "start failed: $*; the programs' output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  }
}
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

start_once "$floor_home" -- "$floor" >/dev/null
start_once "$desktop_home_dir" --await-command -- "$desktop" >/dev/null
floor_paint=() desktop_paint=() desktop_command=()
for _ in $(seq 1 "$repetitions"); do
  floor_paint+=("$(start_once "$floor_home" -- "$floor" | field paint_ms)")
  line=$(start_once "$desktop_home_dir" --await-command -- "$desktop")
  desktop_paint+=("$(field paint_ms <<<"$line")")
  desktop_command+=("$(field command_ms <<<"$line")")
done

floor_ms=$(printf '%s\n' "${floor_paint[@]}" | median)
paint_ms=$(printf '%s\n' "${desktop_paint[@]}" | median)
command_ms=$(printf '%s\n' "${desktop_command[@]}" | median)
echo "desktop start-up, median of $repetitions (ms):"
printf '  %-42s %8.1f\n' "floor: GTK + WebKitGTK, first painted page" "$floor_ms"
printf '  %-42s %8.1f  %.2fx floor\n' "korvalen-desktop: first painted page" "$paint_ms" \
  "$(echo "$paint_ms / $floor_ms" | bc -l)"
printf '  %-42s %8.1f  %.2fx floor\n' "korvalen-desktop: first command answered" "$command_ms" \
  "$(echo "$command_ms / $floor_ms" | bc -l)"
for name in paint command; do
  value=${name}_ms
  if (($(echo "${!value} <= 1.5 * $floor_ms" | bc -l))); then
    echo "  goal (at most 1.5x floor) met: $name"
  else
    echo "  goal (at most 1.5x floor) MISSED: $name"
  fi
done
