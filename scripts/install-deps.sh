#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the program and the tests
# need, and generates the pt_BR.UTF-8 locale the number tests run under.
# Does nothing when every one of them is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache lld
  qt6-base-dev libqt6opengl6-dev libgl-dev
  libasio-dev nlohmann-json3-dev libicu-dev libssl-dev openssl
  libsqlite3-dev sqlite3 libcurl4-openssl-dev
  # the books on PostgreSQL: libpq to build, the server itself for the tests
  libpq-dev postgresql-15 libcpp-httplib-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpulse-dev libasound2-dev espeak-ng sox
  woff2 fonttools fonts-dejavu-core fonts-noto-core librsvg2-bin
  xvfb xauth xdg-utils clang python3 locales jq
  # a headless Wayland session for the client's platform choice
  weston xwayland qt6-wayland
  # sanitizer runtimes and libFuzzer
  libasan8 libubsan1 libtsan2 libclang-rt-14-dev
  # the format check's one clang-format version (scripts/check-format.sh)
  clang-format-14
  # the bus between a service's nodes, its tests' Redis, and the balancer
  # whose configuration a test reads
  libhiredis-dev redis-server haproxy
  # systemd-analyze, which checks the units under deploy/
  systemd
)
# A comma-decimal locale: the tests check that numbers keep their full stop
# once the Qt application has applied the user's locale.
LOCALE=pt_BR.UTF-8

source "$(dirname "$0")/apt-missing.sh"
install_missing "${PACKAGES[@]}"

# `locale -a` spells it pt_BR.utf8.
if ! locale -a 2>/dev/null | grep -qx 'pt_BR\.utf8'; then
  echo "Generating the $LOCALE locale"
  if ! grep -qx "$LOCALE UTF-8" /etc/locale.gen; then
    $SUDO sed -i "s/^# *\($LOCALE UTF-8\)\$/\1/" /etc/locale.gen
    grep -qx "$LOCALE UTF-8" /etc/locale.gen || echo "$LOCALE UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
fi
