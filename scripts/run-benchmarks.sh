#!/usr/bin/env bash
# Runs every benchmark binary built in BUILD_DIR.
set -euo pipefail
build_dir=$1
for bench in $(find "$build_dir/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort); do
  "$bench" --benchmark_counters_tabular=true
done
