#!/usr/bin/env bash
# Builds the libraries the Windows client needs from Debian's own source
# packages with mingw-w64 (POSIX threads): OpenSSL, ICU, SQLite, curl (with
# OpenSSL), GoogleTest and Qt's base modules. The result is a prefix under the
# user's cache folder, keyed by the source versions, the cross compiler and this
# script, so a second run reuses it in seconds. Prints the prefix last.
#
#   bash scripts/windows-libs.sh            build what is missing, print the prefix
#   WVL_WINDOWS_LIBS_JOBS=N                 parallel jobs (default: the cores)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(dirname "$HERE")"
JOBS="${WVL_WINDOWS_LIBS_JOBS:-$(nproc)}"
TRIPLE=x86_64-w64-mingw32
PACKAGES_SRC=(openssl icu sqlite3 curl googletest nlohmann-json3 qt6-base)

log() { printf 'windows-libs: %s\n' "$*" >&2; }

source "$HERE/apt-missing.sh"
install_missing cmake ninja-build dpkg-dev perl tcl xz-utils ccache libasio-dev \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev qt6-base-dev qt6-base-dev-tools

# Source packages come through a deb-src entry of their own, signed by the
# archive key like the binary ones.
SRC_LIST=/etc/apt/sources.list.d/warvel-deb-src.sources
if ! apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Version: 6\.4\.2'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO tee "$SRC_LIST" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq
fi

# Header-only sources staged with the JSON library; their versions are part
# of that step's stamp rather than the prefix's key.
PACKAGES_HEADERS=(cpp-httplib)

src_version() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1; }
declare -A VERSION
for p in "${PACKAGES_SRC[@]}" "${PACKAGES_HEADERS[@]}"; do VERSION[$p]="$(src_version "$p")"; done

# The prefix belongs to these sources and this compiler; each library's
# stamp also holds its recipe, so editing one recipe rebuilds that one alone.
key_text="$(for p in "${PACKAGES_SRC[@]}"; do echo "$p ${VERSION[$p]}"; done
  $TRIPLE-g++-posix --version | head -1)"
KEY="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/warvel/windows-libs"
PREFIX="$CACHE/$KEY"
WORK="$CACHE/$KEY.work"
mkdir -p "$PREFIX/.stamps" "$WORK"
printf '%s\n' "$key_text" > "$PREFIX/.key"

CC="$TRIPLE-gcc-posix" CXX="$TRIPLE-g++-posix"
TOOLCHAIN="$ROOT/cmake/toolchain-mingw64.cmake"
CMAKE_CROSS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_ROOT_PATH="$PREFIX")
command -v ccache >/dev/null && CMAKE_CROSS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Qt compiles with precompiled headers, which ccache serves only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros

