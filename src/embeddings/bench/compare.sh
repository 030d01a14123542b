#!/usr/bin/env bash
# Server throughput against the bare session loop on a BERT-base-sized model
# at 128 tokens. Server and loop take turns on core 0 (one inference thread
# each); wrk runs on core 1. Rounds alternate so that machine noise hits both;
# the summary gives medians over the rounds.
#
#   src/embeddings/bench/compare.sh [build dir=build] [seconds per round=30] [rounds=5]
#
# Server CPU per request counts every request the server computed (from its
# request log), including the ones wrk abandons when a round ends.
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-30}"
ROUNDS="${3:-5}"
MODEL="$BUILD/bert-base"
PORT=5099
[[ -f "$MODEL/model-optimized.onnx" ]] || /usr/bin/python3 "$(dirname "$0")/make_bert_base.py" "$MODEL"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

TEXT=$(printf 'hello %.0s' $(seq 126))   # [CLS] + 126 + [SEP] = 128 tokens
QUERY=${TEXT// /+}
LOG=$(mktemp)
RESULTS=$(mktemp)
"$BUILD/tavrin" --model "$(realpath "$MODEL")" --port $PORT --threads 1 --core 0 --log info >"$LOG" 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true; rm -f "$LOG" "$RESULTS"' EXIT
until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do sleep 0.2; done
curl -sf "http://127.0.0.1:$PORT/embeddings?text=$QUERY" >/dev/null  # warm-up

ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
computed() { grep -c '"GET /embeddings?' "$LOG" || true; }
HZ=$(getconf CLK_TCK)
for round in $(seq "$ROUNDS"); do
  before=$(ticks)
  n_before=$(computed)
  out=$(taskset -c 1 wrk -t1 -c2 -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT/embeddings?text=$QUERY")
  sleep 1  # let the server finish what wrk left behind
  after=$(ticks)
  n=$(($(computed) - n_before))
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  cpu_ms=$(awk -v t=$((after - before)) -v n="$n" -v hz="$HZ" 'BEGIN {printf "%.2f", 1000 * t / hz / n}')
  echo "round $round server: $rate req/s, $requests answered, $n computed, $cpu_ms ms CPU per request"
  echo "server $rate $cpu_ms" >>"$RESULTS"
  bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$MODEL" "${TEXT% }" 1 "$SECONDS_PER_ROUND")
  echo "round $round bare:   $bare"
  # "... = 6.642 runs/s (150.5512 ms/run, 144.2700 ms CPU per run) ..."
  awk '{for (i = 1; i <= NF; ++i) { if ($i == "runs/s") r = $(i - 1); if ($i == "CPU") c = $(i - 2) } print "bare", r, c}' \
    <<<"$bare" >>"$RESULTS"
done

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
server_rate=$(awk '$1 == "server" {print $2}' "$RESULTS" | median)
server_cpu=$(awk '$1 == "server" {print $3}' "$RESULTS" | median)
bare_rate=$(awk '$1 == "bare" {print $2}' "$RESULTS" | median)
bare_cpu=$(awk '$1 == "bare" {print $3}' "$RESULTS" | median)
# Rounds are paired (server, then bare), so the median of the per-round ratios
# is less exposed to slow drifts in machine load.
paired=$(awk '$1 == "server" {s = $2} $1 == "bare" {print s / $2}' "$RESULTS" | median)
awk -v sr="$server_rate" -v pr="$paired" -v sc="$server_cpu" -v br="$bare_rate" -v bc="$bare_cpu" 'BEGIN {
  printf "median server: %.3f req/s, %.2f ms CPU per request\n", sr, sc
  printf "median bare:   %.3f runs/s, %.2f ms CPU per run\n", br, bc
  printf "server throughput %.1f%% of the bare loop (median of paired rounds %.1f%%); CPU per request %+.1f%%\n",
         100 * sr / br, 100 * pr, 100 * (sc / bc - 1)
}'
