#!/usr/bin/env bash
# Sets up a fresh machine, builds the normal, the sanitizer and the 32-bit
# (i386) configuration side by side, and runs the whole test suite against
# each; then the ThreadSanitizer and fuzz configurations (clang,
# scripts/test-clang.sh). ORVEL_I386=0 leaves the 32-bit configuration out,
# ORVEL_CLANG=0 the clang ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

i386=${ORVEL_I386:-1}
if [ "$i386" = 1 ]; then bash scripts/setup.sh --i386; else bash scripts/setup.sh; fi

jobs=$(nproc)
build=${ORVEL_BUILD_DIR:-$root/build}

# ccache (when present) may share objects between checkouts at different paths.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

mkdir -p "$build"
# Optimised without debug info, as a host would ship it.
configure "$build/release" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" &
p1=$!
# Unoptimised with line tables and Qt's own assertions on: the sanitizers see
# every access, and the build costs a third of an optimised one.
configure "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DORVEL_SANITIZE=ON -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_EXAMPLES=OFF &
p2=$!
# The shipped 32-bit library, as a host would link it; its tests run through
# qemu-i386. Without benchmarks and the example, which add nothing 32-bit.
if [ "$i386" = 1 ]; then
  configure "$build/i386" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_EXAMPLES=OFF &
  p3=$!
fi
wait $p1
wait $p2
if [ "$i386" = 1 ]; then wait $p3; fi

# The builds share the cores; each gets all of them and the scheduler evens it out.
cmake --build "$build/release" -j "$jobs" > "$build/release.build.log" 2>&1 &
b1=$!
cmake --build "$build/asan" -j "$jobs" > "$build/asan.build.log" 2>&1 &
b2=$!
if [ "$i386" = 1 ]; then
  cmake --build "$build/i386" -j "$jobs" > "$build/i386.build.log" 2>&1 &
  b3=$!
fi
status=0
wait $b1 || { echo "release build failed:"; grep -E "error|Error" -A3 "$build/release.build.log" | head -80; status=1; }
wait $b2 || { echo "sanitizer build failed:"; grep -E "error|Error" -A3 "$build/asan.build.log" | head -80; status=1; }
if [ "$i386" = 1 ]; then
  wait $b3 || { echo "32-bit build failed:"; grep -E "error|Error" -A3 "$build/i386.build.log" | head -80; status=1; }
fi
[ $status -eq 0 ] || exit $status

logs=("$build/release.build.log")
if [ "$i386" = 1 ]; then logs+=("$build/i386.build.log"); fi
for log in "${logs[@]}"; do
  if grep -E "warning:" "$log" | grep -v "^/usr" | grep -q .; then
    echo "warnings in project code ($(basename "$log" .build.log)):"
    grep -E "warning:" "$log" | sort -u | head -40
  fi
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== sanitizer build =="
ctest --test-dir "$build/asan" -j "$jobs" --output-on-failure --timeout 300
echo "== normal build =="
ctest --test-dir "$build/release" -j "$jobs" --output-on-failure --timeout 300
if [ "$i386" = 1 ]; then
  echo "== 32-bit build =="
  ctest --test-dir "$build/i386" -j "$jobs" --output-on-failure --timeout 300
fi
if [ "${ORVEL_CLANG:-1}" = 1 ]; then
  bash "$root/scripts/test-clang.sh"
fi
