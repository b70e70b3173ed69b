#!/usr/bin/env bash
# The demo programs across systems, on the display and the wineserver of the Windows pass
# (scripts/test-windows), over TCP loopback with the plain link:
#   1. kelo-share.exe under Wine shares the Windows desktop, which a window in four colours
#      covers (cross_painter.exe); the Linux kelo-view, on an X server of its own, shows it:
#      its screenshot has each colour in its quadrant.
#   2. The Linux kelo-share shares an X server of its own (a root window in a checker of two
#      colours, kelo-content moving in the middle); kelo-view.exe under Wine shows it: its
#      window on this display has the checker's colours where they belong, and it counts the
#      frames it showed.
# Pixels are read by ImageMagick, never by the programs' own code.
#
#   cross_share_view_test.sh SHARE_EXE VIEW_EXE PAINTER_EXE LINUX_HOST_DIR
# Exit 77 (skipped) when LINUX_HOST_DIR holds no Linux build of the programs.
set -u
SHARE_EXE=$1 VIEW_EXE=$2 PAINTER_EXE=$3 LINUX=$4
for program in kelo-share kelo-view kelo-content; do
  if [ ! -x "$LINUX/$program" ]; then
    echo "cross_share_view_test: skipped: no Linux build of the demo programs in $LINUX" \
      "(scripts/test builds build/normal before the Windows pass; -DKSE_LINUX_HOST_DIR names another)"
    exit 77
  fi
done
if [ -z "${DISPLAY:-}" ]; then
  echo "cross_share_view_test: no display (run by scripts/test-windows)"
  exit 1
