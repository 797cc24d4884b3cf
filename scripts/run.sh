#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client with the local
# release defaults (server 127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${WVL_BUILD_DIR:-build}/bin/warvel" "$@"
