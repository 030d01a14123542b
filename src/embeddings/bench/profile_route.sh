#!/usr/bin/env bash
# Where a route's time goes: the server on core 0 under wrk load (core 1), sampled by
# perf's cpu-clock (hardware counters are often missing in VMs); prints the top symbols
# and the split between our code, ONNX Runtime and the C/C++ libraries.
#
#   src/embeddings/bench/profile_route.sh <model folder> '<route?query>' [seconds=10] [build dir=build]
set -euo pipefail
MODEL="$1"
TARGET="$2"
SECONDS_TO_SAMPLE="${3:-10}"
BUILD="${4:-build}"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
DATA=$(mktemp)
"$BUILD/tavrin" --model "$(realpath "$MODEL")" --port "$PORT" --threads 1 --core 0 >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true; rm -f "$DATA"' EXIT
until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do sleep 0.2; done
curl -sf "http://127.0.0.1:$PORT$TARGET" >/dev/null
taskset -c 1 wrk -t1 -c2 -d"$((SECONDS_TO_SAMPLE + 2))s" "http://127.0.0.1:$PORT$TARGET" >/dev/null &
WRK=$!
sleep 1
perf record -q -e cpu-clock -F 4000 -p "$SERVER" -o "$DATA" -- sleep "$SECONDS_TO_SAMPLE" 2>/dev/null
wait $WRK
perf report -i "$DATA" --stdio --no-children --sort dso,sym 2>/dev/null | grep -v '^#' | grep -v '^$' >"$DATA.txt"
echo "== by part"
awk '{ p = $1; sub("%", "", p); dso = $2; sym = ""; for (i = 4; i <= NF; ++i) sym = sym " " $i
  if (dso ~ /onnxruntime/) k = "ONNX Runtime"
  else if (dso ~ /kernel/) k = "kernel (sockets, scheduling)"
  else if (sym ~ /malloc|free|operator new|operator delete|_int_|unlink_chunk|tcache/) k = "allocation"
  else if (sym ~ /memmove|memcpy|memset|memcmp|strlen|memchr/) k = "libc copies and compares"
  else if (sym ~ /tavrin::tok::/) k = "tokenizer"
  else if (sym ~ /json|append_rows|to_chars|write_float|format_float|Writer/) k = "JSON writing"
  else if (sym ~ /tavrin::http|boost::asio|beast/) k = "HTTP"
  else if (sym ~ /logging|fmt::|spdlog/) k = "logging"
  else if (sym ~ /form_decode|query|tavrin::pipelines::read/) k = "request reading"
  else if (dso ~ /tavrin/) k = "other tavrin"
  else k = "other " dso
  part[k] += p }
  END { for (k in part) printf "%6.2f%%  %s\n", part[k], k }' "$DATA.txt" | sort -rn
echo "== top symbols"
head -30 "$DATA.txt"
rm -f "$DATA.txt"
