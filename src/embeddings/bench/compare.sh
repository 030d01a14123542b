#!/usr/bin/env bash
# Server throughput against the bare session loop on a BERT-base-sized model
# at 128 tokens. Server and loop share core 0 (one inference thread each);
# wrk runs on core 1. Rounds alternate so that machine noise hits both.
#
#   src/embeddings/bench/compare.sh [build dir=build] [seconds per round=30] [rounds=3]
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-30}"
ROUNDS="${3:-3}"
MODEL="$BUILD/bert-base"
PORT=5099
[[ -f "$MODEL/model-optimized.onnx" ]] || /usr/bin/python3 "$(dirname "$0")/make_bert_base.py" "$MODEL"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

TEXT=$(printf 'hello %.0s' $(seq 126))   # [CLS] + 126 + [SEP] = 128 tokens
QUERY=${TEXT// /+}
"$BUILD/tavrin" --model "$(realpath "$MODEL")" --port $PORT --threads 1 --core 0 >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT
until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do sleep 0.2; done
curl -sf "http://127.0.0.1:$PORT/embeddings?text=$QUERY" >/dev/null  # warm-up

ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
HZ=$(getconf CLK_TCK)
for round in $(seq "$ROUNDS"); do
  before=$(ticks)
  out=$(taskset -c 1 wrk -t1 -c2 -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT/embeddings?text=$QUERY")
  after=$(ticks)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  cpu_ms=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$HZ" 'BEGIN {printf "%.2f", 1000 * t / hz / n}')
  echo "round $round server: $rate req/s, $requests requests, $cpu_ms ms CPU per request"
  taskset -c 0 "$BUILD/embeddings_bare_loop" "$MODEL" "${TEXT% }" 1 "$SECONDS_PER_ROUND" | sed "s/^/round $round bare:   /"
done
