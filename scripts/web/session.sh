# The pieces of a web viewing run, for scripts/demo-web and the tests (tests/web): a private
# Xvfb, Janus with the project's configuration, nginx, kelo-content, kelo-share publishing,
# and headless browsers. Sourced, not run. The caller sets OUT (a folder for configuration
# and logs) and BIN (the folder of kelo-share and kelo-content), calls web_ports first (or
# web_start_janus_on_own_ports) and web_stop_all on its way out. WEB_NGINX=1 before Janus
# starts: the pages will come from nginx (web_start_nginx), and Janus answers their origin
# instead of that of pages opened from disk.

WEB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WEB_PIDS=()

# The local ports of a run from its first one: Janus HTTP and WebSocket, nginx, RTP and
# RTCP (RTP on an even port).
web_ports() {
  local base=$(($1 - $1 % 2))
  HTTP_PORT=$base
  WS_PORT=$((base + 1))
  NGINX_PORT=$((base + 2))
  RTP_PORT=$((base + 4))
}

# A first port for a run of its own, from the process id: above the browsers' media ports
# (20000-20999) and below the ports the system hands out to outgoing connections, which may
# hold any port of their range at any moment.
web_own_first_port() {
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  local slots=$(((low - 21000) / 8))
  [ "$slots" -ge 1 ] || slots=1
  echo $((21000 + ($$ % slots) * 8))
}

# Stops what was started, last first, each waited for (the X server after its clients).
web_stop_all() {
  local i
  for ((i = ${#WEB_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${WEB_PIDS[i]}" 2>/dev/null || true
    wait "${WEB_PIDS[i]}" 2>/dev/null || true
  done
  WEB_PIDS=()
}

# An Xvfb of its own (a free display number): DISPLAY names it.
web_private_display() {
  local fifo number
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${1:-1920x1080}x24" -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  WEB_PIDS+=($!)
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  unset WAYLAND_DISPLAY
}

# Waits until a local TCP port accepts connections; fails after about 10 s, or as soon as
# the log shows the line given third (the program's word that it will not listen).
wait_for_port() {
  local port=$1 log=$2 refusal=${3:-}
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    [ -n "$refusal" ] && grep -qF "$refusal" "$log" 2>/dev/null && break
    sleep 0.1
  done
  echo "nothing listens on port $port (see $log)" >&2
  return 1
}

# The origin of the run's viewer pages: nginx's, or that of pages opened from disk.
web_page_origin() {
  if [ "${WEB_NGINX:-0}" = 1 ]; then echo "http://127.0.0.1:$NGINX_PORT"; else echo null; fi
}

# Janus on the run's ports with the project's configuration (in OUT/janus, with a pin and an
# SRTP key generated the first time), answering the run's pages: JANUS is its process.
web_start_janus() {
  "$WEB_ROOT/scripts/janus-config" "$OUT/janus" --http "127.0.0.1:$HTTP_PORT" \
    --ws "127.0.0.1:$WS_PORT" --rtp "127.0.0.1:$RTP_PORT" --origin "$(web_page_origin)" \
    >/dev/null || return 1
  janus -F "$OUT/janus" -C "$OUT/janus/janus.jcfg" >>"$OUT/janus.log" 2>&1 &
  JANUS=$!
  WEB_PIDS+=($JANUS)
  wait_for_port "$HTTP_PORT" "$OUT/janus.log" "Couldn't start webserver on port $HTTP_PORT"
}

# web_start_janus on the ports from web_own_first_port, moving on to the next ones when
# Janus finds one of them taken (by another run or any other program).
web_start_janus_on_own_ports() {
  local first
  first=$(web_own_first_port)
  for _ in 1 2 3 4 5; do
    web_ports "$first"
    first=$((first + 8 * 37))
    if (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null; then
      echo "port $HTTP_PORT is another program's; trying the next ones" >>"$OUT/janus.log"
      continue
    fi
    web_start_janus 2>/dev/null && return 0
    grep -qF "Couldn't start webserver" "$OUT/janus.log" || break
    web_stop_janus
    echo "Janus found port $HTTP_PORT taken; trying the next ones" >>"$OUT/janus.log"
  done
  echo "Janus did not listen on port $HTTP_PORT (see $OUT/janus.log)" >&2
  return 1
}

web_stop_janus() {
  kill "$JANUS" 2>/dev/null
  wait "$JANUS" 2>/dev/null
  return 0
}

# The viewer page in OUT/site: PAGE opens it from disk, SERVER is the Janus API it talks to,
# which the site lists (served by nginx, the page talks to its own origin only).
web_site() {
  local servers=()
  [ "${WEB_NGINX:-0}" = 1 ] || servers=(--server "http://127.0.0.1:$HTTP_PORT/janus")
  "$WEB_ROOT/scripts/web-site" "$OUT/site" "${servers[@]}" >/dev/null || return 1
  PAGE="file://$OUT/site/viewer.html"
  SERVER="http://127.0.0.1:$HTTP_PORT/janus"
}

# nginx serving OUT/site and passing /janus through: PAGE and SERVER on its origin.
web_start_nginx() {
  mkdir -p "$OUT/nginx"
  sed -e "s|@RUN@|$OUT/nginx|g" -e "s|@ROOT@|$OUT/site|g" -e "s|@LISTEN@|127.0.0.1:$NGINX_PORT|g" \
    -e "s|@JANUS@|127.0.0.1:$HTTP_PORT|g" "$WEB_ROOT/config/nginx/kelo-web.conf.in" >"$OUT/nginx/nginx.conf"
  nginx -e "$OUT/nginx/nginx-error.log" -c "$OUT/nginx/nginx.conf" >"$OUT/nginx.log" 2>&1 &
  WEB_PIDS+=($!)
  wait_for_port "$NGINX_PORT" "$OUT/nginx/nginx-error.log" || return 1
  PAGE="http://127.0.0.1:$NGINX_PORT/viewer.html"
  SERVER="http://127.0.0.1:$NGINX_PORT/janus"
}

# kelo-content with the given arguments, and a moment for its window to show.
web_start_content() {
  "$BIN/kelo-content" "$@" >"$OUT/content.log" 2>&1 &
  WEB_PIDS+=($!)
  sleep 1
}

# kelo-share publishing SRTP to Janus's RTP port only: SHARE is its process.
web_start_share() {
  "$BIN/kelo-share" --listen off --publish "127.0.0.1:$RTP_PORT" --publish-key "$OUT/janus/srtp-key" \
    --fps 15 --stats 2 "$@" \
    >"$OUT/share.log" 2>&1 &
  SHARE=$!
  WEB_PIDS+=($SHARE)
  for _ in $(seq 100); do
    grep -q "^kelo-share: sharing" "$OUT/share.log" && return 0
    kill -0 "$SHARE" 2>/dev/null || break
    sleep 0.05
  done
  echo "kelo-share did not start:" >&2
  sed 's/^/  /' "$OUT/share.log" >&2
  return 1
}

# Headless browsers on the page with the given pin (web/tools/watch.mjs options follow);
# their figures go to OUT/viewers.json, their report to OUT/viewers.log.
web_watch() {
  local pin=$1
  shift
  # The pin travels after '#': never sent to a web server, never in its logs.
  (cd "$WEB_ROOT/web" && node tools/watch.mjs --url "$PAGE#server=$SERVER&pin=$pin&stamp=8,8" \
    --json "$OUT/viewers.json" "$@") >"$OUT/viewers.log" 2>&1
}
