#!/usr/bin/env bash
# Fails, listing them, when C++ sources (every .h and .cpp of the product,
# tests, benchmarks and fuzz targets; not build trees or the fuzz corpus)
# differ from what clang-format makes of them with the tree's .clang-format.
# With --fix it rewrites those files in place instead.
#
# Only clang-format 14 is used: other versions lay out the same options
# differently, so every machine must run the same one (scripts/install-deps.sh
# installs it). CLANG_FORMAT=/path/to/clang-format overrides the choice.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
  "") ;;
  --fix) fix=true ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

if [[ -n "${CLANG_FORMAT:-}" ]]; then
  tool=$CLANG_FORMAT
elif command -v clang-format-14 >/dev/null; then
  tool=clang-format-14
elif command -v clang-format >/dev/null && clang-format --version | grep -q 'version 14\.'; then
  tool=clang-format
else
  echo "clang-format 14 not found: run scripts/install-deps.sh (Debian package clang-format-14)" >&2
  exit 2
fi
if ! command -v "$tool" >/dev/null; then
  echo "$tool cannot be run" >&2
  exit 2
fi
if [[ ! -f .clang-format ]]; then
  echo ".clang-format is missing from $PWD" >&2
  exit 2
fi

# The sources git knows or would add; outside a checkout (an unpacked source
# tree), every one below the top folder except build trees.
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [[ -f "$f" ]] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp' ':!:fuzz/corpus/*' | sort -zu)
else
  while IFS= read -r -d '' f; do
    files+=("${f#./}")
  done < <(find . \( -path './build*' -o -path './.*' -o -path './fuzz/corpus' \) -prune -o \
             -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
fi
if [[ ${#files[@]} -eq 0 ]]; then
  echo "no C++ sources found" >&2
  exit 2
fi

# clang-format in batches on every core, reporting at most one difference per
# file; a batch that fails otherwise (an unreadable file or style) shows its
# error and counts as a failure.
check_batch='
  out=$("$0" --style=file --fallback-style=none --dry-run --Werror --ferror-limit=1 "$@" 2>&1) && exit 0
  listed=$(grep -- "\[-Wclang-format-violations\]$" <<<"$out" | sed "s/:[0-9]*:[0-9]*: [a-z]*: .*//")
  if [[ -n "$listed" ]]; then echo "$listed"; else echo "$out" >&2; echo "!error"; fi'
differing=$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" bash -c "$check_batch" "$tool" | sort -u)
if grep -qx '!error' <<<"$differing"; then
  echo "format: clang-format failed (above)" >&2
  exit 2
fi

if [[ -z "$differing" ]]; then
  echo "format: ${#files[@]} files match $tool"
  exit 0
fi
count=$(wc -l <<<"$differing")
if $fix; then
  tr '\n' '\0' <<<"$differing" | xargs -0 -n 8 -P "$(nproc)" "$tool" --style=file --fallback-style=none -i
  echo "format: rewrote $count of ${#files[@]} files with $tool"
  exit 0
fi
echo "format: $count of ${#files[@]} files differ from $tool's layout (scripts/check-format.sh --fix rewrites them):"
echo "$differing"
exit 1
