#!/usr/bin/env bash
# Makes the test-only Python environment of tests/realmodels from requirements.txt, the packages
# pinned with their hashes. It lives in the user's cache ($XDG_CACHE_HOME/tavrin-tests/venv), not
# in the checkout: it takes about 6 GB, and every clone on the machine shares it. Idempotent: a venv whose stamp matches
# requirements.txt is left alone at once. On failure the venv holds a `failed` note with the
# reason, and the real-model tests skip with it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}"
[[ "$CACHE" == /* ]] || CACHE="$HOME/.cache"
VENV="${TAVRIN_REALMODELS_VENV:-$CACHE/tavrin-tests/venv}"
REQUIREMENTS="$ROOT/tests/realmodels/requirements.txt"
PYTHON="${TAVRIN_REALMODELS_PYTHON:-/usr/bin/python3}"

want="$(sha256sum "$REQUIREMENTS" | cut -d' ' -f1)"
if [[ -f "$VENV/stamp" && "$(cat "$VENV/stamp")" == "$want" ]]; then exit 0; fi
# Clones set up at the same time make it once: the others wait, then find the stamp.
mkdir -p "$(dirname "$VENV")"
exec 9>"$VENV.lock"
flock 9
if [[ -f "$VENV/stamp" && "$(cat "$VENV/stamp")" == "$want" ]]; then exit 0; fi

fail() {
  mkdir -p "$VENV"
  printf '%s\n' "$1" >"$VENV/failed"
  echo "setup: the real-model reference environment was not made: $1" >&2
  exit 1
}

start=$SECONDS
echo "setup: making the real-model reference environment in $VENV (about 3 GB to download once)"
rm -rf "$VENV"
"$PYTHON" -m venv "$VENV" || fail "$PYTHON -m venv failed (is python3-venv installed?)"
# pip keeps the downloads in its own cache, so a venv made again does not fetch them again.
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps --require-hashes \
  --only-binary=:all: -r "$REQUIREMENTS" || fail "pip could not install $REQUIREMENTS"
"$VENV/bin/python" -c 'import torch, transformers, sentence_transformers, tokenizers, optimum.exporters.onnx' ||
  fail "the installed packages do not import"
rm -f "$VENV/failed"
printf '%s\n' "$want" >"$VENV/stamp"
echo "setup: real-model reference environment ready in $((SECONDS - start)) s ($(du -sh "$VENV" | cut -f1))"
