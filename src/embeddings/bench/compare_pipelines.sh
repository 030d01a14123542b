#!/usr/bin/env bash
# Every text pipeline's route against the bare session loop (embeddings_bare_loop) on the
# same model and the same one-window text or pair, printed side by side. Small test models
# show what our own code costs per request; the BERT-base classifier shows a realistic share.
# As in compare.sh: server and loop take turns on core 0 (one inference thread each), wrk
# runs on core 1, rounds alternate, medians over the rounds.
#
#   src/embeddings/bench/compare_pipelines.sh [build dir=build] [seconds per round=10] [rounds=3] [case...]
#
# Cases: embeddings sentence-transformers classification cross-encoding token-classification
# question-answering classification-base (default: all).
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-10}"
ROUNDS="${3:-3}"
shift $(($# < 3 ? $# : 3))
HERE="$(cd "$(dirname "$0")" && pwd)"
MODELS="$(cd "$HERE/../../../tests/models" && pwd)"
BASE="$BUILD/bert-base-classifier"
# A free port, so that two runs never meet (their numbers would still suffer).
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" && -x "$BUILD/embeddings_bare_loop" ]] || { echo "build tavrin and embeddings_bare_loop first" >&2; exit 1; }

source "$HERE/pipeline_cases.sh"
if (($#)); then
  chosen=()
  for c in "${CASES[@]}"; do for want in "$@"; do [[ "${c%%|*}" == "$want" ]] && chosen+=("$c"); done; done
  CASES=("${chosen[@]}")
fi
for c in "${CASES[@]}"; do
  if [[ "$c" == classification-base* && ! -f "$BASE/model-optimized.onnx" ]]; then
    /usr/bin/python3 "$HERE/make_bert_base.py" --classifier "$BASE"
  fi
done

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
  "$BUILD/tavrin" --model "$(realpath "$model")" --port $PORT --threads 1 --core 0 --log info >"$LOG" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { echo "$name: server did not start" >&2; cat "$LOG" >&2; exit 1; }
    sleep 0.2
  done
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT$target")
  if [[ "$status" != 200 ]]; then
    echo "$name: $route answers $status; skipped"
    echo "$name skipped" >>"$RESULTS"
    kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
    continue
  fi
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
    cpu_ms=$(awk -v t=$(($(ticks) - before)) -v n="$n" -v hz="$HZ" 'BEGIN {printf "%.4f", 1000 * t / hz / n}')
    if [[ -n "$key2" ]]; then
      bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$model" "$text1" 1 "$SECONDS_PER_ROUND" "$text2")
    else
      bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$model" "$text1" 1 "$SECONDS_PER_ROUND")
    fi
    # "tokens N, threads 1: ... = 6.642 runs/s (150.5512 ms/run, 144.2700 ms CPU per run) ..."
    read -r tokens bare_rate bare_cpu < <(awk '{for (i = 1; i <= NF; ++i) { if ($i == "runs/s") r = $(i - 1); if ($i == "CPU") c = $(i - 2) } sub(",", "", $2); print $2, r, c}' <<<"$bare")
    echo "$name round $round: server $rate req/s ($cpu_ms ms CPU, $n computed), bare $bare_rate runs/s ($bare_cpu ms CPU), $tokens tokens"
    echo "$name $rate $cpu_ms $bare_rate $bare_cpu $tokens" >>"$RESULTS"
  done
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
done

echo
printf '%-22s %7s %12s %12s %8s %10s %10s %8s\n' pipeline tokens "server/s" "bare/s" ratio "srv ms CPU" "bare ms" "CPU +%"
for c in "${CASES[@]}"; do
  name="${c%%|*}"
  if grep -q "^$name skipped" "$RESULTS"; then printf '%-22s %s\n' "$name" "not available"; continue; fi
  col() { awk -v n="$name" -v k="$1" '$1 == n {print $k}' "$RESULTS" | median; }
  paired=$(awk -v n="$name" '$1 == n {print $2 / $4}' "$RESULTS" | median)
  awk -v n="$name" -v t="$(col 6)" -v sr="$(col 2)" -v br="$(col 4)" -v p="$paired" -v sc="$(col 3)" -v bc="$(col 5)" \
    'BEGIN {printf "%-22s %7d %12.1f %12.1f %8.3f %10.4f %10.4f %+7.1f%%\n", n, t, sr, br, p, sc, bc, 100 * (sc / bc - 1)}'
done
echo "ratio: median over rounds of server req/s / bare runs/s; CPU per computed request vs per bare run"
