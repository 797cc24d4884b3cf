#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, one build tree each:
#   address  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   thread   the threaded parts (network, queue, configuration, updates, server)
#            under ThreadSanitizer
# With no pass named both run. --build-only and --test-only split the two
# halves, so that one tree's tests can run while the next tree builds.
# Any sanitizer report fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --test-only) mode=test; shift ;;
esac
PASSES=("$@")
[ ${#PASSES[@]} -eq 0 ] && PASSES=(address thread)

# The trees and what they build are the "asan" and "tsan" configure and build
# presets of CMakePresets.json: unoptimised (it compiles much faster than an
# optimised build and the tests mostly wait on timers), line tables only, no
# benchmarks; the thread pass builds only the programs without widgets.

export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/sanitizers/tsan.supp"
# The party server's tests spread their connections over four network
# threads (two elsewhere), so the thread checker sees them cross.
export WVL_TEST_SERVER_THREADS=4

for pass in "${PASSES[@]}"; do
  case "$pass" in
    address) preset=asan dir=build-asan select=(-E '^layer_includes$') ;;
    # Only the tests that carry the "threads" label.
    thread) preset=tsan dir=build-tsan select=(-L threads) ;;
    *) echo "unknown pass: $pass (address or thread)" >&2; exit 2 ;;
  esac
  if [ "$mode" != test ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS"
  fi
  if [ "$mode" != build ]; then
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900 "${select[@]}")
    # The tree runs its programs in shards (cmake/TestShards.cmake): count
    # the tests inside them.
    grep -h '^\[  \(PASSED\|SKIPPED\|FAILED\) *\]' "$dir/Testing/Temporary/LastTest.log" |
      awk -v pass="$pass" '{ n[tolower($2)] += $4 } END { printf "%s: %d tests passed, %d skipped, %d failed\n", pass, n["passed"], n["skipped"], n["failed"] }'
  fi
done
