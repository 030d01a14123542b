#!/usr/bin/env bash
# One copy of the weights per machine: memory and throughput of server processes that map
# the model's shared form (TAVRIN_SHARED_WEIGHTS=1) against processes that each load their
# own copy (as a lone server does), on the MiniLM-sized and BERT-base-sized models and the
# int8 form of each.
#
#   src/import/bench/shared_weights.sh [build dir=build] [seconds per round=10] [rounds=3]
#
# Rounds 0 measures memory only.
# Memory: N processes (N = 1, 2, 4; process i on core i modulo the cores, one thread), each
# warmed with 20 requests of 128 tokens; the sum of their proportional set sizes
# (/proc/PID/smaps_rollup), which counts a page shared by k processes as 1/k in each. The
# shared form is written once before, so the figures are those of every later start.
# Throughput: scripts/serve-cores.sh 2 of each kind in turn, wrk with 8 connections on
# /embeddings at 128 tokens; medians over the rounds, rounds alternating the two kinds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="$(realpath "${1:-$ROOT/build}")"
SECONDS_PER_ROUND="${2:-10}"
ROUNDS="${3:-3}"
PORT=5180
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" && -x "$BUILD/tavrin-quantize" ]] || { echo "needs $BUILD/tavrin and tavrin-quantize (make build)" >&2; exit 1; }
CORES=$(nproc)
TEXT=$(printf 'hello %.0s' $(seq 126))   # [CLS] + 126 + [SEP] = 128 tokens
QUERY=${TEXT// /+}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-shared-bench.XXXXXX")
# The forms go to the user's cache: a private one, removed at the end.
export XDG_CACHE_HOME="$WORK/cache"
declare -a PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Model folders: generated once into the build folder; the int8 forms beside them.
[[ -f "$BUILD/minilm/model-optimized.onnx" ]] || /usr/bin/python3 "$ROOT/src/openai/bench/make_minilm.py" "$BUILD/minilm"
[[ -f "$BUILD/bert-base/model-optimized.onnx" ]] || /usr/bin/python3 "$ROOT/src/embeddings/bench/make_bert_base.py" "$BUILD/bert-base"
for m in minilm bert-base; do
  if [[ ! -f "$BUILD/$m-int8/model-optimized.onnx" ]]; then
    mkdir -p "$BUILD/$m-int8"
    cp "$BUILD/$m/config.json" "$BUILD/$m/tokenizer.json" "$BUILD/$m-int8/"
    "$BUILD/tavrin-quantize" "$BUILD/$m/model-optimized.onnx" "$BUILD/$m-int8/model-optimized.onnx" >/dev/null
  fi
done

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
healthy() { curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$1/healthcheck"; }
wait_healthy() {  # port pid
  until healthy "$1"; do
    kill -0 "$2" 2>/dev/null || { echo "a server ended at start" >&2; exit 1; }
    sleep 0.1
  done
}

# Total PSS in MB of N warmed processes serving folder $1 with TAVRIN_SHARED_WEIGHTS=$2.
total_pss() {
  local folder="$1" shared="$2" n="$3" i total=0
  PIDS=()
  for ((i = 0; i < n; i++)); do
    TAVRIN_SHARED_WEIGHTS="$shared" "$BUILD/tavrin" --model "$folder" --port $((PORT + i)) --core $((i % CORES)) \
      --threads 1 --log error </dev/null >/dev/null 2>&1 &
    PIDS+=($!)
    # The first shared process writes the form when it is missing; the others then map it.
    ((i == 0)) && wait_healthy "$PORT" "${PIDS[0]}"
  done
  for ((i = 0; i < n; i++)); do wait_healthy $((PORT + i)) "${PIDS[i]}"; done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 20); do curl -sf -o /dev/null "http://127.0.0.1:$((PORT + i))/embeddings?text=$QUERY"; done
  done
  for ((i = 0; i < n; i++)); do total=$((total + $(pss_kib "${PIDS[i]}"))); done
  for p in "${PIDS[@]}"; do kill "$p"; done
  wait 2>/dev/null || true
  PIDS=()
  echo $((total / 1024))
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Requests per second of serve-cores.sh 2 on folder $1 with TAVRIN_SHARED_WEIGHTS=$2.
fleet_rate() {
  local folder="$1" shared="$2" out rate
  TAVRIN_SHARED_WEIGHTS="$shared" TAVRIN_FIRST_PORT=$((PORT + 10)) bash "$ROOT/scripts/serve-cores.sh" 2 \
    --model "$folder" --port "$PORT" --log error </dev/null >"$WORK/fleet.log" 2>&1 &
  local fleet=$!
  PIDS=("$fleet")
  until grep -q "serving http" "$WORK/fleet.log"; do
    kill -0 "$fleet" 2>/dev/null || { cat "$WORK/fleet.log" >&2; exit 1; }
    sleep 0.2
  done
  wrk -t2 -c8 -d2s "http://127.0.0.1:$PORT/embeddings?text=$QUERY" >/dev/null  # warm-up
  out=$(wrk -t2 -c8 -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT/embeddings?text=$QUERY")
  grep -q "Non-2xx" <<<"$out" && { echo "errors from the fleet: $out" >&2; exit 1; }
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  kill -TERM "$fleet"
  wait "$fleet" 2>/dev/null || true
  PIDS=()
  echo "$rate"
}

printf '%-15s %8s | %-28s | %-28s | %s\n' model "file MB" "separate copies: PSS 1/2/4" "shared form: PSS 1/2/4" \
  "added per process after the first: separate / shared"
declare -A RESULT
for m in minilm minilm-int8 bert-base bert-base-int8; do
  # A private folder per model, so each has a shared form of its own.
  folder="$WORK/$m"
  mkdir -p "$folder"
  ln -f "$BUILD/$m/model-optimized.onnx" "$folder/" 2>/dev/null || cp "$BUILD/$m/model-optimized.onnx" "$folder/"
  cp "$BUILD/$m/config.json" "$BUILD/$m/tokenizer.json" "$folder/"
  file_mb=$(($(stat -c %s "$folder/model-optimized.onnx") / 1000000))
  total_pss "$folder" 1 1 >/dev/null  # writes the shared form
  for shared in 0 1; do
    for n in 1 2 4; do RESULT[$shared,$n]=$(total_pss "$folder" "$shared" "$n"); done
  done
  printf '%-15s %8s | %6s %6s %6s MB        | %6s %6s %6s MB        | %6s / %s MB\n' "$m" "$file_mb" \
    "${RESULT[0,1]}" "${RESULT[0,2]}" "${RESULT[0,4]}" "${RESULT[1,1]}" "${RESULT[1,2]}" "${RESULT[1,4]}" \
    "$(((RESULT[0,4] - RESULT[0,1]) / 3))" "$(((RESULT[1,4] - RESULT[1,1]) / 3))"
done

((ROUNDS > 0)) || exit 0
echo
printf '%-15s | %-22s | %-22s | %s\n' model "2 separate: req/s" "2 shared: req/s" "shared / separate (median of paired rounds)"
for m in minilm minilm-int8 bert-base bert-base-int8; do
  : >"$WORK/rates"
  for round in $(seq "$ROUNDS"); do
    a=$(fleet_rate "$WORK/$m" 0)
    b=$(fleet_rate "$WORK/$m" 1)
    echo "$a $b" >>"$WORK/rates"
  done
  printf '%-15s | %22s | %22s | %s\n' "$m" "$(awk '{print $1}' "$WORK/rates" | median)" \
    "$(awk '{print $2}' "$WORK/rates" | median)" "$(awk '{printf "%.3f\n", $2 / $1}' "$WORK/rates" | median)"
done
