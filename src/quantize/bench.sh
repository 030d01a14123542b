#!/usr/bin/env bash
# Float against int8 on the same model: the bare session loop (one thread, a
# 128-token text) in alternating rounds, so both see the same machine load.
# Reports CPU ms per run, which load from other processes disturbs least.
#
#   src/quantize/bench.sh MODEL_FOLDER [rounds=3] [seconds=10]
#
# QUANTIZE_FLAGS passes options to tavrin-quantize (--form NAME, --per-tensor);
# src/quantize/compare.py sets every form side by side, with their accuracy.
# MODEL_FOLDER holds config.json, tokenizer.json and model-optimized.onnx
# (src/openai/bench/make_minilm.py, src/embeddings/bench/make_bert_base.py).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TAVRIN_BINARY_DIR:-$ROOT/build}"
MODEL="$(cd "$1" && pwd)"
ROUNDS="${2:-3}"
SECONDS_PER_ROUND="${3:-10}"
TEXT=$(printf 'hello %.0s' $(seq 126))   # [CLS] + 126 + [SEP] = 128 tokens

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "$MODEL/config.json" "$MODEL/tokenizer.json" "$WORK/"
# shellcheck disable=SC2086
"$BUILD/tavrin-quantize" "$MODEL/model-optimized.onnx" "$WORK/model-optimized.onnx" ${QUANTIZE_FLAGS:-} >/dev/null

echo "file size: float $(stat -c %s "$MODEL/model-optimized.onnx") bytes, int8 $(stat -c %s "$WORK/model-optimized.onnx") bytes"
cpu_ms() { sed -n 's/.*ms\/run, \([0-9.]*\) ms CPU per run.*/\1/p'; }
for round in $(seq "$ROUNDS"); do
  f=$("$BUILD/embeddings_bare_loop" "$MODEL" "${TEXT% }" 1 "$SECONDS_PER_ROUND" | cpu_ms)
  q=$("$BUILD/embeddings_bare_loop" "$WORK" "${TEXT% }" 1 "$SECONDS_PER_ROUND" | cpu_ms)
  awk -v r="$round" -v f="$f" -v q="$q" 'BEGIN { printf "round %d: float %.2f ms CPU/run (%.1f runs/CPU-s), int8 %.2f ms (%.1f runs/CPU-s), speed-up %.2fx\n", r, f, 1000/f, q, 1000/q, f/q }'
done
