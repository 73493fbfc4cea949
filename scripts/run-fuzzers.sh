#!/usr/bin/env bash
# Runs every fuzzer built in BUILD_DIR for SECONDS each. Seeds come from
# libs/*/fuzz/corpus/<fuzzer> and apps/*/fuzz/corpus/<fuzzer>; what the run finds stays in a temporary copy.
set -euo pipefail
build_dir=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

found=0
for fuzzer in $(find "$build_dir" -maxdepth 4 -type f -name '*_fuzzer' -perm -u+x | sort); do
  name=$(basename "$fuzzer")
  found=1
  corpus="$work/$name"
  mkdir -p "$corpus"
  for seeds in "$root"/libs/*/fuzz/corpus/"$name" "$root"/apps/*/fuzz/corpus/"$name"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  echo "fuzz: $name for ${seconds}s"
  # A fixed seed makes the run repeatable: what passed here is what CI explores.
  ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" \
    >"$work/$name.log" 2>&1 || { tail -n 60 "$work/$name.log"; echo "fuzz: $name failed"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
[ "$found" = 1 ] || { echo "fuzz: no fuzzers were built"; exit 1; }
