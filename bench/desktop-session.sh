# Sourced by the desktop benchmark scripts: a private X server (Xvfb) and, through
# dbus-run-session, a private session bus for the whole run, and a private home (XDG_* folders,
# a keyfile GSettings backend) for each program, so that nothing reaches the user's desktop.
#
#   desktop_session_main "$@"     re-runs the calling script inside the session (once)
#   desktop_home NAME             prints a fresh private home
#   in_home HOME COMMAND...       runs COMMAND with HOME's XDG_* folders and settings backend, on
#                                 a desktop that says it is GNOME (its proxy settings then go to
#                                 the keyfile under HOME)
#   median                        the median of the numbers on standard input

desktop_session_main() {
  if [[ -n ${KORVALEN_BENCH_SESSION:-} ]]; then return 0; fi
  local work display_file xvfb_pid status=0
  work=$(mktemp -d "${TMPDIR:-/tmp}/korvalen-bench.XXXXXX")
  display_file=$work/display
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  # Xvfb writes its display number once it accepts clients.
  for _ in $(seq 1 500); do
    [[ -s $display_file ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.02
  done
  if [[ ! -s $display_file ]]; then
    echo "Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
    exit 1
  fi
  DISPLAY=":$(tr -d '\n' <"$display_file")" GDK_BACKEND=x11 KORVALEN_BENCH_SESSION=$work \
    env -u WAYLAND_DISPLAY dbus-run-session -- bash "$0" "$@" || status=$?
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}

desktop_home() {
  local home
  home=$(mktemp -d "$KORVALEN_BENCH_SESSION/home-$1.XXXXXX")
  mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  echo "$home"
}

in_home() {
  local home=$1
  shift
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_RUNTIME_DIR=$home/runtime GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME "$@"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
