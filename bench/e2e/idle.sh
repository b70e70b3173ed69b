#!/usr/bin/env bash
# What kelo-share costs while nobody watches: on a private 1920x1080 Xvfb with moving content,
# the sender's CPU time over SECONDS (default 10) with no viewer, then over as long with one
# viewer (kelo-view), from /proc. Prints both in per cent of one core.
#   bench/e2e/idle.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-10}
PORT=${KELO_IDLE_PORT:-7796}
BIN=${KELO_BIN:-build/normal/host}
[ -x "$BIN/kelo-share" ] || { echo "build first (scripts/test or scripts/demo)"; exit 1; }

PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[i]}" 2>/dev/null || true
    wait "${PIDS[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
PIDS+=($!)
read -r number <"$fifo"
rm -f "$fifo"
export DISPLAY=":$number"

"$BIN/kelo-content" --geometry 940x1040+0+0 --fps 30 &
PIDS+=($!)
"$BIN/kelo-share" --listen "127.0.0.1:$PORT" --fps 15 --stats 3600 >/dev/null 2>&1 &
SHARE=$!
PIDS+=($SHARE)
sleep 2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() {
  local before after
  before=$(cpu_ticks "$SHARE")
  sleep "$SECONDS_TO_RUN"
  after=$(cpu_ticks "$SHARE")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$SECONDS_TO_RUN" \
    'BEGIN { printf "%.1f%% of a core", 100 * t / hz / s }'
}
idle=$(measure)
"$BIN/kelo-view" --connect "127.0.0.1:$PORT" --geometry 960x700+950+40 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
watched=$(measure)
echo "kelo-share, 1920x1080 Xvfb, moving content, --fps 15, ${SECONDS_TO_RUN} s each"
echo "  no viewer:  $idle"
echo "  one viewer: $watched"
