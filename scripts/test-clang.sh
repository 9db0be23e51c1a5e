#!/usr/bin/env bash
# The two clang configurations, built side by side and run one after the
# other (scripts/test.sh calls this last; ORVEL_CLANG=0 there leaves it out):
#
# - ThreadSanitizer: the library and the tests of the threaded areas only
#   (labels usb, sim, bootloader, processing, devices, document, lib), each
#   test with Qt's locks shown to ThreadSanitizer (tests/tsan/), plus the
#   planted races it must still report (label tsan). Any report fails a test.
# - Fuzz: only the libFuzzer programs, each fuzzed for ORVEL_FUZZ_SECONDS
#   (default 5) after replaying its seeds (label fuzz).
#
# Longer fuzzing by hand: ORVEL_FUZZ_SECONDS=600 ctest --test-dir build/fuzz -L fuzz -j 8
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${ORVEL_JOBS:-$(nproc)}
build=${ORVEL_BUILD_DIR:-$root/build}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

mkdir -p "$build"
configure "$build/tsan" -DORVEL_TSAN=ON -DORVEL_TEST_LABELS="usb;sim;bootloader;processing;devices;document;lib" &
p1=$!
configure "$build/fuzz" -DORVEL_FUZZ=ON &
p2=$!
wait $p1
wait $p2

cmake --build "$build/tsan" -j "$jobs" > "$build/tsan.build.log" 2>&1 &
b1=$!
cmake --build "$build/fuzz" -j "$jobs" --target orvel_fuzzers > "$build/fuzz.build.log" 2>&1 &
b2=$!
status=0
wait $b1 || { echo "ThreadSanitizer build failed:"; grep -E "error|Error" -A3 "$build/tsan.build.log" | head -80; status=1; }
wait $b2 || { echo "fuzz build failed:"; grep -E "error|Error" -A3 "$build/fuzz.build.log" | head -80; status=1; }
[ $status -eq 0 ] || exit $status

echo "== ThreadSanitizer build =="
ctest --test-dir "$build/tsan" -j "$jobs" --output-on-failure --timeout 300
echo "== fuzz build =="
ctest --test-dir "$build/fuzz" -j "$jobs" --output-on-failure -L fuzz
