#!/usr/bin/env bash
# Installs the build into an empty temporary prefix and builds the example host against it,
# once through the CMake package and once through pkg-config, then runs both.
set -euo pipefail
BUILD=$1
SOURCE=$2
PREFIX=$(mktemp -d)
WORK=$(mktemp -d)
trap 'rm -rf "$PREFIX" "$WORK"' EXIT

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

cmake -S "$SOURCE/examples/host-example" -B "$WORK/cmake" -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$WORK/cmake" >/dev/null
"$WORK/cmake/host-example"

export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
g++ -std=c++17 -o "$WORK/pc-host-example" "$SOURCE/examples/host-example/host_example.cpp" \
  $(pkg-config --cflags --libs keloscreenencode) -Wl,-rpath,"$LIBDIR"
"$WORK/pc-host-example"
echo "install test: both ways built and ran"
