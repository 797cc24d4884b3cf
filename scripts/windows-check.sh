#!/usr/bin/env bash
# Cross-compiles the Windows platform layer with mingw-w64 (every *_windows.cpp
# file and the base layer; see tests/windows/CMakeLists.txt) and runs its test
# program under Wine, headless. Installs its packages first
# (scripts/install-windows-deps.sh). Build folder: build-windows/ (or
# $WVL_WINDOWS_BUILD_DIR); the Wine prefix lives inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-windows-deps.sh
BUILD_DIR="${WVL_WINDOWS_BUILD_DIR:-build-windows}"

# The "windows" preset of tests/windows/CMakePresets.json (by hand:
# cmake -S tests/windows --preset windows && cmake --build build-windows).
cmake -S tests/windows --preset windows -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

# A prefix of our own, no display, no Mono or Gecko download prompts, no debug noise.
export WINEPREFIX="$PWD/$BUILD_DIR/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
[[ -f "$WINEPREFIX/system.reg" ]] || wine wineboot --init >/dev/null 2>&1
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 300
