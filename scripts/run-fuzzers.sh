#!/usr/bin/env bash
# Runs every fuzz target side by side for SECONDS each, starting from the seed corpus that the
# engine makes, and prints per target the inputs tried and the findings. Findings (the input that
# crashed, hung or broke a check) land in BUILD/fuzz-findings/<target>/. Run it through
# scripts/loopback-only.sh: the targets start sessions.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SECONDS" >&2; exit 2; }
build=$1
seconds=$2
fuzzer=$build/fuzz/kessling_fuzz
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
logs=$build/fuzz-logs
# The corpus grows from run to run; findings and logs are this run's alone.
rm -rf "$findings" "$logs"
mkdir -p "$corpus" "$findings" "$logs"

targets=$("$fuzzer" --write-seeds "$corpus")
pids=()
for target in $targets; do
  mkdir -p "$findings/$target"
  # A target with a dictionary (fuzz/TARGET.dict) takes whole inputs of realistic length from the
  # start instead of growing them slowly from a few bytes.
  extra=()
  dict=$(dirname "$0")/../fuzz/$target.dict
  [ -f "$dict" ] && extra=(-dict="$dict" -len_control=0 -max_len=65536)
  # Leaks are checked by the sanitizer build of the suite: the engine's own threads allocate
  # while an input runs, which libFuzzer's per-input leak check would report.
  KESSLING_FUZZ_TARGET=$target "$fuzzer" "$corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$findings/$target/" "${extra[@]}" >"$logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

printf '%-12s %12s %10s %8s\n' target inputs corpus findings
for target in $targets; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log" | tail -1)
  size=$(find "$corpus/$target" -type f | wc -l)
  found=$(find "$findings/$target" -type f | wc -l)
  printf '%-12s %12s %10s %8s\n' "$target" "${runs:-?}" "$size" "$found"
done
[ $failed -eq 0 ] || { echo "a target stopped on a finding: see $logs/ and $findings/" >&2; exit 1; }
