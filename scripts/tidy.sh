#!/usr/bin/env bash
# clang-tidy with .clang-tidy over the server's sources (src/ and onnxruntime/src/, as the build
# compiles them), TIDY_JOBS files at a time. Prints each finding once (a header's findings come
# from every file that includes it) and exits 1 if there is any.
#   TIDY_BUILD_DIR=dir   the configured build tree with compile_commands.json (default build)
#   TIDY_JOBS=N          files at once (default 2)
#   CLANG_TIDY=path      the checker (default clang-tidy; the checks are chosen for version 14)
#   extra arguments      check only these files (paths from the top of the tree)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TIDY_BUILD_DIR:-build}
JOBS=${TIDY_JOBS:-2}
TIDY=${CLANG_TIDY:-clang-tidy}

if ! command -v "$TIDY" >/dev/null 2>&1; then
  echo "tidy: $TIDY not found (apt-get install clang-tidy)" >&2
  exit 2
fi
if [[ ! -f "$BUILD/compile_commands.json" ]]; then
  echo "tidy: $BUILD/compile_commands.json missing; run make build first" >&2
  exit 2
fi

files=()
if (($#)); then
  for f in "$@"; do files+=("$ROOT/${f#"$ROOT"/}"); done
else
  # Only what the build compiles: generated sources live in the build tree and are left out.
  while IFS= read -r f; do files+=("$f"); done < <(
    python3 - "$BUILD/compile_commands.json" "$ROOT" <<'EOF'
import json, os, sys
root = sys.argv[2] + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith((root + "src/", root + "onnxruntime/src/")) and os.path.exists(path):
        seen.add(path)
print("\n".join(sorted(seen)))
EOF
  )
fi
if ((${#files[@]} == 0)); then
  echo "tidy: no sources to check" >&2
  exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "tidy: ${#files[@]} files, $JOBS at a time"
# Each file's report goes to its own log; the numbered name keeps the logs apart.
for i in "${!files[@]}"; do printf '%s\t%s\n' "$i" "${files[$i]}"; done |
  xargs -P "$JOBS" -L 1 sh -c '"$0" -p "$1" --quiet "$4" >"$2/$(printf %05d "$3").log" 2>&1' \
    "$TIDY" "$BUILD" "$out" 2>/dev/null

# "file:line:col: warning|error: message [check]", relative to the top, each once.
findings=$(cat "$out"/*.log | grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$ROOT/||" | sort -u | sort -t: -k1,1 -k2,2n -k3,3n)
if [[ -z "$findings" ]]; then
  echo "tidy: clean"
  exit 0
fi
echo "$findings"
echo "tidy: $(wc -l <<<"$findings") findings in $(cut -d: -f1 <<<"$findings" | sort -u | wc -l) files"
exit 1
