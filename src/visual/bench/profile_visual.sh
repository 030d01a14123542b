#!/usr/bin/env bash
# Where a POST /visual request's time goes: the server on core 0 under wrk load (core 1)
# posting the benchmark picture, sampled by perf's cpu-clock; prints the split between
# reading the JSON body, Base64, image decoding, the model input, ONNX Runtime and the rest.
#
#   src/visual/bench/profile_visual.sh <model folder> [png|jpeg=png] [seconds=10] [build dir=build]
set -euo pipefail
MODEL="$1"
FORMAT="${2:-png}"
SECONDS_TO_SAMPLE="${3:-10}"
BUILD="${4:-build}"
HERE="$(cd "$(dirname "$0")" && pwd)"
PICTURE="$BUILD/visual-bench-picture"
[[ -f "$PICTURE/png.json" ]] || /usr/bin/python3 "$HERE/make_picture.py" "$PICTURE" >/dev/null
[[ -f "$PICTURE/$FORMAT.json" ]] || { echo "no $PICTURE/$FORMAT.json" >&2; exit 1; }
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
DATA=$(mktemp)
LUA=$(mktemp --suffix .lua)
cat >"$LUA" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local file = assert(io.open("$(realpath "$PICTURE/$FORMAT.json")", "rb"))
wrk.body = file:read("*a")
file:close()
LUA
"$BUILD/tavrin" --model "$(realpath "$MODEL")" --visual --port "$PORT" --threads 1 --core 0 >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true; rm -f "$DATA" "$DATA.txt" "$LUA"' EXIT
until curl -sf "http://127.0.0.1:$PORT/healthcheck" >/dev/null; do sleep 0.2; done
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "@$PICTURE/$FORMAT.json" "http://127.0.0.1:$PORT/visual"
taskset -c 1 wrk -t1 -c2 -d"$((SECONDS_TO_SAMPLE + 2))s" -s "$LUA" "http://127.0.0.1:$PORT/visual" | grep 'Requests/sec' &
WRK=$!
sleep 1
perf record -q -e cpu-clock -F 4000 -p "$SERVER" -o "$DATA" -- sleep "$SECONDS_TO_SAMPLE" 2>/dev/null
wait $WRK
perf report -i "$DATA" --stdio --no-children --sort dso,sym 2>/dev/null | grep -v '^#' | grep '%' >"$DATA.txt"
awk '{ p = $1; sub("%", "", p); dso = $2; sym = ""; for (i = 4; i <= NF; ++i) sym = sym " " $i
  if (dso ~ /libz/) k = "PNG: zlib inflate"
  else if (dso ~ /libpng/) k = "PNG: libpng"
  else if (dso ~ /libjpeg|libturbojpeg/) k = "JPEG: libjpeg-turbo"
  else if (dso ~ /onnxruntime/) k = "ONNX Runtime"
  else if (dso ~ /kernel/) k = "kernel (sockets, scheduling)"
  else if (sym ~ /nlohmann|basic_string.*push_back/) k = "JSON body (nlohmann parse)"
  else if (sym ~ /from_base64/) k = "Base64"
  else if (sym ~ /to_input|fill_planes/) k = "model input (to_input)"
  else if (sym ~ /malloc|free|operator new|operator delete|_int_|unlink_chunk|tcache/) k = "allocation"
  else if (sym ~ /memmove|memcpy|memset|memcmp|strlen|memchr/) k = "libc copies"
  else if (dso ~ /tavrin/) k = "other tavrin"
  else k = "other " dso
  part[k] += p }
  END { for (k in part) printf "%6.2f%%  %s\n", part[k], k }' "$DATA.txt" | sort -rn
