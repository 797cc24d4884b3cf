#!/usr/bin/env bash
# Configures and builds into build/ (or $WVL_BUILD_DIR) with the "default"
# preset of CMakePresets.json: `cmake --preset default && cmake --build --preset
# default` by hand makes the same tree. Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${WVL_BUILD_DIR:-build}"
settings=(-B "$BUILD_DIR")
[ -n "${WVL_BUILD_TYPE:-}" ] && settings+=(-DCMAKE_BUILD_TYPE="$WVL_BUILD_TYPE")
cmake --preset default "${settings[@]}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
