#!/usr/bin/env bash
# Runs every fuzzer built in BUILD_DIR for SECONDS each, as many at once as there are processors.
# Seeds come from libs/*/fuzz/corpus/<fuzzer> and apps/*/fuzz/corpus/<fuzzer>; what a run finds
# stays in a temporary copy. Every run uses the fixed seed 1, so that what passed here is what CI
# explores; the YAML reader, whose write-and-read-back check has the widest space, also gets a
# random-seed run of twice that time. An input that fails a run is kept in
# BUILD_DIR/fuzz-failures/ and printed in base64 in the log, so that a failure in CI can be
# replayed: `<fuzzer> <input>`.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
failures="$build_dir/fuzz-failures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$failures"

mapfile -t fuzzers < <(find "$build_dir" -maxdepth 4 -type f -name '*_fuzzer' -perm -u+x | sort)
((${#fuzzers[@]})) || { echo "fuzz: no fuzzers were built"; exit 1; }

# One libFuzzer run: fuzzer, corpus, seed option, seconds, label for the log.
fuzz_once() {
  local fuzzer=$1 corpus=$2 seed=$3 time=$4 label=$5 name artifact
  name=$(basename "$fuzzer")
  if ASAN_OPTIONS=detect_leaks=1 "$fuzzer" "$seed" -max_total_time="$time" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$label-" "$corpus" \
    >"$work/$label.log" 2>&1; then
    echo "fuzz: $label ran ${time}s: $(grep -E '^stat::number_of_executed_units' "$work/$label.log" || true)"
    return 0
  fi
  tail -n 60 "$work/$label.log"
  grep -E '^INFO: Seed:' "$work/$label.log" || true
  for artifact in "$work/$label-"*; do
    [ -f "$artifact" ] || continue
    cp "$artifact" "$failures/"
    echo "fuzz: $label kept $failures/$(basename "$artifact"); replay with: $name <that file>"
    echo "fuzz: its bytes in base64:"
    base64 -w 76 "$artifact"
  done
  echo "fuzz: $label failed"
  return 1
}

run_one() {
  local fuzzer=$1 name corpus seeds
  name=$(basename "$fuzzer")
  corpus="$work/$name"
  mkdir -p "$corpus"
  for seeds in "$root"/libs/*/fuzz/corpus/"$name" "$root"/apps/*/fuzz/corpus/"$name"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  fuzz_once "$fuzzer" "$corpus" -seed=1 "$seconds" "$name" || return 1
  if [ "$name" = yaml_reader_fuzzer ]; then
    fuzz_once "$fuzzer" "$corpus" -seed=0 $((seconds * 2)) "$name-random" || return 1
  fi
}
export -f fuzz_once run_one
export root work seconds failures

echo "fuzz: ${#fuzzers[@]} fuzzers, ${seconds}s each, $(nproc) at once"
printf '%s\n' "${fuzzers[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}
