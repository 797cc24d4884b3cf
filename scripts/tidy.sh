#!/usr/bin/env bash
# clang-tidy over the product code with the checks of .clang-tidy, on the
# default preset's compile commands in a tree of its own, build-tidy/
# (configured here when missing). Any finding fails. Tests, benchmarks, fuzz targets and generated files are
# left out; so are the Windows platform files, which need the Windows headers.
#   scripts/tidy.sh [FILE...]    only these files
set -euo pipefail
cd "$(dirname "$0")/.."
# A tree of its own without precompiled headers: clang cannot read g++'s.
build=${WVL_TIDY_BUILD_DIR:-build-tidy}
[ -f "$build/compile_commands.json" ] || cmake --preset default -B "$build" -DWVL_PCH=OFF >/dev/null
# Qt's generated headers (moc, ui) must exist for the widget files.
cmake --build "$build" --target warvel_session_autogen warvel_overlay_base_autogen warvel_overlay_autogen \
  warvel_dashboard_autogen warvel_window_autogen warvel_selfcheck_autogen >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'core/*.cpp' 'protocol/*.cpp' 'link/*.cpp' 'updates/*.cpp' 'server/*.cpp' \
    'app/*.cpp' 'overlay/*.cpp' 'selfcheck/*.cpp' | grep -v '_windows\.cpp$')
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# clang 14 has C++20 coroutines, but asio looks for them only under g++ there.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
  "${files[@]/#/$PWD/}" >"$log" 2>&1 || status=$?
grep -v '^[0-9]* warnings\? generated\.$\|^Suppressed \|^Use -header-filter\|^clang-tidy-14 \|^Running clang-tidy' "$log" || true
if [ "$status" -eq 0 ]; then echo "tidy: ${#files[@]} files, no finding"; else echo "tidy: findings above" >&2; fi
exit "$status"
