#!/usr/bin/env bash
# Installs the Debian 12 packages of the Windows cross-check: the mingw-w64
# cross compiler (POSIX thread model, for std::thread), the GoogleTest
# sources and the header-only JSON library it compiles for Windows, and Wine
# to run the test program. Does nothing when every one of them is already present.
# Recommends are left out: they pull in the 32-bit Wine, fonts and sound
# libraries, which a console test program does not need.
set -euo pipefail

PACKAGES=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  googletest nlohmann-json3-dev
  wine wine64
)

source "$(dirname "$0")/apt-missing.sh"
install_missing "${PACKAGES[@]}"
