#!/usr/bin/env bash
# Installs the Debian packages the build needs; packages already present are
# skipped, so a second run costs only the dpkg look-ups.
#
# The 32-bit (i386) configuration is set up too when asked for:
#   bash scripts/setup.sh --i386        or        ORVEL_I386=1 bash scripts/setup.sh
set -euo pipefail

# clang with its sanitizer and libFuzzer run-times (the release that Debian 12's
# clang names) builds the ThreadSanitizer and fuzz configurations.
#
# One package a line. "i386" after the name: the 32-bit build links or
# includes it as well, so its i386 form is installed with that configuration.
packages=(
  "g++"
  "cmake"
  "ninja-build"
  "lld"
  "pkg-config"
  "ccache"
  "qtbase5-dev       i386"
  "libfftw3-dev      i386"
  "libsleef-dev      i386"
  "libboost-dev"
  "googletest"
  "libgtest-dev      i386"
  "libgmock-dev      i386"
  "libbenchmark-dev"
  "clang"
  "libclang-rt-14-dev"
)
# Native tools only the 32-bit configuration uses: the compiler's 32-bit
# run-time and the user-mode emulator that runs the 32-bit tests.
i386_tools=(g++-multilib qemu-user)

i386=${ORVEL_I386:-0}
for arg in "$@"; do
  case $arg in
    --i386) i386=1 ;;
    *) echo "setup: unknown argument '$arg' (use --i386)" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
# Other users of the machine may hold the dpkg lock for a while.
apt_opts=(-o DPkg::Lock::Timeout=600)

wanted=()
for line in "${packages[@]}"; do
  read -r name arch <<< "$line"
  wanted+=("$name")
  if [ "$i386" = 1 ] && [ "${arch:-}" = i386 ]; then wanted+=("$name:i386"); fi
done
if [ "$i386" = 1 ]; then
  wanted+=("${i386_tools[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: enabling the i386 architecture"
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}"
