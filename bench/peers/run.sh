#!/usr/bin/env bash
# run.sh [--cores 2|all|2,all] [--quick] [--seconds N] [bench.py options...]
#
# Tavrin against infinity, FastEmbed and sentence-transformers on the same real models, the same
# pinned cores and the same load, in one run: sets up the environments (setup.sh), builds Tavrin when
# its binaries are missing, exports and imports the models (prepare.py), runs every system (bench.py),
# checks that Tavrin's answers equal the peers' (check.py), shows the graph the runtime runs
# (graph.py) and the machine's limit (limit.py), and prints the table and writes the plot (report.py).
# Results go to ~/.cache/tavrin-bench/results (TAVRIN_BENCH_CACHE moves the cache).
#
# --quick: 2 cores, all-MiniLM-L6-v2 and the cross-encoder, fewer connection counts, short rounds
# (a few minutes once the environments and exports exist).
# TAVRIN_BUILD: the build folder holding tavrin, tavrin-import and tavrin-quantize (default build/).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${TAVRIN_BUILD:-$ROOT/build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"

cores="2,all"
quick=0
rest=()
while (($#)); do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) rest+=("$1"); shift ;;
  esac
done

"$HERE/setup.sh"
if [[ ! -x "$BUILD/tavrin" || ! -x "$BUILD/tavrin-import" || ! -x "$BUILD/tavrin-quantize" ]]; then
  echo "run: building Tavrin in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -G Ninja >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target tavrin tavrin-import tavrin-quantize
fi
PY="$HERE/.venv/bin/python"
export PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}"
echo "run: load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if ((quick)); then
  models=minilm,msmarco
  "$PY" "$HERE/prepare.py" --build "$BUILD" --models "$models"
  "$PY" "$HERE/bench.py" --build "$BUILD" --cores "${cores/2,all/2}" --models "$models" \
    --systems tavrin,tavrin-fleet,tavrin-threads,infinity-torch,infinity-onnx --libraries fastembed,st-torch,st-onnx \
    --conns 1,32 --batch-conns 4 --seconds 5 --heavy-seconds 10 --warmup 2 "${rest[@]}"
else
  models=minilm,e5small,msmarco
  "$PY" "$HERE/prepare.py" --build "$BUILD" --models "$models"
  "$PY" "$HERE/bench.py" --build "$BUILD" --cores "$cores" --models "$models" "${rest[@]}"
fi
status=0
"$PY" "$HERE/check.py" --models "$models" || status=1
"$PY" "$HERE/graph.py" --models "$models" $( ((quick)) || echo --fuse) 2>&1 | grep -v 'Serializing optimized model'
"$PY" "$HERE/limit.py" --core 0
"$PY" "$HERE/report.py"
# The plot and table the README shows: the last run's.
cp "${TAVRIN_BENCH_CACHE:-$HOME/.cache/tavrin-bench}/results/peers.png" "$HERE/peers.png"
cp "${TAVRIN_BENCH_CACHE:-$HOME/.cache/tavrin-bench}/results/table.md" "$HERE/table.md"
echo "run: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
