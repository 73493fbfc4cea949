#!/usr/bin/env bash
# Runs every benchmark binary built in BUILD_DIR, then the desktop start-up and memory scripts
# (a private X server and session bus of their own; korvalen-desktop beside its floors).
set -euo pipefail
build_dir=$1
for bench in $(find "$build_dir/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort); do
  "$bench" --benchmark_counters_tabular=true
done
if [[ -x $build_dir/bench/korvalen-desktop-probe ]]; then
  bash bench/desktop-startup.sh "$build_dir"
  bash bench/desktop-memory.sh "$build_dir"
fi
