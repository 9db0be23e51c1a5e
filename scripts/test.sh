#!/usr/bin/env bash
# Sets up a fresh machine, builds the normal, the sanitizer and the 32-bit
# (i386) configuration side by side, and runs the whole test suite against
# each, and beside them the ThreadSanitizer and fuzz configurations (clang).
# ORVEL_I386=0 leaves the 32-bit configuration out, ORVEL_CLANG=0 the clang
# ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

i386=${ORVEL_I386:-1}
if [ "$i386" = 1 ]; then bash scripts/setup.sh --i386; else bash scripts/setup.sh; fi

jobs=$(nproc)
build=${ORVEL_BUILD_DIR:-$root/build}
started=$SECONDS

# ccache (when present) may share objects between checkouts at different paths.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Ninja schedules the compile steps of all targets together (make waits at
# every target boundary) and adds no process of its own per step.
generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi

note() { echo "[$((SECONDS - started)) s] $*"; }

configure() { # dir, extra args...
  local dir=$1; shift
  # A build directory made with another generator cannot be reconfigured.
  if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] \
      && ! grep -qx "CMAKE_GENERATOR:INTERNAL=${generator[1]}" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$root" -B "$dir" "${generator[@]}" "$@" > "$dir.configure.log" 2>&1
}

# One configuration from start to end: configure, build, run its tests. The
# configurations run side by side, each as soon as the one before it in its
# own line is done, so that one configuration's tests (which often wait on
# threads and time-outs) overlap the others' compiling and every core stays
# busy to the end. Each step's output goes to $build/<name>.<step>.log; the
# outcome is the file $build/<name>.status.
#   configuration <name> <title> <cmake args...>
configuration() {
  local name=$1 title=$2; shift 2
  local dir=$build/$name status=$build/$name.status
  rm -f "$status"
  if ! configure "$dir" "$@"; then
    echo "configure" > "$status"; note "$title: configure failed"; return
  fi
  local target=() labels=()
  case $name in fuzz) target=(--target orvel_fuzzers) labels=(-L fuzz) ;; esac
  if ! cmake --build "$dir" -j "$jobs" "${target[@]}" > "$dir.build.log" 2>&1; then
    echo "build" > "$status"; note "$title: build failed"; return
  fi
  note "$title: built"
  if ! ctest --test-dir "$dir" -j "$jobs" "${labels[@]}" --output-on-failure --timeout 300 > "$dir.test.log" 2>&1; then
    echo "test" > "$status"; note "$title: tests failed"; return
  fi
  echo "ok" > "$status"
  note "$title: tests passed"
}

mkdir -p "$build"
names=() titles=() pids=()
start() { # name, title, cmake args...
  names+=("$1"); titles+=("$2")
  configuration "$@" &
  pids+=($!)
}

# Unoptimised with line tables and Qt's own assertions on: the sanitizers see
# every access, and the build costs a third of an optimised one.
start asan "sanitizer build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DORVEL_SANITIZE=ON -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_EXAMPLES=OFF
# Optimised without debug info, as a host would ship it. The optimised builds
# go without precompiled headers: at -O2 the parsing they save is a small part
# of a compile and loading them costs as much again, and these builds so check
# that every file includes what it uses.
start release "normal build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DORVEL_PCH=OFF
# The shipped 32-bit library, as a host would link it; its tests run through
# qemu-i386. Without benchmarks and the example, which add nothing 32-bit.
if [ "$i386" = 1 ]; then
  start i386 "32-bit build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_EXAMPLES=OFF -DORVEL_PCH=OFF
fi
# clang: ThreadSanitizer over the threaded areas' tests only (each test shows
# Qt's locks to ThreadSanitizer through tests/tsan/, and the planted races
# labelled tsan must still be reported), and the libFuzzer programs, each
# replaying its seeds and fuzzing for ORVEL_FUZZ_SECONDS (default 5). Longer
# fuzzing by hand: ORVEL_FUZZ_SECONDS=600 ctest --test-dir build/fuzz -L fuzz -j 8
if [ "${ORVEL_CLANG:-1}" = 1 ]; then
  clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DORVEL_PCH=OFF)
  start tsan "ThreadSanitizer build" "${clang[@]}" -DORVEL_TSAN=ON \
    -DORVEL_TEST_LABELS="usb;sim;bootloader;processing;devices;document;lib"
  start fuzz "fuzz build" "${clang[@]}" -DORVEL_FUZZ=ON
fi
wait "${pids[@]}"

# The report, one configuration after the other in a fixed order.
status=0
for i in "${!names[@]}"; do
  name=${names[$i]} title=${titles[$i]} dir=$build/${names[$i]}
  outcome=$(cat "$dir.status" 2>/dev/null || echo "configure")
  echo "== $title =="
  case $outcome in
    configure) cat "$dir.configure.log"; status=1; continue ;;
    build) echo "$title failed:"; { grep -E "error|Error" -A3 "$dir.build.log" || true; } | head -80; status=1; continue ;;
  esac
  # Warnings in our own code (the sanitizer build's are the same ones).
  if [ "$name" != asan ] && grep -E "warning:" "$dir.build.log" | grep -v "^/usr" | grep -q .; then
    echo "warnings in project code ($name):"
    grep -E "warning:" "$dir.build.log" | sort -u | head -40
  fi
  cat "$dir.test.log"
  [ "$outcome" = ok ] || status=1
done
note "done"
exit $status
