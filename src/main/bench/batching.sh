#!/usr/bin/env bash
# Batching of waiting requests, off against on, side by side in one run: one
# server process per setting, each pinned to core 0 with one inference thread,
# wrk pinned to core 1 with a Lua script that POSTs the same text every time.
# Prints texts per second and wrk's p50/p99 latency per route, text and
# connection count, then two processes behind the one-machine fleet against
# one process (batching on for both).
#
#   src/main/bench/batching.sh [build dir=build] [seconds per run=5] [sizes="minilm bert-base"] [connections="1 8 32"]
#
# TEXTS="128" measures only the 128-token texts (default "short 128"). At a BERT-base run's
# 200 ms, rounds of 128-token texts at 8 or more connections need 60 s or more to hold
# several turns of every connection.
#
# Models (random weights) are made on first use by src/main/bench/make_models.py
# and src/openai/bench/make_minilm.py / src/embeddings/bench/make_bert_base.py.
set -euo pipefail
BUILD="${1:-build}"
SECONDS_PER_RUN="${2:-5}"
SIZES="${3:-minilm bert-base}"
CONNECTIONS="${4:-1 8 32}"
MAX_BATCH_TOKENS="${MAX_BATCH_TOKENS:-1024}"
TEXTS="${TEXTS:-short 128}"
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[[ -x "$BUILD/tavrin" ]] || { echo "build tavrin first (make build)" >&2; exit 1; }

make_model() {  # size kind folder
  [[ -f "$3/model-optimized.onnx" ]] && return
  case "$2" in
    encoder) if [[ "$1" == minilm ]]; then /usr/bin/python3 "$ROOT/src/openai/bench/make_minilm.py" "$3"
             else /usr/bin/python3 "$ROOT/src/embeddings/bench/make_bert_base.py" "$3"; fi ;;
    *) /usr/bin/python3 "$HERE/make_models.py" "$1" "$2" "$3" ;;
  esac >/dev/null
}

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

start_server() {  # folder port [options...]; prints nothing, waits for the health check
  local folder="$1" port="$2"; shift 2
  "$BUILD/tavrin" --model "$folder" --port "$port" --core 0 --threads 1 "$@" >"$WORK/server-$port.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$port/healthcheck" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "server on $port did not start:" >&2; cat "$WORK/server-$port.log" >&2; exit 1
}

SHORT="The quick brown fox jumps over the lazy dog near the river."
LONG=""
for i in $(seq 1 15); do LONG+="the weather in paris was mild and the city was quiet today "; done  # about 126 tokens with specials
DOCUMENT="Paris is the capital of France and its largest city."

lua_for() {  # path text [document] -> lua file
  /usr/bin/python3 - "$@" <<'PY'
import json, sys
path, text = sys.argv[1], sys.argv[2]
body = {"text": text}
if len(sys.argv) > 3:
    body["document"] = sys.argv[3]
lua = sys.argv[1] + ".lua"
with open(lua, "w") as f:
    f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n')
    f.write("wrk.body = " + json.dumps(json.dumps(body)) + "\n")
print(lua)
PY
}

# wrk output -> "requests/s p50 p99" (milliseconds)
measure() {  # port route lua connections
  local out
  out=$(taskset -c 1 wrk -t1 -c"$4" -d"${SECONDS_PER_RUN}s" --timeout 60s --latency -s "$3" "http://127.0.0.1:$1$2" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx answers on $2:" >&2; echo "$out" >&2; fi
  # The requests wrk left behind are still computed; the health check answers
  # once they are, so the next measurement has the core to itself.
  curl -s -m 120 -o /dev/null "http://127.0.0.1:$1/healthcheck" || true
  /usr/bin/python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if not m:
        return float("nan")
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
print(f"{rps:.1f} {ms('50%'):.1f} {ms('99%'):.1f}")
PY
}

printf '%-9s %-24s %-6s %5s | %9s %9s %6s | %15s %15s\n' model route text conns "off t/s" "on t/s" "on/off" "off p50/p99 ms" "on p50/p99 ms"
for size in $SIZES; do
  enc="$BUILD/$size"; cls="$BUILD/$size-classifier"; ner="$BUILD/$size-ner"
  make_model "$size" encoder "$enc"; make_model "$size" classifier "$cls"; make_model "$size" ner "$ner"
  declare -A OFF=() ON=()
  for folder in "$enc" "$cls" "$ner"; do
    OFF[$folder]=$(free_port); start_server "$folder" "${OFF[$folder]}"
    ON[$folder]=$(free_port); start_server "$folder" "${ON[$folder]}" --max-batch-tokens "$MAX_BATCH_TOKENS"
  done
  for case in "/sentence-transformers|$enc" "/text-classification|$cls" "/cross-encoding|$cls" "/token-classification|$ner"; do
    route="${case%%|*}"; folder="${case#*|}"
    for text_name in $TEXTS; do
      text="$SHORT"; [[ "$text_name" == 128 ]] && text="$LONG"
      if [[ "$route" == /cross-encoding ]]; then lua=$(lua_for "$WORK/case" "$text" "$DOCUMENT"); else lua=$(lua_for "$WORK/case" "$text"); fi
      for c in $CONNECTIONS; do
        read -r off_rps off_p50 off_p99 < <(measure "${OFF[$folder]}" "$route" "$lua" "$c")
        read -r on_rps on_p50 on_p99 < <(measure "${ON[$folder]}" "$route" "$lua" "$c")
        ratio=$(/usr/bin/python3 -c "print(f'{$on_rps / $off_rps:.2f}' if $off_rps else 'nan')")
        printf '%-9s %-24s %-6s %5s | %9s %9s %6s | %7s/%-7s %7s/%-7s\n' "$size" "$route" "$text_name" "$c" \
          "$off_rps" "$on_rps" "$ratio" "$off_p50" "$off_p99" "$on_p50" "$on_p99"
      done
    done
  done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
done

# Two processes behind nginx against one, both batching, MiniLM-sized, one sentence, 32 connections.
if [[ " $SIZES " == *" minilm "* && -x "$ROOT/scripts/serve-cores.sh" ]]; then
  lua=$(lua_for "$WORK/fleet" "$SHORT")
  one=$(free_port); start_server "$BUILD/minilm" "$one" --max-batch-tokens "$MAX_BATCH_TOKENS"
  fleet=$(free_port)
  TAVRIN_BIN="$BUILD/tavrin" "$ROOT/scripts/serve-cores.sh" 2 --model "$BUILD/minilm" --port "$fleet" \
    --max-batch-tokens "$MAX_BATCH_TOKENS" >"$WORK/fleet.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 600); do curl -sf "http://127.0.0.1:$fleet/healthcheck" >/dev/null 2>&1 && break; sleep 0.2; done
  read -r one_rps _ _ < <(measure "$one" /sentence-transformers "$lua" 32)
  read -r fleet_rps _ _ < <(measure "$fleet" /sentence-transformers "$lua" 32)
  echo
  echo "fleet, batching on, minilm /sentence-transformers, one sentence, 32 connections:"
  echo "  one process: $one_rps texts/s; two processes behind nginx: $fleet_rps texts/s ($(/usr/bin/python3 -c "print(f'{$fleet_rps / $one_rps:.2f}')")x)"
  echo "  (wrk shares the two cores with the two workers here)"
fi
