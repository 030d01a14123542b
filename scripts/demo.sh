#!/usr/bin/env bash
# make demo: serves a real sentence-embedding model from the Hugging Face Hub on port 5050;
# without the Hub and without a cached copy, the bundled random-weight model instead.
set -euo pipefail
BUILD_DIR="${1:-build}"
MODEL="${TAVRIN_DEMO_MODEL:-Xenova/all-MiniLM-L6-v2}"
PORT="${TAVRIN_DEMO_PORT:-5050}"
case "$BUILD_DIR" in /*) tavrin="$BUILD_DIR/tavrin" ;; *) tavrin="./$BUILD_DIR/tavrin" ;; esac

# --only-download resolves the model (from the Hub's cache when it is there) and stops.
if log="$("$tavrin" --model "$MODEL" --sentence-transformers --only-download 2>&1)"; then
  exec "$tavrin" --model "$MODEL" --sentence-transformers --host 127.0.0.1 --port "$PORT" --log info
fi
reason="$(printf '%s\n' "$log" | grep -v -e '^Your version' -e '^Tavrin version' | tail -n 1)"
echo "demo: $MODEL could not be fetched (${reason:-no answer from the Hub}); serving the bundled 2-layer random-weight model models/demo instead"
exec "$tavrin" --model models/demo --host 127.0.0.1 --port "$PORT" --log info
