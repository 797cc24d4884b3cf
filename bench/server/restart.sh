#!/usr/bin/env bash
# A crash of the party server with N clients in parties of five: kill -9, the
# server started again on the same database, and how long until every client
# is back in its own party with all five online, with the key derivations the
# new server ran (goal: none).
#   bench/server/restart.sh [BUILD_DIR] [CLIENTS] [postgresql]   (default build/, 1000)
# With "postgresql" the books live in a PostgreSQL cluster the generator
# starts for the run (Debian's postgresql-15; as root it runs as postgres).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
CLIENTS="${2:-1000}"
BOOKS=()
[[ "${3:-}" == postgresql ]] && BOOKS=(--postgresql)
cmake --build "$BUILD" --target warvel-server warvel_load_gen >/dev/null
"$BUILD/bin/warvel_load_gen" --restart "$CLIENTS" "${BOOKS[@]}"
