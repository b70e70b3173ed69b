#!/usr/bin/env bash
# One case of what Janus and the nginx site let a peer do, with the project's configuration
# on ports of the case's own; no browser (tests/web/janus_probe.mjs is the client).
#   web_server_test.sh CASE
#   WeakPinsAreRefused: scripts/janus-config refuses pins and admin secrets weaker than a
#     generated one, and takes strong ones
#   OnlyThePageOriginMayUseTheApi: Janus answers (and names in Access-Control-Allow-Origin)
#     only the origin it was configured for, on HTTP and WebSocket, and nobody without one
#   TheMountpointIsNotListed: a list request does not show the mountpoint, which exists
#   NginxLimitsPinTries: wrong pins through nginx are answered 429 beyond the site's rate,
#     while long polls go on
#   NginxSendsSecurityHeaders: the page, the API and error answers carry the policy
#     headers, and the server's name carries no version
#   ReachablePortsAreNoted: scripts/janus-config says what an API or an RTP input on an
#     address other than loopback lets others do, and says nothing for loopback
set -u
CASE=$1
OUT=$(mktemp -d)
chmod 755 "$OUT"  # nginx's workers read the site in it as another user
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../scripts/web/session.sh"
trap 'web_stop_all; [ -n "${KELO_KEEP_TEST_OUTPUT:-}" ] || rm -rf "$OUT"' EXIT

fail() {
  echo "web_server_test $CASE: $1"
  for f in janus.log nginx/nginx-error.log; do
    [ -f "$OUT/$f" ] && tail -n 20 "$OUT/$f" | sed "s|^|  $f: |"
  done
  exit 1
}
probe() { node "$HERE/janus_probe.mjs" "$@"; }
# A field of a JSON object (a dotted path) printed by the probe.
field() {
  node -e 'let v = JSON.parse(process.argv[1]);
    for (const k of process.argv[2].split(".")) v = v == null ? v : v[k];
    console.log(typeof v === "object" ? JSON.stringify(v) : String(v));' "$1" "$2"
}

case $CASE in
  WeakPinsAreRefused)
    # A pin (or secret) file and whether janus-config must take it.
    while read -r expected value; do
      printf '%s\n' "$value" >"$OUT/value"
      for option in --pin-file --secret-file; do
        rm -rf "$OUT/janus"
        "$WEB_ROOT/scripts/janus-config" "$OUT/janus" "$option" "$OUT/value" >"$OUT/out" 2>&1
        status=$?
        if [ "$expected" = refused ]; then
          [ "$status" = 2 ] || fail "$option with '$value' was taken"
          grep -q "too weak" "$OUT/out" || fail "$option with '$value': $(cat "$OUT/out")"
          [ ! -e "$OUT/janus/janus.plugin.streaming.jcfg" ] ||
            fail "$option with '$value' left a configuration"
        else
          [ "$status" = 0 ] || fail "$option with '$value' was refused: $(cat "$OUT/out")"
        fi
      done
    done <<'EOF'
