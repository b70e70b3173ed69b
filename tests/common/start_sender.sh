# start_sender LOG COMMAND...: starts a sender (COMMAND --listen 127.0.0.1:PORT) on a port
# of its own and waits until it listens; SENDER is its process, PORT its port. A port that
# another program holds (kelo-share says "port in use") is given up for another one. Sourced
# by tests that define fail MESSAGE.
start_sender() {
  local log=$1
  shift
  for _ in 1 2 3 4 5; do
    PORT=$((20000 + RANDOM % 30000))
    "$@" --listen "127.0.0.1:$PORT" >"$log" 2>&1 &
    SENDER=$!
    # 30 s: a first start of a program under Wine or a sanitizer can take several.
    for _ in $(seq 600); do
      grep -q "listening on" "$log" && return 0
      kill -0 "$SENDER" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$SENDER" 2>/dev/null; then
      kill "$SENDER"
      wait "$SENDER" 2>/dev/null
      fail "the sender did not listen within 30 s"
    fi
    wait "$SENDER" 2>/dev/null
    grep -q "port in use" "$log" || fail "the sender did not start"
  done
  fail "no free port"
}
