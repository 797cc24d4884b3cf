#!/usr/bin/env bash
# The systemd units under deploy/ read as Debian 12's systemd reads them:
# `systemd-analyze verify` on the one-node unit and on an instance of the
# node template, with the program path pointed at the built server (verify
# wants it executable). It exits 0 on unknown keys and bad values too, only
# saying so, so any word from it fails the test. Skipped (77) where this
# systemd cannot load units at all, as in some containers.
# Usage: unit_files.sh WARVEL_SERVER DEPLOY_DIR
set -euo pipefail
server_bin=$(realpath "$1")
deploy=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze here"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A unit with nothing to say proves verify works here.
printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$tmp/probe.service"
if ! systemd-analyze verify --man=no "$tmp/probe.service" >"$tmp/probe.out" 2>&1 || [[ -s "$tmp/probe.out" ]]; then
    echo "systemd-analyze verify does not run here:"
    cat "$tmp/probe.out"
    exit 77
fi

status=0
for unit in warvel-server.service warvel-server@.service; do
    sed "s|/opt/warvel/bin/warvel-server|$server_bin|" "$deploy/$unit" >"$tmp/$unit"
done
# A template is checked through one of its instances.
ln -s warvel-server@.service "$tmp/warvel-server@n1.service"
for unit in warvel-server.service warvel-server@n1.service; do
    if ! systemd-analyze verify --man=no "$tmp/$unit" >"$tmp/out" 2>&1 || [[ -s "$tmp/out" ]]; then
        echo "deploy/${unit/@n1/@}: systemd-analyze verify says:"
        cat "$tmp/out"
        status=1
    fi
done
exit $status
