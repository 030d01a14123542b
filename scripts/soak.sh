#!/usr/bin/env bash
# Soak: one server per kind of test model (every route is served by one of
# them), each under wrk with 64 connections over its request mix, bad requests
# among them. After a warm-up the servers' resident memory is read, the load
# runs for SOAK_SECONDS, and the memory is read again.
#   SOAK_SECONDS=N   length of the measured run (default 60)
#   SOAK_WARMUP=N    warm-up seconds (default 30)
#   SOAK_BINARY=...  the server (default build/tavrin; build-asan/tavrin for ASan)
#   SOAK_KINDS="a b" only these servers
# Exit status 1 when any server answered an unexpected status, had socket
# errors, died, or grew by more than 5% after the warm-up.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_RUN=${SOAK_SECONDS:-60}
WARMUP=${SOAK_WARMUP:-30}
BINARY=${SOAK_BINARY:-build/tavrin}
KINDS=(${SOAK_KINDS:-embeddings classification cross-encoder token-classification question-answering visual})
WORK=$(mktemp -d /tmp/tavrin-soak.XXXXXX)
command -v wrk >/dev/null || { echo "soak: wrk is missing (scripts/setup.sh installs it)"; exit 1; }
[[ -x $BINARY ]] || { echo "soak: no server binary at $BINARY"; exit 1; }

declare -A MODEL=(
  [embeddings]="tests/models/bert-tiny --sentence-transformers"
  [classification]="tests/models/sequence-classification --sequence-classification"
  [cross-encoder]="tests/models/cross-encoder --sequence-classification"
  [token-classification]="tests/models/token-classification-fixed --token-classification"
  [question-answering]="tests/models/question-answering-fixed --question-answering"
  [visual]="$WORK/two-towers --visual"
)
mkdir -p "$WORK/two-towers"
cp tests/models/visual-image/{config.json,tokenizer.json,model-visual.onnx} "$WORK/two-towers/"
cp tests/models/visual-text/model-visual.onnx "$WORK/two-towers/model-visual-text.onnx"

declare -A PID PORT
cleanup() {
  for kind in "${!PID[@]}"; do kill "${PID[$kind]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

for kind in "${KINDS[@]}"; do
  read -r model flag <<<"${MODEL[$kind]}"
  PORT[$kind]=$(free_port)
  python3 scripts/soak/requests.py "$kind" "$WORK/$kind.lua"
  mkdir -p "$WORK/cache-$kind"
  XDG_CACHE_HOME=$WORK/cache-$kind TAVRIN_RELEASE_SERVER=http://127.0.0.1:9 \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/soak/lsan.supp:print_suppressions=0} \
    "$BINARY" --model "$model" $flag --port "${PORT[$kind]}" >"$WORK/$kind.out" 2>"$WORK/$kind.err" </dev/null &
  PID[$kind]=$!
done
for kind in "${KINDS[@]}"; do
  for _ in $(seq 600); do
    grep -q "server ready" "$WORK/$kind.out" 2>/dev/null && break
    kill -0 "${PID[$kind]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "server ready" "$WORK/$kind.out" || { echo "soak: $kind did not start"; cat "$WORK/$kind.out" "$WORK/$kind.err"; exit 1; }
done

load() {  # seconds tag
  local pids=()
  for kind in "${KINDS[@]}"; do
    SOAK_REQUESTS=$WORK/$kind.lua wrk -t 1 -c 64 -d "$1s" --timeout 30s -s scripts/soak/mix.lua \
      "http://127.0.0.1:${PORT[$kind]}" >"$WORK/$kind.$2" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
}

echo "soak: ${#KINDS[@]} servers ($BINARY), 64 connections each, warm-up ${WARMUP}s, run ${SECONDS_RUN}s"
load "$WARMUP" warmup
declare -A RSS0
for kind in "${KINDS[@]}"; do RSS0[$kind]=$(rss_kib "${PID[$kind]}"); done
load "$SECONDS_RUN" run

failed=0
for kind in "${KINDS[@]}"; do
  line=$(grep '^requests=' "$WORK/$kind.run")
  rss1=$(rss_kib "${PID[$kind]}")
  alive=yes
  kill -0 "${PID[$kind]}" 2>/dev/null || { alive=no; rss1=0; }
  growth=$(awk -v a="${RSS0[$kind]}" -v b="$rss1" 'BEGIN { printf "%.1f", (a > 0 ? (b - a) * 100 / a : 0) }')
  verdict=ok
  [[ -n $line ]] || { verdict="NO RESULT: $(tail -3 "$WORK/$kind.run" | tr '\n' ' ')"; }
  [[ $line == *"unexpected=0 "* ]] || verdict=FAIL
  [[ $line == *"socket_errors=connect:0,read:0,write:0,timeout:0 "* ]] || verdict=FAIL
  [[ $alive == yes ]] || verdict="FAIL (server died)"
  awk -v g="$growth" 'BEGIN { exit !(g > 5.0) }' && verdict="FAIL (memory +$growth%)"
  printf '%-21s %s rss_start_kib=%s rss_end_kib=%s growth=%s%% %s\n' "$kind" "$line" "${RSS0[$kind]}" "$rss1" \
    "$growth" "$verdict"
  [[ $verdict == ok ]] || failed=1
done
# A graceful stop, so that an ASan build also reports leaks at exit.
for kind in "${KINDS[@]}"; do kill -TERM "${PID[$kind]}" 2>/dev/null; done
for kind in "${KINDS[@]}"; do
  wait "${PID[$kind]}"
  status=$?
  unset "PID[$kind]"
  if grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:' "$WORK/$kind.err"; then
    echo "$kind: sanitizer report:"
    grep -A20 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:' "$WORK/$kind.err" | head -40
    failed=1
  elif (( status != 0 )); then
    echo "$kind: server ended with status $status after SIGTERM"; failed=1
  fi
done
echo "soak: servers stopped; sanitizer reports: $(cat "$WORK"/*.err | grep -c 'ERROR: [A-Za-z]*Sanitizer\|runtime error:')"
(( failed )) && { echo "soak: FAILED"; exit 1; }
echo "soak: ok"
