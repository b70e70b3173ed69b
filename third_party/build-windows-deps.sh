#!/usr/bin/env bash
# Cross-builds the dependencies of the Windows target (i686-w64-mingw32) from the tarballs
# and patches in this folder into one prefix, as static libraries with headers and
# pkg-config files:
#   log4cpp 1.1.4, OpenH264 2.3.1 (with our files of its encoder, libs/KeloCodec/openh264),
#   libyuv b2528b0 (SSE2 and up), FFmpeg 5.1.9 (H.264 decoder only), and GoogleTest from the
#   build machine's /usr/src/googletest for the tests.
#
#   third_party/build-windows-deps.sh PREFIX [SCRATCH]
#
# Every tarball is checked against sources/SHA256SUMS first; the patches of a library are
# applied in the order of its series file (or by name without one). JOBS sets the parallel
# jobs (default: the cores, at most 8). Prints the time of each step.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
PREFIX="$(realpath -m "$1")"
SCRATCH="$(realpath -m "${2:-$PREFIX.build}")"
JOBS="${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
HOST=i686-w64-mingw32
SRC="$HERE/sources"
PATCHES="$HERE/patches"
TOOLCHAIN="$HERE/../cmake/i686-w64-mingw32.cmake"
GTEST_SRC=/usr/src/googletest

for t in $HOST-gcc-posix $HOST-g++-posix $HOST-ar nasm cmake make patch xz; do
  command -v "$t" >/dev/null || { echo "build-windows-deps: $t missing (scripts/setup --windows)" >&2; exit 1; }
done
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib

(cd "$SRC" && sha256sum --quiet -c SHA256SUMS)
rm -rf "$SCRATCH"
mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$SCRATCH/logs"

