#!/usr/bin/env bash
# The per-frame costs of the Linux build and of the Windows build under Wine, on the same
# frames and the same core, each on a private Xvfb of the frames' size:
#   bench/frames/compare.sh [WIDTH HEIGHT COUNT]
# Needs build/normal (with benchmarks, for genframes) and build/windows (scripts/build-windows).
set -euo pipefail
cd "$(dirname "$0")/../.."
W=${1:-1920} H=${2:-1080} N=${3:-60}
LINUX=build/normal/bench/frames/frame_costs
WINDOWS=build/windows/bin/frame_costs.exe
GEN=build/normal/bench/genframes
for f in "$LINUX" "$WINDOWS" "$GEN"; do [ -x "$f" ] || { echo "compare.sh: $f missing" >&2; exit 1; }; done
TMP=$(mktemp -d)
XVFB=
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
"$GEN" "$W" "$H" "$N" "$TMP/frames" >/dev/null
Xvfb -displayfd 3 -screen 0 "${W}x${H}x24" -noreset -nolisten tcp 3>"$TMP/display" >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 100); do grep -q . "$TMP/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$TMP/display")"
echo "== Linux x86_64"
taskset -c 0 "$LINUX" "$TMP/frames" "$W" "$H" "$N"
echo "== Windows i686 under $(wine --version)"
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p10 </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1
taskset -c 0 wine "$WINDOWS" "$(winepath -w "$TMP/frames")" "$W" "$H" "$N" 2>/dev/null | tr -d '\r'
