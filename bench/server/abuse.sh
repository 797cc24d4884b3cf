#!/usr/bin/env bash
# The party server under abuse beside a quiet party of five real clients:
# idle connections that never start TLS, strangers' sign-ins at a fixed rate
# and a heartbeat flood, one after the other, each bounded in count and time,
# all on 127.0.0.1. Prints, per attack, the server's memory (start, peak,
# after the burst), the party's sign-in times and pong p99, and the result
# against the goals. About a minute.
#   bench/server/abuse.sh [BUILD_DIR] [--idle N] [--sign-in-rate PER_SECOND] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
shift || true
nice -n 5 cmake --build "$BUILD" -j 2 --target warvel_abuse_bench warvel-server >/dev/null
exec "$BUILD/bin/warvel_abuse_bench" "$@"
