#!/usr/bin/env bash
# Builds the Debian packages of the release: warvel (the client) and
# warvel-server (party server and account tool). Uses its own build folder
# (build-package/) configured as the packaged release, builds only the
# programs the packages hold (no tests, no benchmarks) and prints the paths of
# the .deb files on its last line; the build's own output goes to standard
# error.
# Extra arguments go to CMake (e.g. -DWVL_DEFAULT_SERVER=203.0.113.7).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-package

# The "package" configure and build presets of CMakePresets.json: the folder
# and the programs are theirs.
cmake --preset package "$@" >/dev/null
cmake --build --preset package -j "$(nproc)" >&2
rm -f "$BUILD_DIR"/*.deb
(cd "$BUILD_DIR" && cpack -G DEB >&2)
debs=("$(cd "$BUILD_DIR" && pwd)"/*.deb)
echo "${debs[*]}"