# Unpacks a source package with Debian's patches applied; echoes its folder.
unpack() {
  local pkg="$1" dir="$WORK/src-$1"
  if [[ ! -d "$dir" ]]; then
    (cd "$WORK" && apt-get source -qq --download-only "$pkg=${VERSION[$pkg]}" >/dev/null) || return 1
    local dsc; dsc="$(ls "$WORK/${pkg}_"*.dsc | sort -V | tail -1)"
    dpkg-source -q -x "$dsc" "$dir.tmp" >/dev/null 2>&1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# What each library is built against: a changed recipe of one of these
# rebuilds it too (curl compiles against OpenSSL's headers and options).
declare -A DEPENDS=([curl]="openssl")

# Runs build_<lib> unless its stamp is there, and prints how long it took.
# Further packages after the first add their versions to the stamp.
step() {
  local lib="$1" start stamp extra="" dep recipes
  (($# > 2)) && extra="-$(for p in "${@:3}"; do echo "$p ${VERSION[$p]}"; done | sha256sum | cut -c1-8)"
  recipes="$(declare -f "build_$lib"; for dep in ${DEPENDS[$lib]:-}; do declare -f "build_$dep"; done)"
  stamp="$PREFIX/.stamps/$lib-$(sha256sum <<<"$recipes" | cut -c1-12)$extra"
  if [[ -f "$stamp" ]]; then log "$lib ${VERSION[${2:-$lib}]:-} reused"; return; fi
  start=$SECONDS
  log "$lib: building"
  # In the background so errexit holds inside the recipe (a recipe called in
  # an || list would run on past its errors).
  ( "build_$lib" ) > "$WORK/$lib.log" 2>&1 &
  wait $! || { log "$lib failed, see $WORK/$lib.log"; tail -30 "$WORK/$lib.log" >&2; exit 1; }
  echo "$((SECONDS - start))" > "$stamp"
  log "$lib built in $((SECONDS - start)) s"
}

# Where the Windows build of OpenSSL would look for its configuration, engines
# and modules: a folder that only administrators can create. It is never read
# (no automatic configuration, no engines, no modules, no DSO loading at all);
# fixing it only keeps this machine's folders, which on Windows name a folder
# any user may create under C:\, out of the library.
build_openssl() {
  local src windows_dir="C:/Program Files/Warvel/OpenSSL"; src="$(unpack openssl)"
  rm -rf "$WORK/b-openssl"; cp -r "$src" "$WORK/b-openssl"; cd "$WORK/b-openssl"
  # no-autoload-config covers only OpenSSL_init_ssl: OpenSSL 3.0 still loads
  # openssl.cnf on its own first use of objects, providers and properties.
  # Nothing may read it on Windows, so loading it does nothing here.
  sed -i -e 's/int ret = ossl_config_int(NULL);/int ret = 1; ossl_no_config_int();/' \
    -e 's/int ret = ossl_config_int(conf_settings);/int ret = 1; ossl_no_config_int();/' crypto/init.c
  [[ "$(grep -c 'int ret = 1; ossl_no_config_int();' crypto/init.c)" -eq 2 ]]
  # Static, so the client and the HTTPS module carry their own copy and no
  # other OpenSSL on the machine is picked up.
  ./Configure mingw64 --cross-compile-prefix="$TRIPLE-" --prefix="$windows_dir" \
    --openssldir=ssl --libdir=lib \
    no-shared no-tests no-module no-legacy no-dso no-engine no-autoload-config CC=gcc-posix CXX=g++-posix
  make -j"$JOBS" build_libs
  # Installed by hand: the prefix compiled in is the Windows folder above.
  mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig"
  rm -rf "$PREFIX/include/openssl"
  cp -r include/openssl "$PREFIX/include/"
  install -m644 libcrypto.a libssl.a "$PREFIX/lib/"
  for pc in libcrypto.pc libssl.pc openssl.pc; do
    sed -e "s|^prefix=.*|prefix=$PREFIX|" -e "s|^libdir=.*|libdir=\${exec_prefix}/lib|" \
      -e "s|^includedir=.*|includedir=\${prefix}/include|" "$pc" >"$PREFIX/lib/pkgconfig/$pc"
  done
}

build_icu() {
  local src; src="$(unpack icu)"
  # The data tables are made by ICU's own tools, so they are built for this
  # machine first.
  mkdir -p "$WORK/b-icu-host" "$WORK/b-icu"
  (cd "$WORK/b-icu-host" && "$src/source/configure" --disable-tests --disable-samples --disable-extras \
     --disable-layoutex && make -j"$JOBS")
  cd "$WORK/b-icu"
  "$src/source/configure" --host="$TRIPLE" --with-cross-build="$WORK/b-icu-host" --prefix="$PREFIX" \
    --disable-tests --disable-samples --disable-extras --disable-layoutex --disable-tools \
    --enable-shared --disable-static CC="$CC" CXX="$CXX"
  make -j"$JOBS"
  make install
}

build_sqlite3() {
  local src; src="$(unpack sqlite3)"
  mkdir -p "$WORK/b-sqlite3"; cd "$WORK/b-sqlite3"
  # The one-file amalgamation is the same for every platform: made with this
  # machine's tools, then compiled for Windows.
  "$src/configure" --disable-tcl >/dev/null
  make -j"$JOBS" sqlite3.c
  "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_DEFAULT_FOREIGN_KEYS=1 -c sqlite3.c -o sqlite3.o
  "$TRIPLE-ar" rcs libsqlite3.a sqlite3.o
  install -D -m644 libsqlite3.a "$PREFIX/lib/libsqlite3.a"
  install -D -m644 sqlite3.h "$PREFIX/include/sqlite3.h"
  install -D -m644 "$src/src/sqlite3ext.h" "$PREFIX/include/sqlite3ext.h" 2>/dev/null || true
}

# No CA bundle or folder of this machine compiled in (on Windows they would
# name files any user may write): the HTTPS module hands curl one CA file, or
# asks for Windows' own root store. OpenSSL's configuration is never loaded.
build_curl() {
  local src; src="$(unpack curl)"
  rm -rf "$WORK/b-curl"
  cmake -S "$src" -B "$WORK/b-curl" "${CMAKE_CROSS[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  cmake --build "$WORK/b-curl" -j"$JOBS"
  cmake --install "$WORK/b-curl"
}

build_googletest() {
  local src; src="$(unpack googletest)"
  rm -rf "$WORK/b-googletest"
  cmake -S "$src" -B "$WORK/b-googletest" "${CMAKE_CROSS[@]}" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$WORK/b-googletest" -j"$JOBS"
  cmake --install "$WORK/b-googletest"
}

# The header-only libraries: JSON (with its CMake package) from its source
# package; standalone asio from the host's libasio-dev (the mirror serves no
# source of it; the headers are the same for every platform); cpp-httplib,
# which the update tests' HTTPS server uses, as its one upstream header
# (Debian's binary package splits it into a library), with OpenSSL only.
build_headers() {
  local json httplib; json="$(unpack nlohmann-json3)"; httplib="$(unpack cpp-httplib)"
  rm -rf "$WORK/b-json"
  cmake -S "$json" -B "$WORK/b-json" "${CMAKE_CROSS[@]}" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake --install "$WORK/b-json"
  rm -rf "$PREFIX/include/asio"
  cp -r /usr/include/asio /usr/include/asio.hpp "$PREFIX/include/"
  install -D -m644 "$httplib/httplib.h" "$PREFIX/include/httplib.h"
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat > "$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$PREFIX
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${VERSION[cpp-httplib]%%+*}
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
PC
}

build_qt() {
  local src; src="$(unpack qt6-base)"
  # The tree is kept: after a failure or a changed option the build goes on
  # from where it was instead of compiling Qt again.
  # Host tools (moc, rcc, uic) are Debian's own Qt 6.4.2, the same version.
  # Debian's tarball leaves out the Wintab header the windows plugin's tablet
  # support needs; the overlay takes no tablet input. Without OpenGL the
  # plugin's choice between OpenGL libraries (dynamicgl) must go too.
  cmake -S "$src" -B "$WORK/b-qt" "${CMAKE_CROSS[@]}" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_testlib=ON -DFEATURE_icu=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
    -DFEATURE_png=ON -DFEATURE_ico=ON -DFEATURE_sql=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_glib=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_direct2d=ON -DFEATURE_accessibility=ON \
    -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF
  cmake --build "$WORK/b-qt" -j"$JOBS"
  cmake --install "$WORK/b-qt"
}

# The licence texts of what the installer ships: each source package's
# copyright file (the host's packages for the GCC runtime, winpthreads and
# asio), the texts those files point to under /usr/share/common-licenses, and
# the source packages with their versions (source-packages.txt), which the
# LGPL offer names.
build_licenses() {
  local out="$PREFIX/share/licenses" p dir host src ver
  rm -rf "$out"; mkdir -p "$out/common"
  : >"$out/source-packages.txt"
  for p in openssl icu sqlite3 curl nlohmann-json3 qt6-base; do
    dir="$(unpack "$p")"
    install -m644 "$dir/debian/copyright" "$out/$p.txt"
    echo "$p ${VERSION[$p]}" >>"$out/source-packages.txt"
  done
  for host in gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev libasio-dev; do
    read -r src ver < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$host")
    install -m644 "/usr/share/doc/$host/copyright" "$out/$src.txt"
    echo "$src $ver" >>"$out/source-packages.txt"
  done
  cat "$out"/*.txt | grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' | sed 's/\.*$//' | sort -u |
    while read -r text; do
      [[ -f "$text" ]] && install -m644 "$text" "$out/common/$(basename "$text").txt"
    done
  [[ -s "$out/qt6-base.txt" && -s "$out/common/LGPL-3.txt" ]]
}

start=$SECONDS
# The small ones first, so the client's non-Qt parts can be cross-built
# while Qt is still compiling.
step headers nlohmann-json3 cpp-httplib
step openssl
step sqlite3
step curl
step googletest
step icu
step qt qt6-base
step licenses openssl icu sqlite3 curl nlohmann-json3 qt6-base
log "prefix ready in $((SECONDS - start)) s"
echo "$PREFIX"
