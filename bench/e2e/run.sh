#!/usr/bin/env bash
# End-to-end benchmark: kelo-share at --fps FPS (default 15) and kelo-view on a 1920x1080 Xvfb
# with moving content, for SECONDS (default 20), once over a plain link and once over TLS.
# Prints sustained frames per second, capture-to-paint latency (median, 95th percentile; from
# the content's visible time stamp read back in the viewer's window), CPU time per frame of
# each process, kbit/s and the size of the viewer's recording.
#   bench/e2e/run.sh [SECONDS] [FPS] [desktop|content]
# desktop (the default) shares the whole screen, the viewer's own window included; content
# shares only the moving content's window.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-20}
FPS=${2:-15}
SHARE=${3:-desktop}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# Once plain and once with the demo's TLS link: the figures should not differ.
for mode in plain tls; do
  plain=0
  [ "$mode" = plain ] && plain=1
  env -u DISPLAY KELO_DEMO_PLAIN=$plain KELO_DEMO_PORT=${KELO_DEMO_PORT:-7795} KELO_DEMO_FPS="$FPS" \
    KELO_DEMO_SHARE="$SHARE" scripts/demo "$OUT" "$SECONDS_TO_RUN" >/dev/null
  share=$(grep -h "kelo-share: .*frames/s.*viewers [1-9]" "$OUT/share.log" | tail -n 1)
  view=$(grep -h "frames shown" "$OUT/view.log")
  echo "end-to-end, 1920x1080 Xvfb, --fps $FPS, ${SECONDS_TO_RUN} s, sharing the $SHARE, $mode"
  echo "  sender: ${share#kelo-share: }"
  echo "  viewer: ${view#kelo-view: }"
  echo "  recording: $(stat -c %s "$OUT/recording.mp4") bytes"
done
