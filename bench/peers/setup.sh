#!/usr/bin/env bash
# setup.sh [--relock]: the two virtual environments of the side-by-side run, from PyPI alone.
#
# .venv holds the libraries (FastEmbed, sentence-transformers, the ONNX exporter, onnxruntime at the
# server's version, matplotlib), .venv-infinity holds infinity-emb, whose pins clash with the
# libraries'. Each is installed from its fully pinned requirements-*.txt with --no-deps, which keeps
# the CUDA packages PyPI's torch asks for but the CPU never loads (triton, cusolver, cuda-bindings,
# cccl, nvtx: about 1 GB) out. --relock resolves requirements-*.in again and rewrites the locks.
# A finished environment is left alone (delete it to build it again).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="${PEERS_PYTHON:-/usr/bin/python3}"
SKIP='^(triton|cuda-bindings|cuda-pathfinder|nvidia-cusolver|nvidia-cuda-cccl|nvidia-nvtx)=='

if ! "$PY" -m venv --help >/dev/null 2>&1 || ! "$PY" -c 'import ensurepip' 2>/dev/null; then
  ((EUID == 0)) || { echo "setup: $PY cannot make virtual environments (apt-get install python3-venv)" >&2; exit 1; }
  apt-get update -qq && apt-get install -y -qq python3-venv >/dev/null
fi
command -v wrk >/dev/null || { ((EUID == 0)) && apt-get install -y -qq wrk >/dev/null; } || { echo "setup: wrk is missing" >&2; exit 1; }

relock() {  # name
  local venv="$HERE/.venv-relock" report
  report="$(mktemp)"
  "$PY" -m venv "$venv"
  "$venv/bin/pip" install -q --dry-run --ignore-installed --report "$report" -r "$HERE/requirements-$1.in"
  { sed -n '/^#/p' "$HERE/requirements-$1.txt"
    "$venv/bin/python" -c 'import json,sys; [print(i["metadata"]["name"] + "==" + i["metadata"]["version"]) for i in json.load(open(sys.argv[1]))["install"]]' "$report" |
      sort -f | grep -v -i -E "$SKIP"; } > "$HERE/requirements-$1.txt.new"
  mv "$HERE/requirements-$1.txt.new" "$HERE/requirements-$1.txt"
  rm -rf "$venv" "$report"
  echo "setup: requirements-$1.txt relocked"
}

make_env() {  # folder name
  local venv="$HERE/$1"
  [[ -f "$venv/.complete" ]] && return 0
  echo "setup: installing $venv from requirements-$2.txt (a few minutes; torch and its CUDA libraries are ~4 GB)"
  rm -rf "$venv"
  "$PY" -m venv "$venv"
  "$venv/bin/pip" install -q --no-deps -r "$HERE/requirements-$2.txt"
  touch "$venv/.complete"
}

if [[ "${1:-}" == "--relock" ]]; then relock libs; relock infinity; fi
make_env .venv libs
make_env .venv-infinity infinity