# apply_series DIR TREE: DIR/series (or every *.patch by name) in order, with patch -p1.
apply_series() {
  local dir=$1 tree=$2 list
  [ -d "$dir" ] || return 0
  if [ -f "$dir/series" ]; then list=$(grep -v -e '^#' -e '^[[:space:]]*$' "$dir/series"); else list=$(cd "$dir" && ls *.patch); fi
  for p in $list; do patch -d "$tree" -p1 -s --forward < "$dir/$p"; done
}
unpack() {  # unpack TARBALL NAME: a fresh tree $SCRATCH/NAME
  mkdir -p "$SCRATCH/$2.tmp"
  tar -xf "$SRC/$1" -C "$SCRATCH/$2.tmp"
  mv "$SCRATCH/$2.tmp"/* "$SCRATCH/$2"
  rmdir "$SCRATCH/$2.tmp"
}
elapsed() { local ms=$(( ($(date +%s%N) - $2) / 1000000 )); printf '  %-9s %4d.%01d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100)); }
step() {  # step NAME FUNCTION: runs it into its log, prints its wall time
  local t0
  t0=$(date +%s%N)
  if ! "$2" > "$SCRATCH/logs/$1.log" 2>&1; then
    echo "build-windows-deps: $1 failed, see $SCRATCH/logs/$1.log" >&2
    tail -20 "$SCRATCH/logs/$1.log" >&2
    exit 1
  fi
  elapsed "$1" "$t0"
}
CMAKE_COMMON=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$PREFIX" -Wno-dev)
write_pc() {  # write_pc NAME VERSION LIBS DESCRIPTION
  cat > "$PREFIX/lib/pkgconfig/$1.pc" <<PC
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $1
Description: $4
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir}
PC
}

build_log4cpp() {
  unpack log4cpp_1.1.4.orig.tar.gz log4cpp
  apply_series "$PATCHES/log4cpp" "$SCRATCH/log4cpp"
  cmake -S "$SCRATCH/log4cpp" -B "$SCRATCH/log4cpp-build" "${CMAKE_COMMON[@]}"
  cmake --build "$SCRATCH/log4cpp-build" -j "$JOBS"
  cmake --install "$SCRATCH/log4cpp-build"
  # Its own CMake build installs no .pc; the library needs Winsock (its remote appenders).
  write_pc log4cpp 1.1.4 "-llog4cpp -lws2_32" "C++ logging library (static)"
}

build_openh264() {
  unpack openh264_2.3.1+dfsg.orig.tar.xz openh264
  apply_series "$PATCHES/openh264" "$SCRATCH/openh264"
  sh "$HERE/add-openh264-files.sh" "$SCRATCH/openh264"
  local args=(OS=mingw_nt ARCH=i386 CC="$CC" CXX="$CXX" AR="$AR" PREFIX="$PREFIX"
              LIBDIR_NAME=lib HAVE_GTEST=No)
  make -C "$SCRATCH/openh264" -j "$JOBS" "${args[@]}" libraries
  make -C "$SCRATCH/openh264" "${args[@]}" install-static
}

build_libyuv() {
  unpack libyuv_0.0~git20230123.b2528b0.orig.tar.gz libyuv
  apply_series "$PATCHES/libyuv" "$SCRATCH/libyuv"
  # -msse2: without __SSE__ row.h defines LIBYUV_DISABLE_X86 for 32-bit GCC and every SIMD
  # row function is left out.
  cmake -S "$SCRATCH/libyuv" -B "$SCRATCH/libyuv-build" "${CMAKE_COMMON[@]}" \
    -DCMAKE_C_FLAGS=-msse2 -DCMAKE_CXX_FLAGS=-msse2 -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON
  # Only the static library: the install rule names the tool "yuvconvert" without ".exe".
  cmake --build "$SCRATCH/libyuv-build" --target yuv -j "$JOBS"
  install -m 644 "$SCRATCH/libyuv-build/libyuv.a" "$PREFIX/lib/"
  cp -r "$SCRATCH/libyuv/include/." "$PREFIX/include/"
  write_pc libyuv 0.0.1857 "-lyuv" "YUV conversion and scaling (static, SSE2 and up)"
}

build_ffmpeg() {
  # The H.264-decoder subset of FFmpeg 5.1.9 (trim-ffmpeg.sh).
  unpack ffmpeg-5.1.9-h264dec.tar.xz ffmpeg
  apply_series "$PATCHES/ffmpeg" "$SCRATCH/ffmpeg"
  mkdir -p "$SCRATCH/ffmpeg-build"
  (cd "$SCRATCH/ffmpeg-build" && "$SCRATCH/ffmpeg/configure" --prefix="$PREFIX" \
    --arch=x86 --target-os=mingw32 --cross-prefix=$HOST- --enable-cross-compile \
    --cc="$CC" --cxx="$CXX" --pkg-config=false \
    --disable-everything --enable-decoder=h264 --enable-parser=h264 \
    --disable-programs --disable-doc --disable-avformat --disable-avfilter --disable-avdevice \
    --disable-swscale --disable-swresample --disable-postproc --disable-network \
    --disable-autodetect --enable-w32threads --enable-static --disable-shared)
  make -C "$SCRATCH/ffmpeg-build" -j "$JOBS"
  make -C "$SCRATCH/ffmpeg-build" install-libs install-headers
}

build_googletest() {
  cmake -S "$GTEST_SRC" -B "$SCRATCH/googletest-build" "${CMAKE_COMMON[@]}" \
    -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
  cmake --build "$SCRATCH/googletest-build" -j "$JOBS"
  cmake --install "$SCRATCH/googletest-build"
}

T0=$(date +%s%N)
step log4cpp build_log4cpp
step openh264 build_openh264
step libyuv build_libyuv
step ffmpeg build_ffmpeg
step googletest build_googletest
# The prefix can move (a cache restored elsewhere): every .pc file names it relative to itself.
sed -i "s|$PREFIX|\${pcfiledir}/../..|g" "$PREFIX"/lib/pkgconfig/*.pc
elapsed total "$T0"
rm -rf "$SCRATCH"
