#!/usr/bin/env bash
# Runs one libFuzzer program for a bounded time: first every seed (the valid
# examples and the reproducers of faults fixed so far), then new inputs.
# A crash, a leak, a time-out, running out of memory or any sanitizer report
# ends the run with a non-zero status and leaves the reproducer in
# <work>/artifacts/; once the fault is fixed, the reproducer joins the seeds.
#
#   run-fuzzer.sh <fuzzer> <seed folder> <work folder>
#
# ORVEL_FUZZ_SECONDS sets the time (default 5); extra libFuzzer flags may come
# in ORVEL_FUZZ_FLAGS.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
seconds=${ORVEL_FUZZ_SECONDS:-5}

mkdir -p "$work/corpus" "$work/artifacts"
# A dictionary beside the seed folder (<seeds>.dict) gives the names a parser
# knows.
dictionary=()
if [ -f "$seeds.dict" ]; then dictionary=(-dict="$seeds.dict"); fi
status=0
# One input may take at most 10 s (the packet protocol's waits are short);
# an input that grows memory past 2 GiB is a fault as well.
# shellcheck disable=SC2086
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dictionary[@]}" ${ORVEL_FUZZ_FLAGS:-} \
  "$work/corpus" "$seeds" || status=$?
if [ $status -ne 0 ]; then
  echo "fuzzing $(basename "$fuzzer") failed (status $status); reproducers:"
  ls -l "$work/artifacts/"
  echo "replay one with: $fuzzer <reproducer>; once fixed, copy it into $seeds/"
fi
exit $status
