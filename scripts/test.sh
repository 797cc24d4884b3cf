#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds everything and
# runs every test: the suite, short fuzz runs, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and the threaded parts under
# ThreadSanitizer, the Windows platform layer under Wine, and the Debian
# package's installed self-check.
# The tests mostly wait on timers, so each batch of tests runs beside the next
# builds and the checks that need no port (at a lower priority); no two
# batches that use port 8765 overlap.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package build shares most objects with build/: same flags, paths made
# relative to the checkout, so ccache serves them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Each stage line also gives the CPU (user + system) of every finished child so
# far. `times` must run in this shell, not in a subshell (which has no
# children), so it writes to a file; bench/tooling/test-cost.sh makes a table.
stage() {
  times >"$logs/times"
  local cpu
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t }' "$logs/times")
  printf '\n== %s (%d s, %s CPU-s so far)\n' "$1" "$SECONDS" "$cpu"
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Starts a step in the background at low priority; `finish NAME` waits for it
# and shows its output, failing the run if the step failed.
declare -A running
beside() { local name=$1; shift; nice -n 10 "$@" >"$logs/$name" 2>&1 & running[$name]=$!; }
finish() {
  local name=$1 status=0
  wait "${running[$name]}" || status=$?
  cat "$logs/$name"
  [ "$status" -eq 0 ] || { echo "$name failed" >&2; exit "$status"; }
}

stage "packages"
bash scripts/install-deps.sh
stage "format"
bash scripts/check-format.sh
stage "build"
bash scripts/build.sh
stage "tests; fuzz targets built and run, then the AddressSanitizer build, beside them"
beside fuzz-then-asan-build bash -c 'bash scripts/fuzz.sh --runs 5000 && bash scripts/sanitize.sh --build-only address'
(cd "${WVL_BUILD_DIR:-build}" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" --timeout 600)
finish fuzz-then-asan-build
stage "AddressSanitizer tests; ThreadSanitizer build beside them"
beside tsan-build bash scripts/sanitize.sh --build-only thread
bash scripts/sanitize.sh --test-only address
finish tsan-build
stage "ThreadSanitizer tests; Windows platform layer under Wine, then the Debian package, beside them"
beside windows-then-package bash -c 'bash scripts/windows-check.sh && bash scripts/package-check.sh'
bash scripts/sanitize.sh --test-only thread
finish windows-then-package
stage "done"
