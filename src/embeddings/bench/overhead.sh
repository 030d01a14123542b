#!/usr/bin/env bash
# What a request costs beside the session run: GET /embeddings against the bare session
# loop, side by side in one run, on
#   demo-c8    the demo model (models/demo), "hello world", 8 connections
#   demo-c1    the same with 1 connection
#   minilm     a MiniLM-sized model (6 layers, hidden 384), 128 tokens, per-token answer
#   bert-base  a BERT-base-sized model, 128 tokens, per-token answer
# Server (one inference thread) and loop take turns on core 0; wrk runs on core 1. Rounds
# alternate so that machine noise hits both; the ratio is the median over the rounds of
# server requests/s over loop runs/s. The load average is printed beside it, since other
# work on the machine moves these numbers; the CPU ratio (loop CPU per run over server CPU
# per request) moves much less. Server CPU is counted over the round and the second
# after it, for the requests answered plus the one per connection that wrk abandons.
# With demo-c8 it also prints the floor: the CPU of a request that does no work.
#
#   src/embeddings/bench/overhead.sh [build dir=build] [seconds per round=10] [rounds=3] [case...]
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-10}"
ROUNDS="${3:-3}"
shift $(($# < 3 ? $# : 3))
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" && -x "$BUILD/embeddings_bare_loop" ]] || { echo "build tavrin and embeddings_bare_loop first" >&2; exit 1; }

LONG=$(printf 'hello %.0s' $(seq 126))  # [CLS] + 126 + [SEP] = 128 tokens
LONG=${LONG% }
# name | model folder | text | connections
CASES=(
  "demo-c8|$ROOT/models/demo|hello world|8"
  "demo-c1|$ROOT/models/demo|hello world|1"
  "minilm|$BUILD/minilm|$LONG|2"
  "bert-base|$BUILD/bert-base|$LONG|2"
)
if (($#)); then
  chosen=()
  for c in "${CASES[@]}"; do for want in "$@"; do [[ "${c%%|*}" == "$want" ]] && chosen+=("$c"); done; done
  CASES=("${chosen[@]}")
fi
for c in "${CASES[@]}"; do
  case "${c%%|*}" in
    minilm) [[ -f "$BUILD/minilm/model-optimized.onnx" ]] || /usr/bin/python3 "$ROOT/src/openai/bench/make_minilm.py" "$BUILD/minilm" ;;
    bert-base) [[ -f "$BUILD/bert-base/model-optimized.onnx" ]] || /usr/bin/python3 "$HERE/make_bert_base.py" "$BUILD/bert-base" ;;
  esac
done

# How this machine's idle cores wake up matters as much as our code when the model is
# tiny: on a virtual machine that halts idle cores without polling first, every wake-up
# of wrk or of the server costs tens of microseconds.
idle_driver=$(cat /sys/devices/system/cpu/cpuidle/current_driver 2>/dev/null || echo unknown)
halt_poll=$(cat /sys/module/haltpoll/parameters/guest_halt_poll_ns 2>/dev/null || echo n/a)
echo "idle: cpuidle driver $idle_driver, guest_halt_poll_ns $halt_poll"

urlencode() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote_plus(sys.argv[1]))' "$1"; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
load() { cut -d' ' -f1 /proc/loadavg; }
HZ=$(getconf CLK_TCK)
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
RESULTS=$(mktemp)
LOG=$(mktemp)
SERVER=
trap '[[ -n "$SERVER" ]] && kill "$SERVER" 2>/dev/null; rm -f "$RESULTS" "$LOG"' EXIT

for c in "${CASES[@]}"; do
  IFS='|' read -r name model text connections <<<"$c"
  target="/embeddings?text=$(urlencode "$text")"
  "$BUILD/tavrin" --model "$(realpath "$model")" --port "$PORT" --threads 1 --core 0 >"$LOG" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { echo "$name: server did not start" >&2; cat "$LOG" >&2; exit 1; }
    sleep 0.2
  done
  for _ in 1 2 3; do curl -sf "http://127.0.0.1:$PORT$target" >/dev/null; done  # warm-up
  ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
  for round in $(seq "$ROUNDS"); do
    before=$(ticks)
    out=$(taskset -c 1 wrk -t1 -c"$connections" -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT$target")
    sleep 1  # the server finishes what wrk left behind
    answered=$(awk '/requests in/ {print $1}' <<<"$out")
    rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    cpu_us=$(awk -v t=$(($(ticks) - before)) -v n=$((answered + connections)) -v hz="$HZ" 'BEGIN {printf "%.1f", 1e6 * t / hz / n}')
    bare=$(taskset -c 0 "$BUILD/embeddings_bare_loop" "$model" "$text" 1 "$SECONDS_PER_ROUND")
    # "tokens N, threads 1: ... = 6.642 runs/s (150.5512 ms/run, 144.2700 ms CPU per run) ..."
    read -r tokens bare_rate bare_cpu_us < <(awk '{for (i = 1; i <= NF; ++i) { if ($i == "runs/s") r = $(i - 1); if ($i == "CPU") c = $(i - 2) }
      sub(",", "", $2); print $2, r, 1000 * c}' <<<"$bare")
    echo "$name round $round: server $rate req/s ($cpu_us us CPU), bare $bare_rate runs/s ($bare_cpu_us us CPU), $tokens tokens, load $(load)"
    echo "$name $rate $bare_rate $tokens $(load) $cpu_us $bare_cpu_us" >>"$RESULTS"
  done
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
done

echo
printf '%-10s %6s %5s %12s %12s %7s %12s %12s %7s %6s\n' case tokens conns "server/s" "bare/s" ratio \
  "srv us CPU" "bare us CPU" "CPU rt" load
for c in "${CASES[@]}"; do
  IFS='|' read -r name _ _ connections <<<"$c"
  col() { awk -v n="$name" -v k="$1" '$1 == n {print $k}' "$RESULTS" | median; }
  paired=$(awk -v n="$name" '$1 == n {print $2 / $3}' "$RESULTS" | median)
  cpu=$(awk -v n="$name" '$1 == n {print $7 / $6}' "$RESULTS" | median)
  awk -v n="$name" -v t="$(col 4)" -v c="$connections" -v s="$(col 2)" -v b="$(col 3)" -v p="$paired" -v l="$(col 5)" \
    -v sc="$(col 6)" -v bc="$(col 7)" -v cr="$cpu" \
    'BEGIN {printf "%-10s %6d %5d %12.1f %12.1f %7.3f %12.1f %12.1f %7.3f %6.2f\n", n, t, c, s, b, p, sc, bc, cr, l}'
done
echo "ratio: median over rounds of server req/s / bare runs/s; CPU rt: of bare CPU per run / server CPU per request;"
echo "load: median 1-minute load average"

# The floor: what a request costs that does no work at all (GET /healthcheck on the demo
# server, 8 connections), the part of R / (R + cost) that no model run of R us escapes.
# Printed as an upper bound: wrk cannot keep the server busy on this route, and the
# server's polling before sleep fills the gaps with CPU time.
if [[ " ${CASES[*]} " == *"demo-c8|"* ]]; then
  "$BUILD/tavrin" --model "$(realpath "$ROOT/models/demo")" --port "$PORT" --threads 1 --core 0 >"$LOG" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do sleep 0.2; done
  before=$(awk '{print $14 + $15}' "/proc/$SERVER/stat")
  out=$(taskset -c 1 wrk -t1 -c8 -d"${SECONDS_PER_ROUND}s" "http://127.0.0.1:$PORT/healthcheck")
  sleep 1
  answered=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v t=$(($(awk '{print $14 + $15}' "/proc/$SERVER/stat") - before)) -v n=$((answered + 8)) -v hz="$HZ" \
    -v r="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    'BEGIN {printf "floor: GET /healthcheck, 8 connections: %.0f req/s, at most %.1f us CPU per request\n", r, 1e6 * t / hz / n}'
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
fi
