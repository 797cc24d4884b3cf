#!/usr/bin/env bash
# Fails when a lower layer includes a higher one: core/ only itself; link/,
# updates/ and server/ nothing from overlay/, selfcheck/ or the Qt client in
# app/ (only the client core's configuration headers, and the server only the
# wire protocol and party rules of link/), and no layer below the client any
# Qt header.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
status=0

# Lines "file:line:#include "x"" of a folder whose target is not in the allowed pattern.
check() {
    local folder="$1" allowed="$2"
    local found
    found=$(grep -rnE '^\s*#\s*include\s*"' "$folder" --include='*.h' --include='*.cpp' |
        grep -vE "#\s*include\s*\"($allowed)" || true)
    if [[ -n "$found" ]]; then
        echo "$folder includes outside its layer:"
        echo "$found"
        status=1
    fi
    found=$(grep -rnE '^\s*#\s*include\s*<Q' "$folder" --include='*.h' --include='*.cpp' || true)
    if [[ -n "$found" ]]; then
        echo "$folder includes Qt:"
        echo "$found"
        status=1
    fi
}

# The headers CMake generates from the release settings (no folder).
generated='release_[a-z_]+\.h"'
client_core='app/client_config\.h|app/hud_layout\.h'
check core "core/|$generated"
check link "core/|link/|$client_core|$generated"
check updates "core/|updates/|$generated"
check server "core/|server/|link/(wire|link_error|link_metrics|async_helpers|parties)\.h|$generated"
exit $status
