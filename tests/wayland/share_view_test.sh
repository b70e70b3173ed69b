#!/usr/bin/env bash
# kelo-share and kelo-view on one Wayland desktop (inside scripts/wayland-session): the
# sender shares the desktop through the screen-cast portal, the viewer paints through
# Xwayland, with moving content (an X11 client) beside it.
#   share_view_test.sh KELO_SHARE KELO_VIEW KELO_CONTENT
set -u
SHARE=$1 VIEW=$2 CONTENT=$3
if [ -z "${WAYLAND_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "share_view_test: not in a Wayland session with Xwayland: skipped"
  exit 77
fi
OUT=$(mktemp -d)
PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; wait "${PIDS[i]}" 2>/dev/null; done
  rm -rf "$OUT"
}
trap cleanup EXIT
fail() { echo "share_view_test: $1"; sed 's/^/  share: /' "$OUT/share.log"; sed 's/^/  view: /' "$OUT/view.log"; exit 1; }

"$CONTENT" --geometry 900x1000+0+0 --fps 15 >/dev/null 2>&1 &
PIDS+=($!)
. "$(dirname "$0")/../common/start_sender.sh"
start_sender "$OUT/share.log" "$SHARE" --fps 15
PIDS+=($SENDER)
"$VIEW" --connect "127.0.0.1:$PORT" --geometry 960x540+950+40 --seconds 4 \
  --screenshot "$OUT/viewer.png" >"$OUT/view.log" 2>&1
grep -q "picture 1920x1080" "$OUT/view.log" || fail "the viewer got no format of the Wayland desktop"
painted=$(sed -n 's/.*: \([0-9]*\) frames shown.*/\1/p' "$OUT/view.log")
[ "${painted:-0}" -ge 10 ] || fail "the viewer showed ${painted:-no} frames"
# The viewer's own window shows the desktop, not black.
mean=$(convert "$OUT/viewer.png" -colorspace Gray -format "%[fx:mean]" info: 2>/dev/null)
awk -v m="${mean:-0}" 'BEGIN { exit !(m > 0.1) }' || fail "the viewer's window is dark (mean $mean)"
echo "share_view_test: $painted frames shown, window mean $mean"
