#!/bin/sh
# Container entry: serves the Tavrin folder at /models, or, when an export (a
# config.json with ONNX files) is mounted at /export, imports it first and serves
# the result with the pipeline flag the import suggests. Arguments go to the server.
set -eu

BIN="${TAVRIN_BIN_DIR:-/opt/tavrin/build}"
EXPORT="${TAVRIN_EXPORT:-/export}"
MODEL="${TAVRIN_MODEL:-/models}"
suggested=""

if [ -f "$EXPORT/config.json" ]; then
  MODEL="${TAVRIN_IMPORTED:-$HOME/model}"
  report="$("$BIN/tavrin-import" "$EXPORT" "$MODEL")"
  printf '%s\n' "$report"
  # "Serve it with: .../tavrin --model PATH [flags]": keep the flags.
  suggested="$(printf '%s\n' "$report" | sed -n 's/^Serve it with: .* --model [^ ]*//p')"
fi

# A pipeline flag of the caller's replaces the suggestion.
for arg in "$@"; do
  case "$arg" in
    --embeddings|--question-answering|--sentence-transformers|--sequence-classification|--token-classification|--visual)
      suggested="" ;;
  esac
done

# exec: the server is the container's main process and gets SIGTERM itself.
# shellcheck disable=SC2086
exec "$BIN/tavrin" --model "$MODEL" $suggested "$@"
