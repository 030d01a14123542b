#!/usr/bin/env bash
# The visual route (POST /visual with a 224 x 224 photo-like picture as a data URL, PNG and
# JPEG) against the bare session loop (visual_bare_loop) on the same image tower, side by
# side: the tiny test tower (tests/models/visual-image, a run of tens of microseconds, so the
# route's own work shows) and a ViT-S/16-sized tower (make_vit.py, tens of milliseconds).
# As in src/embeddings/bench/compare.sh: server and loop take turns on core 0 (one inference
# thread each), wrk runs on core 1, rounds alternate, medians over the rounds.
#
#   src/visual/bench/compare_visual.sh [build dir=build] [seconds per round=10] [rounds=3] [case...]
#
# Cases: tiny-png tiny-jpeg vit-png vit-jpeg (default: all). Needs wrk, and cjpeg
# (libjpeg-turbo-progs) for the JPEG cases.
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_ROUND="${2:-10}"
ROUNDS="${3:-3}"
shift $(($# < 3 ? $# : 3))
HERE="$(cd "$(dirname "$0")" && pwd)"
TINY="$(cd "$HERE/../../../tests/models/visual-image" && pwd)"
VIT="$BUILD/vit-small"
PICTURE="$BUILD/visual-bench-picture"
# A free port, so that two runs never meet (their numbers would still suffer).
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" && -x "$BUILD/visual_bare_loop" ]] || { echo "build tavrin and visual_bare_loop first" >&2; exit 1; }

# name | model folder | picture | wrk body
CASES=(
  "tiny-png|$TINY|picture.png|png.json"
  "tiny-jpeg|$TINY|picture.jpg|jpeg.json"
  "vit-png|$VIT|picture.png|png.json"
  "vit-jpeg|$VIT|picture.jpg|jpeg.json"
)
if (($#)); then
  chosen=()
  for c in "${CASES[@]}"; do for want in "$@"; do [[ "${c%%|*}" == "$want" ]] && chosen+=("$c"); done; done
  CASES=("${chosen[@]}")
fi
[[ -f "$PICTURE/png.json" ]] || /usr/bin/python3 "$HERE/make_picture.py" "$PICTURE" >/dev/null
for c in "${CASES[@]}"; do
  if [[ "$c" == vit-* && ! -f "$VIT/model-visual.onnx" ]]; then /usr/bin/python3 "$HERE/make_vit.py" "$VIT"; fi
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
HZ=$(getconf CLK_TCK)
LOG=$(mktemp)
RESULTS=$(mktemp)
LUA=$(mktemp --suffix .lua)
SERVER=
trap '[[ -n "$SERVER" ]] && kill "$SERVER" 2>/dev/null; rm -f "$LOG" "$RESULTS" "$LUA"' EXIT

start_server() {
  "$BUILD/tavrin" --model "$(realpath "$1")" --visual --port "$PORT" --threads 1 --core 0 --log info >"$LOG" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { echo "server did not start" >&2; cat "$LOG" >&2; exit 1; }
    sleep 0.2
  done
}
stop_server() { kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=; }

current_model=
for c in "${CASES[@]}"; do
  IFS='|' read -r name model picture body <<<"$c"
  if [[ ! -f "$PICTURE/$body" ]]; then
    echo "$name: no $picture (is cjpeg installed?); skipped"
    echo "$name skipped" >>"$RESULTS"
    continue
  fi
  if [[ "$model" != "$current_model" ]]; then
    [[ -n "$SERVER" ]] && stop_server
    start_server "$model"
    current_model="$model"
  fi
  cat >"$LUA" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local file = assert(io.open("$(realpath "$PICTURE/$body")", "rb"))
wrk.body = file:read("*a")
file:close()
LUA
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "@$PICTURE/$body" "http://127.0.0.1:$PORT/visual")
  [[ "$status" == 200 ]] || { echo "$name: /visual answers $status" >&2; exit 1; }
  for _ in 1 2 3; do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "@$PICTURE/$body" "http://127.0.0.1:$PORT/visual"
  done
  ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
  computed() { grep -c '"POST /visual ' "$LOG" || true; }
  for round in $(seq "$ROUNDS"); do
    before=$(ticks)
    n_before=$(computed)
    out=$(taskset -c 1 wrk -t1 -c2 -d"${SECONDS_PER_ROUND}s" -s "$LUA" "http://127.0.0.1:$PORT/visual")
    if grep -q 'Non-2xx' <<<"$out"; then echo "$name: the server refused requests" >&2; echo "$out" >&2; exit 1; fi
    sleep 1  # let the server finish what wrk left behind
    n=$(($(computed) - n_before))
    rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    cpu_ms=$(awk -v t=$(($(ticks) - before)) -v n="$n" -v hz="$HZ" 'BEGIN {printf "%.4f", 1000 * t / hz / n}')
    bare=$(taskset -c 0 "$BUILD/visual_bare_loop" "$model" "$PICTURE/$picture" 1 "$SECONDS_PER_ROUND")
    # "image 224x224, threads 1: ... = 14.923 runs/s (67.0096 ms/run, 51.8159 ms CPU per run) ..."
    read -r bare_rate bare_cpu < <(awk '{for (i = 1; i <= NF; ++i) { if ($i == "runs/s") r = $(i - 1); if ($i == "CPU") c = $(i - 2) } print r, c}' <<<"$bare")
    echo "$name round $round: server $rate req/s ($cpu_ms ms CPU, $n computed), bare $bare_rate runs/s ($bare_cpu ms CPU)"
    echo "$name $rate $cpu_ms $bare_rate $bare_cpu" >>"$RESULTS"
  done
done
[[ -n "$SERVER" ]] && stop_server

echo
printf '%-10s %10s %10s %8s %11s %10s %8s\n' case "server/s" "bare/s" ratio "srv ms CPU" "bare ms" "CPU +ms"
for c in "${CASES[@]}"; do
  name="${c%%|*}"
  if grep -q "^$name skipped" "$RESULTS"; then printf '%-10s %s\n' "$name" "not available"; continue; fi
  col() { awk -v n="$name" -v k="$1" '$1 == n {print $k}' "$RESULTS" | median; }
  paired=$(awk -v n="$name" '$1 == n {print $2 / $4}' "$RESULTS" | median)
  awk -v n="$name" -v sr="$(col 2)" -v br="$(col 4)" -v p="$paired" -v sc="$(col 3)" -v bc="$(col 5)" \
    'BEGIN {printf "%-10s %10.1f %10.1f %8.3f %11.4f %10.4f %+8.4f\n", n, sr, br, p, sc, bc, sc - bc}'
done
echo "ratio: median over rounds of server req/s / bare runs/s; CPU per computed request vs per bare run"
