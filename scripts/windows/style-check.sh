#!/usr/bin/env bash
# Starts the Windows client under Wine on a virtual screen (the windows
# platform, as a user starts it) and fails unless Qt loads the windowsvista
# style from styles/ beside the program: without it dialogs and menus take
# the classic look. Wine's loader trace tells which DLLs are loaded.
# WINEPREFIX is the caller's.
#   bash scripts/windows/style-check.sh WARVEL_EXE OUT_DIR
set -euo pipefail
exe="$1" out="$2"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "style-check: $*" >&2; exit 1; }
source "$(dirname "$0")/x-screen.sh"
WINEDEBUG=-all,+loaddll wine "$exe" >"$out/loaddll.log" 2>&1 &
pids+=($!)
pattern='Loaded L".*\\\\styles\\\\qwindowsvistastyle\.dll"'
for _ in $(seq 100); do grep -qE "$pattern" "$out/loaddll.log" && break; sleep 0.2; done
grep -qE "$pattern" "$out/loaddll.log" || fail "the client did not load styles\\qwindowsvistastyle.dll (see $out/loaddll.log)"
echo "style-check: the client loads the windowsvista style from styles\\"
