#!/usr/bin/env bash
# Token classification and question answering on BERT-base-sized models (make_heads.py)
# against the bare session loop (embeddings_bare_loop) on the same one-window text or pair.
# As in src/embeddings/bench/compare.sh: server and loop take turns on core 0 (one inference
# thread each), wrk runs on core 1, rounds alternate, medians over the rounds.
#
#   src/tokenclassification/bench/compare_heads.sh [build dir=build] [seconds per round=20] [rounds=3]
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-20}"
ROUNDS="${3:-3}"
HERE="$(cd "$(dirname "$0")" && pwd)"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" && -x "$BUILD/embeddings_bare_loop" ]] || { echo "build tavrin and embeddings_bare_loop first" >&2; exit 1; }
for kind in ner qa; do
  [[ -f "$BUILD/bert-base-$kind/model-optimized.onnx" ]] || /usr/bin/python3 "$HERE/make_heads.py" "$kind" "$BUILD/bert-base-$kind"
done

TEXT="Marie Curie moved from Warsaw to Paris in 1891 and studied physics at the Sorbonne. \
Alan Turing worked at Bletchley Park during the war and later in Manchester on early computers."
QUESTION="Where did Marie Curie study physics?"
# name | model folder | route | first field | first text | second field | second text
CASES=(
  "token-classification|$BUILD/bert-base-ner|/token-classification|text|$TEXT||"
  "question-answering|$BUILD/bert-base-qa|/question-answering|question|$QUESTION|context|$TEXT"
)

urlencode() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote_plus(sys.argv[1]))' "$1"; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
HZ=$(getconf CLK_TCK)
LOG=$(mktemp)
RESULTS=$(mktemp)
SERVER=
trap '[[ -n "$SERVER" ]] && kill "$SERVER" 2>/dev/null; rm -f "$LOG" "$RESULTS"' EXIT

for c in "${CASES[@]}"; do
  IFS='|' read -r name model route key1 text1 key2 text2 <<<"$c"
  target="$route?$key1=$(urlencode "$text1")"
  [[ -n "$key2" ]] && target+="&$key2=$(urlencode "$text2")"
  "$BUILD/tavrin" --model "$(realpath "$model")" --port "$PORT" --threads 1 --core 0 --log info >"$LOG" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { echo "$name: server did not start" >&2; exit 1; }
    sleep 0.2
  done
  for _ in 1 2 3; do curl -sf "http://127.0.0.1:$PORT$target" >/dev/null; done  # warm-up
  ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
  computed() { grep -c "\"GET $route?" "$LOG" || true; }
  for round in $(seq "$ROUNDS"); do
    before=$(ticks)
    n_before=$(computed)
    out=$(taskset -c 1 wrk -t1 -c2 -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT$target")
    sleep 1  # let the server finish what wrk left behind
    n=$(($(computed) - n_before))
    rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    cpu_ms=$(awk -v t=$(($(ticks) - before)) -v n="$n" -v hz="$HZ" 'BEGIN {printf "%.2f", 1000 * t / hz / n}')
    if [[ -n "$key2" ]]; then
      bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$model" "$text1" 1 "$SECONDS_PER_ROUND" "$text2")
    else
      bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$model" "$text1" 1 "$SECONDS_PER_ROUND")
    fi
    # "... = 6.642 runs/s (150.55 ms/run, 144.27 ms CPU per run) ..."
    read -r bare_rate bare_cpu < <(awk '{for (i = 1; i <= NF; ++i) { if ($i == "runs/s") r = $(i - 1); if ($i == "CPU") c = $(i - 2) } print r, c}' <<<"$bare")
    echo "$name round $round: server $rate req/s ($cpu_ms ms CPU, $n computed), bare $bare_rate runs/s ($bare_cpu ms CPU)"
    echo "$name $rate $bare_rate $cpu_ms $bare_cpu" >>"$RESULTS"
  done
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
done

echo
printf '%-22s %10s %10s %8s %12s %10s\n' pipeline "server/s" "bare/s" ratio "srv ms CPU" "bare ms"
for c in "${CASES[@]}"; do
  name="${c%%|*}"
  col() { awk -v n="$name" -v k="$1" '$1 == n {print $k}' "$RESULTS" | median; }
  paired=$(awk -v n="$name" '$1 == n {print $2 / $3}' "$RESULTS" | median)
  printf '%-22s %10.2f %10.2f %8.3f %12.2f %10.2f\n' "$name" "$(col 2)" "$(col 3)" "$paired" "$(col 4)" "$(col 5)"
done
echo "ratio: median over rounds of server req/s / bare runs/s; CPU per computed request vs per bare run"
