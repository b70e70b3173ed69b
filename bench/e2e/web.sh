#!/usr/bin/env bash
# Web viewing benchmark: scripts/demo-web with 1, 10 and 30 headless Chromium viewers (or the
# counts given), SECONDS each (default 10), on a 1920x1080 Xvfb with moving content at
# --fps 15. Prints per run the sender's and Janus's CPU while the viewers were measured, the
# lowest frame rate of any viewer, the worst viewer's median and 95th-percentile
# capture-to-paint latency, the packets any viewer lost, and the sender's CPU against the
# one-viewer run (it does not know how many watch).
#   bench/e2e/web.sh [SECONDS] [VIEWER_COUNTS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-10}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1 10 30)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

scripts/setup >/dev/null
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)" --target kelo-share kelo-content KeloScreenEncode >/dev/null
export KELO_BIN=$PWD/build/normal/host

echo "web viewing, 1920x1080 Xvfb, --fps 15, ${SECONDS_TO_RUN} s per run"
printf '%8s %12s %11s %9s %12s %9s %6s %10s\n' viewers "sender CPU%" "Janus CPU%" "min fps" "latency med" "p95" lost "vs 1 view"
first=""
for n in "${COUNTS[@]}"; do
  scripts/demo-web "$OUT/$n" "$SECONDS_TO_RUN" "$n" >/dev/null 2>&1 || true
  [ -f "$OUT/$n/viewers.json" ] || { echo "$n viewers: no figures (see scripts/demo-web)"; continue; }
  node -e '
    const [file, n, first] = process.argv.slice(1);
    const j = require(file);
    const worst = (key, pick) => j.viewers.map((v) => v[key] ?? NaN).reduce((a, b) => pick(a, b));
    const sender = j.cpuPercent[0];
    const relative = first ? `${(100 * (sender / Number(first) - 1)).toFixed(1)}%` : "-";
    console.log([n.padStart(8), String(sender).padStart(12), String(j.cpuPercent[1]).padStart(11),
                 String(worst("framesPerSecond", Math.min)).padStart(9),
                 `${worst("latencyMedianMs", Math.max)} ms`.padStart(12),
                 `${worst("latencyP95Ms", Math.max)} ms`.padStart(9),
                 String(worst("packetsLost", Math.max)).padStart(6), relative.padStart(10)].join(" "));
  ' "$OUT/$n/viewers.json" "$n" "$first"
  [ -n "$first" ] || first=$(node -e 'console.log(require(process.argv[1]).cpuPercent[0])' "$OUT/$n/viewers.json")
done
