#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, or $WVL_FUZZ_DIR) and
# runs each of them from its seed corpus under fuzz/corpus/:
#   scripts/fuzz.sh --runs N [TARGET...]      a fixed number of inputs each
#   scripts/fuzz.sh --seconds S [TARGET...]   for S seconds each
# New inputs go to BUILD/corpus/TARGET, crashes to BUILD/artifacts/. A crash
# or a broken invariant fails the script; turn the saved input into a test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR="${WVL_FUZZ_DIR:-build-fuzz}"
limit=(-runs=10000)
case "${1:-}" in
  --runs) limit=(-runs="$2"); shift 2 ;;
  --seconds) limit=(-max_total_time="$2"); shift 2 ;;
esac

# The "fuzz" preset of CMakePresets.json.
cmake --preset fuzz -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$BUILD_DIR/artifacts"
printf '%-28s %12s %8s %8s\n' target executions seconds corpus
for target in "${targets[@]}"; do
  corpus="$BUILD_DIR/corpus/$target"
  mkdir -p "$corpus"
  log="$BUILD_DIR/artifacts/$target.log"
  start=$(date +%s)
  if ! "$BUILD_DIR/bin/$target" "${limit[@]}" -seed=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD_DIR/artifacts/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "$target failed; the input is in $BUILD_DIR/artifacts/" >&2
    exit 1
  fi
  runs=$(grep -o 'Done [0-9]* runs' "$log" | awk '{print $2}' | tail -1)
  printf '%-28s %12s %8s %8s\n' "$target" "${runs:-?}" "$(( $(date +%s) - start ))" "$(ls "$corpus" | wc -l)"
done
