#!/usr/bin/env bash
# Runs every fuzzer built in BUILD_DIR for SECONDS each, as many at once as there are processors.
# Seeds come from libs/*/fuzz/corpus/<fuzzer>; what a run finds stays in a temporary copy.
set -euo pipefail
build_dir=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t fuzzers < <(find "$build_dir" -maxdepth 4 -type f -name '*_fuzzer' -perm -u+x | sort)
((${#fuzzers[@]})) || { echo "fuzz: no fuzzers were built"; exit 1; }

run_one() {
  local fuzzer=$1 name corpus seeds
  name=$(basename "$fuzzer")
  corpus="$work/$name"
  mkdir -p "$corpus"
  for seeds in "$root"/libs/*/fuzz/corpus/"$name" "$root"/apps/*/fuzz/corpus/"$name"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  # A fixed seed makes the run repeatable: what passed here is what CI explores.
  if ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" \
    >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" || true)"
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name failed"
    return 1
  fi
}
export -f run_one
export root work seconds

echo "fuzz: ${#fuzzers[@]} fuzzers, ${seconds}s each, $(nproc) at once"
printf '%s\n' "${fuzzers[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}
