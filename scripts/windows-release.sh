#!/usr/bin/env bash
# Builds the Windows release here and checks it under Wine:
#   1. the libraries from Debian's sources (scripts/windows-libs.sh, reused
#      when already built);
#   2. the client and its tests with mingw-w64 (the "windows-release" preset,
#      build folder build-windows-release/) and the install layout (stage/);
#   3. under Wine: the test programs, the self-check and its screenshots
#      against the Linux build's, the link check and the real window against
#      the Linux demo server;
#   4. the installer (NSIS), every shipped file and the installer signed with
#      an RFC 3161 time stamp, a silent install, self-check, the installer's
#      handling of running clients, held files, upgrades and folders, the
#      uninstall, screenshots of its pages, and the update hand-over from a
#      local HTTPS channel offering the next version.
# Prints each stage's time and, last, the installer's path.
#
# Port 443 (the hand-over's primary channel) and the link check's 8765 are
# used on 127.0.0.1: run it as root in a network namespace of its own,
#   unshare -n bash -c 'ip link set lo up; bash scripts/windows-release.sh'
#
#   bash scripts/windows-release.sh [CMAKE_ARGS...]   e.g. -DWVL_DEFAULT_SERVER=203.0.113.7
#   WVL_WINDOWS_SKIP_TESTS=1       leave out the test programs under Wine
#
# Manifests must be signed by the key the build trusts (WVL_RELEASE_PUBLIC_KEY).
# Unless the arguments give the real one, the build is a TESTE build: it
# trusts a throw-away key kept under the cache folder (the hand-over check
# signs with it), its files are signed with a throw-away certificate and a
# local time-stamping service, the installer is Warvel_Setup_X.Y.Z-TESTE.exe
# and the last line says TESTE. With the real key the hand-over check is left
# out (its key is offline) and the signing material must be given:
# WVL_CODESIGN_CERT, WVL_CODESIGN_KEY, WVL_CODESIGN_CAFILE, WVL_TIMESTAMP_URL
# and WVL_TIMESTAMP_CAFILE (scripts/windows/installer.sh).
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
cmake --build build -j "$(nproc)" --target warvel warvel-server signature_report_check

stage "libraries (scripts/windows-libs.sh)"
WVL_WINDOWS_LIBS="$(bash scripts/windows-libs.sh)"
export WVL_WINDOWS_LIBS

stage "client and tests for Windows"
release_key=""
if [[ " $* " != *" -DWVL_RELEASE_PUBLIC_KEY="* ]]; then
  key_dir="${XDG_CACHE_HOME:-$HOME/.cache}/warvel/windows-test-release-key"
  [[ -f "$key_dir/warvel-release.key" ]] || bash scripts/release-key.sh --no-passphrase "$key_dir" >/dev/null
  release_key="$key_dir/warvel-release.key"
  set -- "$@" "-DWVL_RELEASE_PUBLIC_KEY=$(tr -d '\n' <"$key_dir/warvel-release.pub")" -DWVL_TEST_RELEASE=ON
  suffix="-TESTE"
else
  set -- "$@" -DWVL_TEST_RELEASE=OFF
  suffix=""
  for name in WVL_CODESIGN_CERT WVL_CODESIGN_KEY WVL_CODESIGN_CAFILE WVL_TIMESTAMP_URL WVL_TIMESTAMP_CAFILE; do
    [[ -n "${!name:-}" ]] || { echo "windows-release: a release with the real key needs $name (see the README)" >&2; exit 1; }
  done
fi
cmake --preset windows-release "$@" >/dev/null
cmake --build --preset windows-release -j "$(nproc)"
rm -rf "$STAGE"
cmake --install "$BUILD" --component client --prefix "$STAGE" >/dev/null
bash scripts/windows/dll-closure.sh "$STAGE" "$STAGE/platforms" "$STAGE/imageformats" "$STAGE/styles"
bash scripts/windows/compiled-paths.sh "$STAGE"
bash scripts/windows/license-check.sh "$STAGE"

# Wine: a prefix of its own inside the build folder, no Mono or Gecko
# download prompts, no debug noise.
export WINEPREFIX="$ROOT/$BUILD/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tsa=""
stop_wine() {
  wineserver -k 2>/dev/null || true
  [[ -z "$tsa" ]] || kill "$tsa" 2>/dev/null || true
}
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

# From here on an openssl.cnf that would break TLS lies in every folder an
# OpenSSL build might read it from, and the Windows programs run on drive C:
# where the old build's folders would be: they must pass regardless.
stage "openssl.cnf planted on drive C:"
bash scripts/windows/plant-openssl-config.sh "$WVL_WINDOWS_LIBS/ssl"

stage "link check under Wine against the Linux demo server"
(cd "$WINEPREFIX/drive_c" &&
  bash "$ROOT/scripts/windows/linkcheck.sh" "$STAGE/warvel-linkcheck.exe" "$ROOT/$BUILD/linkcheck" "$ROOT/build/bin")

stage "real window under Wine on a virtual screen"
(cd "$WINEPREFIX/drive_c" &&
  bash "$ROOT/scripts/windows/real-window.sh" "$STAGE/warvel.exe" "$ROOT/$BUILD/real-window" "$ROOT/build/bin")

stage "windowsvista style under Wine"
bash scripts/windows/style-check.sh "$STAGE/warvel.exe" "$ROOT/$BUILD/style-check"

stage "installer, every file signed and time-stamped"
if [[ -n "$release_key" ]]; then
  # Throw-away signing material and a local RFC 3161 service (openssl ts).
  signing="$ROOT/$BUILD/signing"
  bash scripts/windows/test-signing.sh "$signing"
  python3 scripts/windows/timestamp-server.py "$signing" >"$signing/tsa.log" 2>&1 &
  tsa=$!
  for _ in $(seq 50); do grep -q '^port ' "$signing/tsa.log" && break; sleep 0.1; done
  grep -q '^port ' "$signing/tsa.log" || { cat "$signing/tsa.log" >&2; exit 1; }
  export WVL_CODESIGN_CERT="$signing/code.crt" WVL_CODESIGN_KEY="$signing/code.key" \
    WVL_CODESIGN_CAFILE="$signing/code.crt" WVL_TIMESTAMP_CAFILE="$signing/tsa-root.crt" \
    WVL_TIMESTAMP_URL="http://127.0.0.1:$(sed -n 's/^port //p' "$signing/tsa.log")/"
fi
version="$(sed -n 's/^project(Warvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
setup="$(bash scripts/windows/installer.sh "$STAGE" "$ROOT/$BUILD/installer" "$version" "$suffix" | tail -1)"
bash scripts/windows/signature-check.sh "$setup" "$version" "$STAGE/warvel.exe" "$ROOT/build/bin/signature_report_check" \
  "$ROOT/$BUILD/signature-check"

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
  next_setup="$(bash scripts/windows/installer.sh "$STAGE" "$ROOT/$BUILD/installer-next" "$next" "$suffix" | tail -1)"
  web_host="$(sed -n 's/^WVL_WEB_HOST:STRING=//p' "$BUILD/CMakeCache.txt")"
  bash "$ROOT/scripts/windows/update-e2e.sh" "$setup" "$next_setup" "$next" "$release_key" "$ROOT/$BUILD/update-e2e" \
    "$web_host"
fi

stage "done"
if [[ -n "$suffix" ]]; then
  echo "TESTE build (throw-away release key and signing certificate), not for publishing: $setup"
else
  echo "$setup"
fi
