#!/usr/bin/env bash
# Debian's HAProxy in front of a real warvel-server, with the deployed
# configuration's frontend and backend: a client from 127.0.0.5 signs in
# through HAProxy and the node's log names 127.0.0.5, not HAProxy's address,
# while HAProxy's health checks every second leave no line there and keep
# the node in; a node frozen with SIGSTOP (its port still open in the
# kernel) is taken out, and back in once it runs again.
# Usage: haproxy_front.sh WARVEL_SERVER HAPROXY_CFG
# Runs in a private network namespace of its own (ports 8765 and 18761).
set -euo pipefail
server_bin=$1
config=$2
if [[ "${WVL_IN_NETNS:-}" != 1 ]]; then
    exec env WVL_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
pids=()
cleanup() {
    # A node still frozen would take no TERM.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# The deployed file, less what needs the packaged service (chroot, user,
# syslog, the run folder), with one node.
sed -e '/^\s*\(chroot\|user\|group\|daemon\|log \/dev\/log\)/d' \
    -e "s|stats socket /run/haproxy/admin.sock|stats socket $tmp/admin.sock|" \
    -e 's|^\(\s*bind\) :8765|\1 127.0.0.1:8765|' \
    -e '/^\s*server node[23] /d' "$config" >"$tmp/haproxy.cfg"
grep -q 'server node1 127.0.0.1:18761' "$tmp/haproxy.cfg"

HOME=$tmp XDG_DATA_HOME=$tmp/data "$server_bin" --demo --listen 127.0.0.1:18761 --trusted-proxy 127.0.0.1 \
    >"$tmp/server.out" 2>"$tmp/server.log" &
pids+=($!)
for _ in $(seq 300); do
    grep -q '^password: ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.05
done
ca=$(sed -n 's/^ca: //p' "$tmp/server.out")
login=$(sed -n 's/^login: //p' "$tmp/server.out")
password=$(sed -n 's/^password: //p' "$tmp/server.out")
[[ -n "$password" ]] || { echo "the demo server did not start:"; cat "$tmp/server.log"; exit 1; }

haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null && break
    sleep 0.05
done
# Two health-check rounds reach the node before the client does.
sleep 2

answer=$(python3 - "$ca" "$login" "$password" <<'PY'
import json, socket, ssl, sys
ca, login, password = sys.argv[1:4]
context = ssl.create_default_context(cafile=ca)
raw = socket.socket()
raw.settimeout(10)
raw.bind(("127.0.0.5", 0))
raw.connect(("127.0.0.1", 8765))
try:
    stream = context.wrap_socket(raw, server_hostname="127.0.0.1")
except (OSError, ssl.SSLError) as error:
    sys.exit(f"TLS through HAProxy failed: {error}")
auth = {"type": "auth", "player_name": "Ana", "protocol_version": 2, "client_version": "6.5.1",
        "client_instance_id": "00112233445566778899aabbccddeeff", "party": {"action": "lobby"},
        "email": login, "password": password}
stream.sendall((json.dumps(auth) + "\n").encode())
line = b""
while not line.endswith(b"\n"):
    chunk = stream.recv(4096)
    if not chunk:
        break
    line += chunk
print(json.loads(line.split(b"\n")[0]).get("type", ""))
PY
) || true
status=0
if [[ "$answer" != ready ]]; then
    echo "sign-in through HAProxy answered '$answer', not ready"
    status=1
fi
if ! grep -q 'accepted from 127.0.0.5 through a proxy' "$tmp/server.log"; then
    echo "the node's log does not name the client's own address 127.0.0.5"
    status=1
fi
# HAProxy resets each check right after its header: the node must still
# know it for the balancer's, not a stranger posing as one.
if grep -q 'refused a connection from the proxy\|not trusted as a proxy\|accepted from ?' "$tmp/server.log"; then
    echo "the node refused HAProxy's own connections (its health checks?)"
    status=1
fi
if grep -q 'node1 is DOWN' "$tmp/haproxy.log"; then
    echo "HAProxy took the running node out"
    status=1
fi
# A frozen node answers no check. The bounds only catch a check that never
# fails or never passes again.
# Only what HAProxy logged after the step counts.
wait_haproxy_line() {
    local from=$(($(wc -l <"$tmp/haproxy.log") + 1))
    "${@:2}"
    for _ in $(seq 150); do
        tail -n +"$from" "$tmp/haproxy.log" | grep -q "$1" && return 0
        sleep 0.1
    done
    return 1
}
if ! wait_haproxy_line 'node1 is DOWN' kill -STOP "${pids[0]}"; then
    echo "HAProxy kept the frozen node in"
    status=1
fi
if ! wait_haproxy_line 'node1 is UP' kill -CONT "${pids[0]}"; then
    echo "HAProxy did not take the node back in once it ran again"
    status=1
fi
if [[ $status != 0 ]]; then
    echo "--- node log"; cat "$tmp/server.log"
    echo "--- haproxy log"; cat "$tmp/haproxy.log"
fi
exit $status
