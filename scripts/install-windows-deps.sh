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

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
