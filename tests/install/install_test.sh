#!/usr/bin/env bash
# Installs the build into an empty temporary prefix and builds the example host against it,
# once through the CMake package and once through pkg-config, then runs both on a private
# Xvfb, where each shares the display and shows it. Then does the same as the README says
# on a fresh machine: an install to /usr/local (an empty one, in a mount namespace of its own
# where the system allows one) and the README's pkg-config line, without ldconfig.
set -euo pipefail
BUILD=$1
SOURCE=$2
PREFIX=$(mktemp -d)
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$PREFIX" "$WORK"
}
trap cleanup EXIT

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

# Nothing internal: no static libraries, no test controls, no closed-library headers.
if find "$PREFIX" -name '*.a' -o -name 'testing*.h' -o -name 'KeloCodec.h' | grep -q .; then
  echo "internal files were installed:"; find "$PREFIX" -name '*.a' -o -name 'testing*.h' -o -name 'KeloCodec.h'
  exit 1
fi
LIBDIR=$(dirname "$(find "$PREFIX" -name 'libKeloScreenEncode.so.1' | head -n 1)")
readelf -d "$LIBDIR/libKeloScreenEncode.so.1" | grep -q 'SONAME.*libKeloScreenEncode.so.1'
[ -L "$LIBDIR/libKeloScreenEncode.so" ]
# The layer's test controls are not in what a host gets.
if nm -D --defined-only "$LIBDIR/libKeloWin32.so.1" | grep -q Win32Test_; then
  echo "the installed layer exports test controls:"
  nm -D --defined-only "$LIBDIR/libKeloWin32.so.1" | grep Win32Test_
  exit 1
fi
if find "$PREFIX" -name '*win32_testing*' | grep -q .; then
  echo "the tests' layer was installed"; exit 1
fi
exports=$(nm -D --defined-only "$LIBDIR/libKeloScreenEncode.so.1" | awk '{print $NF}' | sort | tr '\n' ' ')
[ "$exports" = "CreateScreenBrowseDecode CreateScreenShareEncode DestroyScreenBrowseDecode DestroyScreenShareEncode " ] || {
  echo "unexpected exports: $exports"; exit 1; }

# A private display for the example hosts.
fifo="$WORK/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x720x24 -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
PIDS+=($!)
read -r number <"$fifo"
export DISPLAY=":$number"

run_example() {
  local out
  out=$("$1" 2 2>&1) || { echo "$1 failed: $out"; exit 1; }
  echo "$out" | grep -q "host-example: picture 1280x720, [1-9][0-9]* frames ([1-9][0-9]* key frames) shared and shown" || {
    echo "$1 did not share and show: $out"; exit 1; }
}

cmake -S "$SOURCE/examples/host-example" -B "$WORK/cmake" -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$WORK/cmake" >/dev/null
run_example "$WORK/cmake/host-example"

# The pkg-config line alone must make a program that runs: no -rpath of our own, no
# LD_LIBRARY_PATH, and the prefix is in no run-time linker cache.
PKG_CONFIG_PATH="$LIBDIR/pkgconfig" g++ -std=c++17 -o "$WORK/pc-host-example" \
  "$SOURCE/examples/host-example/host_example.cpp" $(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags --libs keloscreenencode x11)
run_example "$WORK/pc-host-example"

# The README's sequence on a fresh machine: /usr/local empty and unknown to ldconfig.
if unshare --mount true 2>/dev/null; then
  unshare --mount bash -euc '
    mount -t tmpfs none /usr/local
    cmake --install "$1" --prefix /usr/local >/dev/null
    g++ -std=c++17 -o "$2/fresh-host-example" "$3/examples/host-example/host_example.cpp" \
      $(pkg-config --cflags --libs keloscreenencode x11)
    "$2/fresh-host-example" 1
  ' fresh "$BUILD" "$WORK" "$SOURCE" | grep -q "shared and shown" || { echo "the /usr/local install did not run"; exit 1; }
  echo "install test: /usr/local on a fresh machine runs without ldconfig"
else
  echo "install test: no mount namespace here; the /usr/local check was skipped"
fi
echo "install test: both ways built and ran"
