#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says. Lists the files that differ
# and exits 1; exit 0 when every file is formatted. Fix with: clang-format -i <files>
#   CLANG_FORMAT=path   the formatter (default clang-format; the layout is tuned for version 14)
#   extra arguments     check only these files instead of the tracked sources
set -uo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format}

if ! command -v "$FORMAT" >/dev/null 2>&1; then
  echo "check_format: $FORMAT not found (apt-get install clang-format)" >&2
  exit 2
fi

files=()
if (($#)); then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked sources only: build trees, third-party code and test data are not ours to lay out.
  while IFS= read -r f; do
    [[ -f "$f" ]] && files+=("$f")  # a tracked file may be deleted in the work tree
  done < <(git ls-files -- '*.cpp' '*.h' ':!:third_party/**' ':!:**/testdata/**')
else
  # An exported tree without .git (an image build context): the same folders by name.
  while IFS= read -r f; do files+=("$f"); done < <(
    find src onnxruntime tests -type f \( -name '*.cpp' -o -name '*.h' \) -not -path '*/testdata/*' | sort)
fi
if ((${#files[@]} == 0)); then
  echo "check_format: no sources found" >&2
  exit 2
fi

# One process for all files; it reports every file, not only the first that differs.
out=$("$FORMAT" --dry-run -Werror "${files[@]}" 2>&1)
status=$?
if ((status == 0)); then
  echo "check_format: ${#files[@]} files formatted"
  exit 0
fi
bad=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted' <<<"$out" | cut -d: -f1 | sort -u)
if [[ -z "$bad" ]]; then
  # Not a layout difference: the formatter itself failed (bad config, unreadable file).
  echo "$out" >&2
  exit 2
fi
echo "check_format: $(wc -l <<<"$bad") of ${#files[@]} files differ from .clang-format:"
sed 's/^/  /' <<<"$bad"
echo "fix with: clang-format -i $(tr '\n' ' ' <<<"$bad")"
exit 1