fi
OUT=$(mktemp -d /tmp/kse-cross-XXXXXX)
# Ends what this script started and still runs.
cleanup() {
  local running
  running=$(jobs -p)
  [ -z "$running" ] || { kill $running 2>/dev/null; wait $running 2>/dev/null; }
  rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
  echo "cross_share_view_test: $1"
  for log in "$OUT"/*.log; do sed "s|^|  $(basename "$log" .log): |" "$log"; done
  exit 1
}
# wait_for FILE TEXT SECONDS
wait_for() {
  for _ in $(seq $(($3 * 20))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
# "R,G,B" of the pixel X,Y of a picture file.
pixel() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- 2>/dev/null |
    sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}
# near "R,G,B" "R,G,B": every channel within 40.
near() {
  awk -v got="$1" -v want="$2" 'BEGIN {
    n = split(got, g, ","); split(want, w, ",")
    if (n != 3) exit 1
    for (i = 1; i <= 3; ++i) if (g[i] - w[i] > 40 || w[i] - g[i] > 40) exit 1
  }'
}
# check_pixel WHAT FILE X Y R,G,B: the pixel has the colour.
check_pixel() {
  local got
  got=$(pixel "$2" "$3" "$4")
  near "$got" "$5" || fail "$1: pixel $3,$4 is ${got:-unreadable}, not $5"
}
frames_shown() { sed -n 's/.*: \([0-9]*\) frames shown of.*/\1/p' "$1"; }
. "$(dirname "$0")/../common/start_sender.sh"
# stop_sender LOG: SIGINT (Wine gives a Windows program Ctrl+C), then a clean end.
stop_sender() {
  kill -INT "$SENDER"
  wait "$SENDER"
  local code=$?
  [ "$code" = 0 ] && grep -q "stopped after" "$1" || fail "the sender did not end cleanly ($code)"
}

# The Linux side's own X server.
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp 3>"$OUT/xvfb" >/dev/null 2>&1 &
for _ in $(seq 100); do grep -q . "$OUT/xvfb" && break; sleep 0.05; done
LINUX_DISPLAY=":$(head -1 "$OUT/xvfb")"
[ "$LINUX_DISPLAY" != ":" ] || fail "Xvfb did not start"

# 1. A Windows sender, a Linux viewer.
wine "$PAINTER_EXE" 30 >"$OUT/painter.log" 2>&1 &
PAINTER=$!
wait_for "$OUT/painter.log" "painted" 20 || fail "the painter did not paint"
read -r W H < <(sed -n 's/^painted \([0-9]*\)x\([0-9]*\).*/\1 \2/p' "$OUT/painter.log")
start_sender "$OUT/windows-share.log" wine "$SHARE_EXE" --fps 10
DISPLAY=$LINUX_DISPLAY "$LINUX/kelo-view" --connect "127.0.0.1:$PORT" --seconds 5 \
  --geometry "$((W / 2))x$((H / 2))+0+0" --screenshot "$OUT/linux-view.png" >"$OUT/linux-view.log" 2>&1 ||
  fail "the Linux viewer ended with $?"
grep -q "picture ${W}x${H}" "$OUT/linux-view.log" || fail "the Linux viewer got no format of the Windows desktop"
shown=$(frames_shown "$OUT/linux-view.log")
[ "${shown:-0}" -ge 3 ] || fail "the Linux viewer showed ${shown:-no} frames"
# The window is half the desktop's size: the quadrants' middles are at an eighth of it.
check_pixel "Linux viewer" "$OUT/linux-view.png" $((W / 8)) $((H / 8)) 220,40,40
check_pixel "Linux viewer" "$OUT/linux-view.png" $((3 * W / 8)) $((H / 8)) 40,200,60
check_pixel "Linux viewer" "$OUT/linux-view.png" $((W / 8)) $((3 * H / 8)) 40,60,220
check_pixel "Linux viewer" "$OUT/linux-view.png" $((3 * W / 8)) $((3 * H / 8)) 230,210,40
stop_sender "$OUT/windows-share.log"
kill -INT "$PAINTER"
wait "$PAINTER" 2>/dev/null
echo "cross_share_view_test: Windows sender, Linux viewer: $shown frames shown"

# 2. A Linux sender, a Windows viewer.
convert -size 512x384 xc:black xc:white +append \( -size 512x384 xc:white xc:black +append \) \
  -append "$OUT/checker.xbm"
DISPLAY=$LINUX_DISPLAY xsetroot -bitmap "$OUT/checker.xbm" -fg '#dc2828' -bg '#283cdc'
DISPLAY=$LINUX_DISPLAY "$LINUX/kelo-content" --geometry 600x200+212+284 --fps 15 >"$OUT/content.log" 2>&1 &
start_sender "$OUT/linux-share.log" env DISPLAY="$LINUX_DISPLAY" "$LINUX/kelo-share" --fps 10
wine "$VIEW_EXE" --connect "127.0.0.1:$PORT" --seconds 30 --geometry 640x480+0+0 \
  >"$OUT/windows-view.log" 2>&1 &
VIEWER=$!
wait_for "$OUT/windows-view.log" "picture 1024x768" 20 || fail "the Windows viewer got no format"
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^kelo-view$' | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window of the Windows viewer on $DISPLAY"
eval "$(xdotool getwindowgeometry --shell "$window")"
# Screenshots until the window shows the checker's middle (its first pictures may still be
# on their way), for at most about 10 s; the checks below read the last one.
for _ in $(seq 20); do
  import -window root -crop "640x480+$X+$Y" "$OUT/windows-view.png"
  near "$(pixel "$OUT/windows-view.png" 160 120)" 220,40,40 &&
    near "$(pixel "$OUT/windows-view.png" 480 360)" 220,40,40 && break
  sleep 0.5
done
# q, typed with the pointer over the window, stops it as asked.
xdotool mousemove --window "$window" 320 240 key q
for _ in $(seq 100); do kill -0 "$VIEWER" 2>/dev/null || break; sleep 0.05; done
kill -0 "$VIEWER" 2>/dev/null && fail "q did not stop the Windows viewer"
wait "$VIEWER"
code=$?
[ "$code" = 0 ] || fail "the Windows viewer ended with $code"
shown=$(frames_shown "$OUT/windows-view.log")
[ "${shown:-0}" -ge 3 ] || fail "the Windows viewer showed ${shown:-no} frames"
check_pixel "Windows viewer" "$OUT/windows-view.png" 160 120 220,40,40
check_pixel "Windows viewer" "$OUT/windows-view.png" 480 120 40,60,220
check_pixel "Windows viewer" "$OUT/windows-view.png" 160 360 40,60,220
check_pixel "Windows viewer" "$OUT/windows-view.png" 480 360 220,40,40
stop_sender "$OUT/linux-share.log"
echo "cross_share_view_test: Linux sender, Windows viewer: $shown frames shown"
