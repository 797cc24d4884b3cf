#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the suite,
# short fuzz runs, the suite again under AddressSanitizer + UndefinedBehavior-
# Sanitizer and the threaded parts under ThreadSanitizer, the Windows platform
# layer under Wine, and the Debian package's installed self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The package build shares most objects with build/: same flags, paths made
# relative to the checkout, so ccache serves them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
stage() { printf '\n== %s (%d s so far)\n' "$1" "$SECONDS"; }

stage "build"
bash scripts/build.sh
stage "tests"
(cd "${WVL_BUILD_DIR:-build}" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" --timeout 600)
stage "fuzz targets, short runs"
bash scripts/fuzz.sh --runs 5000
stage "sanitizers"
bash scripts/sanitize.sh address thread
stage "Windows platform layer under Wine"
bash scripts/windows-check.sh
stage "Debian package"
bash scripts/package-check.sh
stage "done"
