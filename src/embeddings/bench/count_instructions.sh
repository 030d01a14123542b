#!/usr/bin/env bash
# Instructions per request (user space, every thread) of each pipeline's route against
# instructions per run of the bare session loop, counted by callgrind. Unlike the timed
# comparison this does not move when other work shares the machine; it leaves out the
# kernel (socket) work, and under valgrind ONNX Runtime picks its AVX2 kernels, the same
# ones in both processes.
#
#   src/embeddings/bench/count_instructions.sh [build dir=build] [requests=30] [case...]
#
# Cases as in compare_pipelines.sh (classification-base takes minutes under valgrind).
set -euo pipefail
BUILD="${1:-build}"
REQUESTS="${2:-30}"
shift $(($# < 2 ? $# : 2))
HERE="$(cd "$(dirname "$0")" && pwd)"
MODELS="$(cd "$HERE/../../../tests/models" && pwd)"
BASE="$BUILD/bert-base-classifier"
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 1; }
source "$HERE/pipeline_cases.sh"
if (($#)); then
  chosen=()
  for c in "${CASES[@]}"; do for want in "$@"; do [[ "${c%%|*}" == "$want" ]] && chosen+=("$c"); done; done
  CASES=("${chosen[@]}")
else
  CASES=("${CASES[@]:0:6}")
fi

urlencode() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote_plus(sys.argv[1]))' "$1"; }
summary() { awk '/^summary:/ {s += $2} END {print s + 0}' "$@"; }
WORK=$(mktemp -d)
SERVER=
trap '[[ -n "$SERVER" ]] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT

printf '%-22s %7s %14s %14s %8s\n' pipeline tokens "server Ir/req" "bare Ir/run" "bare/server"
for c in "${CASES[@]}"; do
  IFS='|' read -r name model route key1 text1 key2 text2 <<<"$c"
  target="$route?$key1=$(urlencode "$text1")"
  [[ -n "$key2" ]] && target+="&$key2=$(urlencode "$text2")"
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

  # Server: counting is switched on after start-up and warm-up, for the requests only.
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/server.%p" \
    "$BUILD/tavrin" --model "$(realpath "$model")" --port "$port" --threads 1 >"$WORK/log" 2>&1 &
  SERVER=$!
  until curl -sf "http://127.0.0.1:$port/healthcheck" >/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { echo "$name: server did not start" >&2; cat "$WORK/log" >&2; exit 1; }
    sleep 0.5
  done
  for _ in 1 2 3; do curl -sf "http://127.0.0.1:$port$target" >/dev/null; done
  callgrind_control -i on "$SERVER" >/dev/null 2>&1
  for _ in $(seq "$REQUESTS"); do curl -sf "http://127.0.0.1:$port$target" >/dev/null; done
  callgrind_control -d "$SERVER" >/dev/null 2>&1
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
  server_ir=$(summary "$WORK"/server.*.1)

  # Bare loop: only inside Session::run (three warm-up runs, then the timed ones).
  args=("$model" "$text1" 1 2)
  [[ -n "$key2" ]] && args+=("$text2")
  out=$(valgrind --tool=callgrind --toggle-collect='*Session::run*' --callgrind-out-file="$WORK/bare" \
    "$BUILD/embeddings_bare_loop" "${args[@]}" 2>/dev/null)
  runs=$(awk '{print $5 + 3}' <<<"$out")
  tokens=$(awk '{sub(",", "", $2); print $2}' <<<"$out")
  bare_ir=$(summary "$WORK/bare")
  awk -v n="$name" -v t="$tokens" -v s="$server_ir" -v r="$REQUESTS" -v b="$bare_ir" -v k="$runs" \
    'BEGIN {printf "%-22s %7d %14.0f %14.0f %8.3f\n", n, t, s / r, b / k, (b / k) / (s / r)}'
  rm -f "$WORK"/server.* "$WORK/bare"
done
