#!/usr/bin/env bash
# Builds every libFuzzer target with clang, ASan and UBSan in build-fuzz/ and
# runs each for FUZZ_SECONDS on a scratch copy of its committed seed corpus.
# One line per target: executions, coverage, result. Exit status 1 on a finding.
#   FUZZ_SECONDS=N   seconds per target (default 60)
#   FUZZ_JOBS=K      targets run at once (default 1)
#   FUZZ_TARGETS="a b"  only these targets (names without the tavrin_ prefix)
#   FUZZ_NICE=N      niceness of the fuzzing processes (default 10)
#   FUZZ_KEEP=DIR    keep the grown corpora and logs in DIR instead of deleting them
#   FUZZ_NO_BUILD=1  run the targets already built
#   FUZZ_TIMEOUT=S   seconds one input may take (default 120: the machine may be busy)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-1}
NICE=${FUZZ_NICE:-10}

declare -A CORPUS=(
  [tok_fuzz_load]=src/tok/fuzz_corpus/load
  [tok_fuzz_encode]=src/tok/fuzz_corpus/encode
  [visual_fuzz_base64]=src/visual/fuzz_corpus/base64
  [pipelines_fuzz_query_string]=src/pipelines/fuzz_corpus/query_string
  [pipelines_fuzz_json_body]=src/pipelines/fuzz_corpus/json_body
  [lib_fuzz_model_config]=src/lib/fuzz_corpus/model_config
)
for format in png jpeg gif webp tiff openexr bmp ico pnm farbfeld hdr dds; do
  CORPUS[image_fuzz_$format]=src/visual/image/fuzz_corpus/$format
done
CORPUS[image_fuzz_tiff_pieces]=src/visual/image/fuzz_corpus/tiff_pieces

if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a NAMES <<<"$FUZZ_TARGETS"
else
  NAMES=(pipelines_fuzz_query_string pipelines_fuzz_json_body lib_fuzz_model_config tok_fuzz_load tok_fuzz_encode
         visual_fuzz_base64)
  for format in png jpeg gif webp tiff openexr bmp ico pnm farbfeld hdr dds; do NAMES+=(image_fuzz_$format); done
  NAMES+=(image_fuzz_tiff_pieces)
fi
for name in "${NAMES[@]}"; do
  [[ -n "${CORPUS[$name]:-}" ]] || { echo "unknown fuzz target: $name" >&2; exit 2; }
done

if [[ -z "${FUZZ_NO_BUILD:-}" ]]; then
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIN_FUZZ=ON -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF >/dev/null || exit 1
fi
targets=()
for name in "${NAMES[@]}"; do targets+=(--target "tavrin_$name"); done
nice -n "$NICE" cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-2}" "${targets[@]}" >"$BUILD/fuzz-build.log" 2>&1 || {
  tail -n 40 "$BUILD/fuzz-build.log"; echo "fuzz build failed (log: $BUILD/fuzz-build.log)"; exit 1; }
fi

WORK=${FUZZ_KEEP:-$(mktemp -d /tmp/tavrin-fuzz.XXXXXX)}
mkdir -p "$WORK"
[[ -n "${FUZZ_KEEP:-}" ]] || trap 'rm -rf "$WORK"' EXIT

run_one() {
  local name=$1 dir="$WORK/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -r "$ROOT/${CORPUS[$name]}/." "$dir/corpus/"
  local start=$(date +%s)
  nice -n "$NICE" "$ROOT/$BUILD/tavrin_$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -timeout=${FUZZ_TIMEOUT:-120} -rss_limit_mb=${FUZZ_RSS_MB:-2560} -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" >"$dir/log" 2>&1
  local rc=$? wall=$(( $(date +%s) - start ))
  local execs cov ft
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$')
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$')
  local result=ok
  if (( rc != 0 )); then
    result="FINDING rc=$rc $(ls "$dir/artifacts" | head -1) ($(grep -m1 -o 'ERROR: [A-Za-z]*Sanitizer: [^ ]*\|ERROR: libFuzzer: [^ ]*\|runtime error: .*' "$dir/log" | head -c 120))"
    mkdir -p "$ROOT/$BUILD/findings/$name"
    cp -r "$dir/artifacts/." "$dir/log" "$ROOT/$BUILD/findings/$name/" 2>/dev/null
  fi
  printf '%-32s wall %5ss  execs %10s  cov %6s  ft %7s  corpus %5s  %s\n' "$name" "$wall" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$(ls "$dir/corpus" | wc -l)" "$result" >"$dir/line"
  cat "$dir/line"
  [[ $result == ok ]]
}

failed=0
pids=()
for name in "${NAMES[@]}"; do
  while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || failed=1; done
  run_one "$name" &
done
while (( $(jobs -rp | wc -l) > 0 )); do wait -n || failed=1; done
if (( failed )); then echo "fuzz: findings (inputs and logs in $BUILD/findings/)"; exit 1; fi
echo "fuzz: no findings"
