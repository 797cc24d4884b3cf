#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the program and the tests
# need. Does nothing when every one of them is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libqt6opengl6-dev libgl-dev
  libasio-dev nlohmann-json3-dev libicu-dev libssl-dev openssl
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpulse-dev libasound2-dev espeak-ng sox
  woff2 fonttools fonts-dejavu-core fonts-noto-core librsvg2-bin
  xvfb xauth xdg-utils clang python3 jq
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
