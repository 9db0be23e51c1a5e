#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs the packages, builds the
# library and the example host, and runs a measurement with emulated devices
# (an (18,1) camera for the built-in single-device set-up, or the devices a
# script names). Arguments go to the host, for example:
#   bash scripts/example.sh --scans 500
#   bash scripts/example.sh my-setup.xml --scans 50
# The summary is printed; the results (CSV) and a picture of each
# calculation's averaged result (PNG) land in build/example-output/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${ORVEL_BUILD_DIR:-$root/build}/example
out=${ORVEL_BUILD_DIR:-$root/build}/example-output
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
mkdir -p "$build" "$out"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCH=OFF \
  > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target orvel_example > "$build.build.log" 2>&1 \
  || { grep -E "error|Error" -A3 "$build.build.log" | head -60; exit 1; }

args=("$@")
has_scans=0
for a in "${args[@]}"; do [ "$a" = --scans ] && has_scans=1; done
[ $has_scans = 1 ] || args+=(--scans 100)
"$build/examples/orvel_example" "${args[@]}" --csv "$out/results.csv" --png "$out/calculation"