refused 1234
refused 123456789012345
refused abcdefghijklmnop
refused aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
refused abcdefghijklmnopqrstuvwxyzabcdef
refused 0123456789012345678901234567890123456789
refused Password1Password1Password1Password1
refused Kx7-Kx7-Kx7-Kx7-Kx7-Kx7-Kx7-Kx7-
taken   u4Rk2Qp9Wz-x7LmN3vB_8sTq
taken   q8ZfT0yHcN2wLpR5vKdX4mGj
taken   Tq9.mR2~vK7-xW4_nB8pZc3Ls
EOF
    # Generated ones are taken, and are as long as the rule wants.
    rm -rf "$OUT/janus"
    "$WEB_ROOT/scripts/janus-config" "$OUT/janus" >/dev/null || fail "a generated pin was refused"
    [ "$(wc -c <"$OUT/janus/pin")" -ge 25 ] || fail "the generated pin is short: $(cat "$OUT/janus/pin")"
    echo "web_server_test $CASE: weak values refused, strong and generated ones taken"
    ;;
  OnlyThePageOriginMayUseTheApi)
    web_start_janus_on_own_ports || fail "Janus did not start"  # for pages from disk
    wait_for_port "$WS_PORT" "$OUT/janus.log" || fail "Janus's WebSocket did not start"
    site=http://viewer.test:8080
    api=http://127.0.0.1:$HTTP_PORT/janus
    ws=http://127.0.0.1:$WS_PORT/
    # Origin, whether Janus answers it (HTTP status), with which Access-Control-Allow-Origin.
    check() {
      local origin=$1 post=$2 allow=$3 answer
      answer=$(probe api "$api" "$origin") || fail "no answer for origin $origin"
      [ "$(field "$answer" post.status)" = "$post" ] || fail "origin $origin: $answer"
      [ "$(field "$answer" post.allowOrigin)" = "$allow" ] || fail "origin $origin: $answer"
      [ "$(field "$answer" preflight.allowOrigin)" = "$allow" ] || fail "origin $origin: $answer"
    }
    check null 200 null
    check http://evil.test 403 null
    check - 403 null
    [ "$(field "$(probe ws "$ws" null)" status)" = 101 ] || fail "the WebSocket refused pages from disk"
    [ "$(field "$(probe ws "$ws" http://evil.test)" status)" != 101 ] ||
      fail "the WebSocket let another site in"
    # Configured for a web site: its origin only.
    web_stop_janus
    "$WEB_ROOT/scripts/janus-config" "$OUT/janus" --http "127.0.0.1:$HTTP_PORT" \
      --ws "127.0.0.1:$WS_PORT" --rtp "127.0.0.1:$RTP_PORT" --origin "$site" >/dev/null ||
      fail "janus-config refused --origin $site"
    janus -F "$OUT/janus" -C "$OUT/janus/janus.jcfg" >>"$OUT/janus.log" 2>&1 &
    JANUS=$!
    WEB_PIDS+=($JANUS)
    wait_for_port "$HTTP_PORT" "$OUT/janus.log" || fail "Janus did not start again"
    wait_for_port "$WS_PORT" "$OUT/janus.log" || fail "Janus's WebSocket did not start"
    check "$site" 200 "$site"
    check null 403 "$site"
    check http://evil.test 403 "$site"
    [ "$(field "$(probe ws "$ws" "$site")" status)" = 101 ] || fail "the WebSocket refused the site"
    [ "$(field "$(probe ws "$ws" null)" status)" != 101 ] || fail "the WebSocket let a page from disk in"
    for bad in "http://viewer.test:8080/" "viewer.test" "http://a b" "*"; do
      "$WEB_ROOT/scripts/janus-config" "$OUT/other" --origin "$bad" >/dev/null 2>&1 &&
        fail "janus-config took --origin '$bad'"
    done
    echo "web_server_test $CASE: only $site (or null when so configured) is answered"
    ;;
  TheMountpointIsNotListed)
    web_start_janus_on_own_ports || fail "Janus did not start"
    answer=$(probe list "http://127.0.0.1:$HTTP_PORT/janus" null) || fail "no answer"
    [ "$(field "$answer" info)" = true ] || fail "there is no mountpoint 1: $answer"
    [ "$(field "$answer" listed)" = "[]" ] || fail "the mountpoint is listed: $answer"
    echo "web_server_test $CASE: $answer"
    ;;
  NginxLimitsPinTries)
    WEB_NGINX=1
    web_start_janus_on_own_ports || fail "Janus did not start"
    web_site || fail "no web site"
    web_start_nginx || fail "nginx did not start"
    tries=400
    answer=$(probe guess "$SERVER" "http://127.0.0.1:$NGINX_PORT" "$tries") || fail "no answer"
    ok=$(field "$answer" statuses.200)
    limited=$(field "$answer" statuses.429)
    seconds=$(field "$answer" seconds)
    [ "$ok" = undefined ] && ok=0
    [ "$limited" = undefined ] && limited=0
    [ $((ok + limited)) = "$tries" ] || fail "answers other than 200 and 429: $answer"
    # What the site lets through from one address: the first request, a burst of 120 and 10
    # a second since, less the session's two set-up requests; 2 more for the rounding of
    # nginx's millisecond clock.
    allowed=$(awk -v s="$seconds" 'BEGIN { printf "%d", 1 + 120 + 10 * s - 2 + 2 }')
    [ "$ok" -le "$allowed" ] || fail "$ok tries of $tries in $seconds s reached Janus: $answer"
    [ "$limited" -gt 0 ] || fail "no try was refused: $answer"
    [ "$(field "$answer" pollStatus)" = 200 ] || fail "the long poll was refused too: $answer"
    echo "web_server_test $CASE: $ok of $tries wrong pins in $seconds s reached Janus, $limited refused"
    ;;
  NginxSendsSecurityHeaders)
    WEB_NGINX=1
    web_start_janus_on_own_ports || fail "Janus did not start"
    web_site || fail "no web site"
    web_start_nginx || fail "nginx did not start"
    base=http://127.0.0.1:$NGINX_PORT
    for request in "$base/viewer.html GET" "$base/janus POST" "$base/no-such-file GET" "$base/ GET"; do
      read -r url method <<<"$request"
      answer=$(probe headers "$url" "$method") || fail "no answer from $url"
      h() { field "$answer" "headers.$1"; }
      csp=$(h content-security-policy)
      for directive in "default-src 'none'" "script-src 'self'" "connect-src 'self'" \
          "frame-ancestors 'none'" "base-uri 'none'"; do
        [[ $csp == *"$directive"* ]] || fail "$method $url: no $directive in the policy: $csp"
      done
      [ "$(h x-content-type-options)" = nosniff ] || fail "$method $url: $answer"
      [ "$(h referrer-policy)" = same-origin ] || fail "$method $url: $answer"
      [ "$(h x-frame-options)" = DENY ] || fail "$method $url: $answer"
      [ "$(h server)" = nginx ] || fail "$method $url: the server says $(h server)"
    done
    echo "web_server_test $CASE: the policy headers on the page, the API and errors"
    ;;
  ReachablePortsAreNoted)
    # The notes janus-config must print for the options (API, RTP input), or none.
    while read -r notes options; do
      rm -rf "$OUT/janus"
      # shellcheck disable=SC2086
      "$WEB_ROOT/scripts/janus-config" "$OUT/janus" $options >/dev/null 2>"$OUT/notes" ||
        fail "janus-config $options: $(cat "$OUT/notes")"
      api=$(grep -c "note: the API on .* takes pin tries" "$OUT/notes")
      rtp=$(grep -c "note: whoever can send to .* can fill Janus's log" "$OUT/notes")
      [ "$api,$rtp" = "$notes" ] || fail "janus-config $options noted $api,$rtp: $(cat "$OUT/notes")"
    done <<'EOF'
0,0 --http 127.0.0.1:8088 --ws 127.0.0.1:8188 --rtp 127.0.0.1:5004
0,0 --http [::1]:8088 --rtp localhost:5004
1,0 --http 0.0.0.0:8088
1,0 --ws 192.0.2.7:8188
1,1 --http 0.0.0.0:8088 --ws 0.0.0.0:8188 --rtp 10.0.0.5:5004
0,1 --rtp 10.0.0.5:5004
EOF
    echo "web_server_test $CASE: reachable ports noted, loopback ones not"
    ;;
  *) fail "no such case" ;;
esac
