#!/usr/bin/env bash
# Builds the Windows release here and checks it under Wine:
#   1. the libraries from Debian's sources (scripts/windows-libs.sh, reused
#      when already built);
#   2. the client and its tests with mingw-w64 (the "windows-release" preset,
#      build folder build-windows-release/) and the install layout (stage/);
#   3. under Wine: the test programs, the self-check and its screenshots
#      against the Linux build's, the link check and the real window against
#      the Linux demo server;
#   4. the installer (NSIS), the program and installer signed with a
#      throw-away certificate, a silent install, self-check, the installer's
#      handling of running clients, held files, upgrades and folders, the
#      uninstall, screenshots of its pages, and the update hand-over from a
#      local HTTPS channel offering the next version.
# Prints each stage's time and, last, the installer's path.
#
#   bash scripts/windows-release.sh [CMAKE_ARGS...]   e.g. -DWVL_DEFAULT_SERVER=203.0.113.7
#   WVL_WINDOWS_SKIP_TESTS=1       leave out the test programs under Wine
#
# Manifests must be signed by the key the build trusts (WVL_RELEASE_PUBLIC_KEY).
# Unless the arguments give the real one, the build trusts a throw-away key
# kept under the cache folder, and the hand-over check signs with it; with
# the real key given, that check is left out (its key is offline).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD=build-windows-release
STAGE="$ROOT/$BUILD/stage"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

started=$SECONDS
last=$SECONDS
stage() {
  printf '\n== %s (%d s; last stage %d s)\n' "$1" "$((SECONDS - started))" "$((SECONDS - last))"
  last=$SECONDS
}

stage "packages"
source scripts/apt-missing.sh
install_missing cmake ninja-build ccache g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 wine wine64 fonts-wine nsis xvfb x11-utils xcompmgr xdotool imagemagick \
  osslsigncode jq

stage "Linux build: the demo server and the screenshots to compare with"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target warvel warvel-server

stage "libraries (scripts/windows-libs.sh)"
WVL_WINDOWS_LIBS="$(bash scripts/windows-libs.sh)"
export WVL_WINDOWS_LIBS

stage "client and tests for Windows"
release_key=""
if [[ " $* " != *" -DWVL_RELEASE_PUBLIC_KEY="* ]]; then
  key_dir="${XDG_CACHE_HOME:-$HOME/.cache}/warvel/windows-test-release-key"
  [[ -f "$key_dir/warvel-release.key" ]] || bash scripts/release-key.sh --no-passphrase "$key_dir" >/dev/null
  release_key="$key_dir/warvel-release.key"
  set -- "$@" "-DWVL_RELEASE_PUBLIC_KEY=$(tr -d '\n' <"$key_dir/warvel-release.pub")"
fi
cmake --preset windows-release "$@" >/dev/null
cmake --build --preset windows-release -j "$(nproc)"
rm -rf "$STAGE"
cmake --install "$BUILD" --component client --prefix "$STAGE" >/dev/null
bash scripts/windows/dll-closure.sh "$STAGE" "$STAGE/platforms" "$STAGE/imageformats"

# Wine: a prefix of its own inside the build folder, no Mono or Gecko
# download prompts, no debug noise.
export WINEPREFIX="$ROOT/$BUILD/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
[[ -f "$WINEPREFIX/system.reg" ]] || DISPLAY= wine wineboot --init >/dev/null 2>&1
bash scripts/windows/wine-fonts.sh

if [[ -z "${WVL_WINDOWS_SKIP_TESTS:-}" ]]; then
  stage "test programs under Wine"
  # Wine's own processes start with the first program and keep its output
  # open; ctest would wait for that test's end as long as they run. Started
  # here, on their own, they hold nobody's pipe.
  wineserver -p </dev/null >/dev/null 2>&1 || true  # already running: fine
  DISPLAY= wine wineboot </dev/null >/dev/null 2>&1 || true
  (cd "$BUILD" && DISPLAY= QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" --timeout 900)
fi

stage "self-check under Wine, screenshots against the Linux build's"
bash scripts/windows/self-test.sh "$STAGE/warvel.exe" "$ROOT/$BUILD/self-test"

stage "link check under Wine against the Linux demo server"
bash scripts/windows/linkcheck.sh "$STAGE/warvel-linkcheck.exe" "$ROOT/$BUILD/linkcheck"

stage "real window under Wine on a virtual screen"
bash scripts/windows/real-window.sh "$STAGE/warvel.exe" "$ROOT/$BUILD/real-window"

stage "installer, signed"
version="$(sed -n 's/^project(Warvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
setup="$(bash scripts/windows/installer.sh "$STAGE" "$ROOT/$BUILD/installer" "$version" | tail -1)"

stage "silent install, installed self-check, uninstall under Wine"
# Also: a client that will not quit, the real client closing and a second
# start, an upgrade's leftovers, a file held open, a folder that cannot be
# written, an uninstall with the client running.
bash scripts/windows/install-check.sh "$setup" "$ROOT/$BUILD/install-check"

stage "the installer's pages under Wine"
bash scripts/windows/installer-pages.sh "$setup" "$ROOT/$BUILD/installer-pages"

if [[ -n "$release_key" ]]; then
  stage "update hand-over under Wine"
  # The next release's installer: the same files under the next number.
  next="${version%.*}.$((${version##*.} + 1))"
  next_setup="$(bash scripts/windows/installer.sh "$STAGE" "$ROOT/$BUILD/installer-next" "$next" | tail -1)"
  bash scripts/windows/update-e2e.sh "$setup" "$next_setup" "$next" "$release_key" "$ROOT/$BUILD/update-e2e"
fi

stage "done"
echo "$setup"
