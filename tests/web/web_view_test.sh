#!/usr/bin/env bash
# One case of the web viewing, on a private Xvfb: kelo-share publishes to Janus, a headless
# Chromium watches through the web viewer.
#   web_view_test.sh CASE PROGRAM_FOLDER
#   PictureMatchesTheScreen: the page, opened from disk, shows the still screen upright
#     (PSNR-Y against the screen) within two seconds of its start (about 0.4 s on an idle
#     machine; the bound leaves room for a small busy one); it joined after the first key
#     frame, so it shows anything only because its key-frame request reached the sender
#   ThroughNginx: the page and the API served by nginx from one origin play moving content,
#     and the page reads kelo-content's time stamps off the pictures
#   WrongPinSeesNothing: the page with a wrong pin is refused and decodes nothing
#   JanusRestarts: Janus stopped and started again while the page watches: the sender keeps
#     running and the page plays again
#   AForeignServerInALinkIsRefused: a link that names a server the site does not list, with
#     the right pin, is refused on the page, and that server gets no connection at all
set -u
CASE=$1
BIN=$2
OUT=$(mktemp -d)
chmod 755 "$OUT"  # nginx's workers read the site in it as another user
. "$(dirname "$0")/../../scripts/web/session.sh"
trap 'web_stop_all; [ -n "${KELO_KEEP_TEST_OUTPUT:-}" ] || rm -rf "$OUT"' EXIT

fail() {
  echo "web_view_test $CASE: $1"
  for f in share.log viewers.log janus.log viewers.json; do
    [ -f "$OUT/$f" ] && tail -n 30 "$OUT/$f" | sed "s|^|  $f: |"
  done
  exit 1
}
# A figure of the first viewer in viewers.json.
figure() {
  node -e 'const v = require(process.argv[1]).viewers[0]; console.log(v[process.argv[2]]);' \
    "$OUT/viewers.json" "$1"
}
# web_watch, failing the case when the browsers did not run at all.
watch() {
  rm -f "$OUT/viewers.json"
  web_watch "$@"
  local status=$?
  [ -f "$OUT/viewers.json" ] || fail "the browsers did not run (exit $status)"
  return $status
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

web_private_display 1920x1080
[ "$CASE" != ThroughNginx ] || WEB_NGINX=1
web_start_janus_on_own_ports || fail "Janus did not start"
web_site || fail "no web site"
PIN=$(cat "$OUT/janus/pin")

case $CASE in
  PictureMatchesTheScreen)
    web_start_content --geometry 1920x1080+0+0 --still
    web_start_share || fail "the sender did not start"
    sleep 1  # the first key frame goes out before anyone watches
    watch "$PIN" --seconds 2 --picture "$OUT/picture.png" || fail "the page did not play"
    import -window root "$OUT/screen.png" || fail "no screenshot of the screen"
    convert "$OUT/screen.png" -colorspace Gray "$OUT/screen-y.png" &&
      convert "$OUT/picture.png" -colorspace Gray "$OUT/picture-y.png" || fail "no luma pictures"
    psnr=$(compare -metric PSNR "$OUT/screen-y.png" "$OUT/picture-y.png" null: 2>&1)
    [[ $psnr =~ ^[0-9.]+$ ]] || fail "no PSNR: $psnr"
    at_least "$psnr" 30 || fail "the picture is not the screen: PSNR-Y $psnr dB"
    first=$(figure firstPictureMs)
    [ "$first" != null ] && [ "$first" -le 2000 ] || fail "first picture after $first ms"
    echo "web_view_test $CASE: PSNR-Y $psnr dB, first picture after $first ms"
    ;;
  ThroughNginx)
    web_start_nginx || fail "nginx did not start"
    web_start_content --geometry 940x1040+0+0 --fps 30
    web_start_share || fail "the sender did not start"
    watch "$PIN" --seconds 3 || fail "the page did not play"
    fps=$(figure framesPerSecond)
    at_least "$fps" 5 || fail "only $fps frames/s"
    [ "$(figure latencySamples)" -gt 0 ] || fail "no time stamp could be read off the pictures"
    echo "web_view_test $CASE: $fps frames/s, latency median $(figure latencyMedianMs) ms"
    ;;
  WrongPinSeesNothing)
    web_start_content --geometry 940x1040+0+0 --fps 30
    web_start_share || fail "the sender did not start"
    watch not-the-pin --seconds 1 && fail "a wrong pin was let watch"
    [ "$(figure state)" = failed ] || fail "the page did not fail: $(figure state)"
    figure error | grep -qi "pin" || fail "the page's error does not name the pin: $(figure error)"
    [ "$(figure framesDecoded)" = 0 ] || fail "pictures were decoded with a wrong pin"
    echo "web_view_test $CASE: refused ($(figure error))"
    ;;
  JanusRestarts)
    web_start_content --geometry 940x1040+0+0 --fps 30
    web_start_share || fail "the sender did not start"
    watch "$PIN" --warmup 1 --seconds 14 &
    watcher=$!
    sleep 4
    web_stop_janus
    sleep 2
    web_start_janus || fail "Janus did not start again"
    wait "$watcher" || fail "the page did not play at the end"
    kill -0 "$SHARE" 2>/dev/null || fail "the sender stopped with Janus"
    [ "$(figure joins)" -ge 2 ] || fail "the page joined $(figure joins) times"
    fps=$(figure recentFramesPerSecond)
    at_least "$fps" 5 || fail "only $fps frames/s after the restart"
    echo "web_view_test $CASE: joined $(figure joins) times, $fps frames/s at the end"
    ;;
  AForeignServerInALinkIsRefused)
    # A server of the link's choosing: it counts the connections it gets.
    foreign=$((NGINX_PORT + 1))
    node -e 'const fs = require("fs");
      let n = 0;
      require("net").createServer((c) => { fs.writeFileSync(process.argv[1], String(++n)); c.destroy(); })
        .listen(Number(process.argv[2]), "127.0.0.1", () => console.log("listening"));' \
      "$OUT/foreign-connections" "$foreign" >"$OUT/foreign.log" 2>&1 &
    WEB_PIDS+=($!)
    for _ in $(seq 100); do
      grep -q listening "$OUT/foreign.log" && break
      sleep 0.1
    done
    grep -q listening "$OUT/foreign.log" || fail "the foreign server did not listen: $(cat "$OUT/foreign.log")"
    SERVER=http://127.0.0.1:$foreign/janus
    watch "$PIN" --seconds 1 && fail "the page played from a server of the link's choosing"
    [ "$(figure state)" = failed ] || fail "the page did not refuse: $(figure state)"
    figure error | grep -q "not one of this site's" || fail "the page's error: $(figure error)"
    [ ! -e "$OUT/foreign-connections" ] ||
      fail "the foreign server got $(cat "$OUT/foreign-connections") connections"
    # The count works: one connection of our own is counted.
    (exec 3<>"/dev/tcp/127.0.0.1/$foreign") 2>/dev/null
    for _ in $(seq 50); do
      [ -e "$OUT/foreign-connections" ] && break
      sleep 0.1
    done
    [ "$(cat "$OUT/foreign-connections" 2>/dev/null)" = 1 ] || fail "the foreign server counts nothing"
    echo "web_view_test $CASE: refused ($(figure error))"
    ;;
  *) fail "no such case" ;;
esac
