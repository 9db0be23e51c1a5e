# Builds the 32-bit Linux library (i386) on an x86-64 Debian host with the
# multilib compiler and the distribution's i386 packages:
#
#   bash scripts/setup.sh --i386
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
#
# Tests and test discovery run the 32-bit programs through qemu-i386, so the
# host kernel need not execute them itself.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The flags are part of the compiler command, so a CMAKE_CXX_FLAGS given on the
# command line adds to them instead of dropping them. SSE2 arithmetic instead
# of the x87 unit: x87 keeps intermediates at 80 bits, so a scaled value
# converted to an integer field (23.999... against 24) would put different
# bytes on the wire than the 64-bit build does. Every CPU this library runs on
# has SSE2.
set(CMAKE_C_COMPILER gcc -m32 -msse2 -mfpmath=sse)
set(CMAKE_CXX_COMPILER g++ -m32 -msse2 -mfpmath=sse)

# Libraries, package configurations and pkg-config files from the i386 tree
# only; headers and host tools (moc) are shared with the native packages.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /)
