#!/usr/bin/env bash
# The party service on several servers, on this machine with temporary data:
# PostgreSQL 15 (the books), Redis 7 with a password (the bus between the
# nodes), three warvel-server nodes and HAProxy in front of them on
# 127.0.0.1:8765, the address the client uses by default, with the one-node
# demo's certificate, login and password. Four crew members (real clients,
# spread over the nodes by HAProxy) sit in one party that you join from the
# client with the code printed here. Ctrl-C stops everything and removes the
# temporary data.
#
#   bash scripts/cluster-demo.sh [--nodes N] [--bin DIR] [--check]
#
# --bin takes the programs from DIR and builds nothing; --check (for the
# test suite) runs in a private network namespace with its own data folder,
# signs the demo login in through HAProxy into the crew's party, waits for
# a roster of all five online, and stops everything again.
#
# Then, in another terminal, `bash scripts/run.sh` starts the client against
# it (it finds the service listening and the demo certificate). Try
# `kill -9` on a node's process id (printed below): its players come back
# through HAProxy to the others. Runs as root too: PostgreSQL then runs as
# the postgres user (or nobody), as it refuses root.
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=3
bin_dir=""
check=""
args=("$@")
while [[ $# -gt 0 ]]; do
  case "$1" in
    --nodes)
      [[ $# -ge 2 && "$2" =~ ^[1-9]$ ]] || { echo "cluster-demo.sh: --nodes takes 1 to 9" >&2; exit 2; }
      nodes=$2
      shift 2
      ;;
    --bin)
      [[ $# -ge 2 && -x "$2/warvel-server" ]] || { echo "cluster-demo.sh: --bin names a folder with warvel-server" >&2; exit 2; }
      bin_dir=$(realpath "$2")
      shift 2
      ;;
    --check)
      check=1
      shift
      ;;
    *)
      echo "usage: bash scripts/cluster-demo.sh [--nodes N] [--bin DIR] [--check]" >&2
      exit 2
      ;;
  esac
done
if [[ -n "$check" && "${WVL_IN_NETNS:-}" != 1 ]]; then
  exec env WVL_IN_NETNS=1 unshare -n bash "$0" "${args[@]}"
fi
[[ "${WVL_IN_NETNS:-}" == 1 ]] && { ip link set lo up 2>/dev/null || true; }

SERVICE_PORT=8765      # HAProxy: the service's address
NODE_PORT_BASE=18760   # node i listens on 18760+i (as deploy/haproxy-warvel.cfg)
METRICS_PORT_BASE=19100
REDIS_PORT=16379       # not 6379, so a Redis of the machine's own is left alone
PG_BIN=/usr/lib/postgresql/15/bin

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Waits up to 10 s for a port to take connections.
await_port() {
  local n
  for ((n = 0; n < 100; n++)); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}
if listening "$SERVICE_PORT"; then
  echo "cluster-demo.sh: something already listens on 127.0.0.1:$SERVICE_PORT (a demo server?); stop it first." >&2
  exit 1
fi
for port in "$REDIS_PORT" $(seq $((NODE_PORT_BASE + 1)) $((NODE_PORT_BASE + nodes))) \
  $(seq $((METRICS_PORT_BASE + 1)) $((METRICS_PORT_BASE + nodes))); do
  if listening "$port"; then
    echo "cluster-demo.sh: port $port is taken; stop what listens there first." >&2
    exit 1
  fi
done

if [[ -n "$bin_dir" ]]; then
  BIN=$bin_dir
else
  bash scripts/install-deps.sh
  BUILD_DIR="${WVL_BUILD_DIR:-build}"
  cmake --preset default -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target warvel-server warvel-admin warvel_demo_crew warvel
  BIN="$BUILD_DIR/bin"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/warvel-cluster.XXXXXX")
chmod 0755 "$tmp"  # PostgreSQL's user must reach its folder inside
# The check leaves the user's data folder alone.
[[ -n "$check" ]] && export WVL_DATA_DIR="$tmp/data"
pids=()
node_pids=()
pg_started=""
as_pg=()

# Stops everything this script started, newest first, then removes the data.
stop_all() {
  trap - EXIT INT TERM HUP
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$pg_started" ]]; then
    "${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$tmp/pg/data" -m fast -w stop >/dev/null 2>&1 ||
      "${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$tmp/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap stop_all EXIT
trap 'echo; echo "Stopping the service..."; exit 130' INT TERM HUP

fail() {
  echo "cluster-demo.sh: $1" >&2
  [[ -n "${2:-}" && -f "$2" ]] && { echo "--- $2" >&2; tail -n 40 "$2" >&2; }
  exit 1
}

# Waits up to $2 tenths of a second for the file $1 to hold a line matching $3.
wait_for_line() {
  for ((n = 0; n < $2; n++)); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

random_secret() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }

# The one-node demo's certificate (127.0.0.1 and localhost) and its login:
# every node holds the same certificate, as every node of a real service
# holds the one for the service's address.
"$BIN/warvel_demo_crew" --demo-files >"$tmp/demo-files" || fail "the demo certificate could not be made"
ca=$(sed -n 's/^ca: //p' "$tmp/demo-files")
cert=$(sed -n 's/^cert: //p' "$tmp/demo-files")
key=$(sed -n 's/^key: //p' "$tmp/demo-files")
login=$(sed -n 's/^login: //p' "$tmp/demo-files")
password=$(sed -n 's/^password: //p' "$tmp/demo-files")
rm -f "$tmp/demo-files"

# PostgreSQL on a Unix socket in the temporary folder only (no TCP port).
mkdir -p "$tmp/pg"
if [[ $(id -u) == 0 ]]; then
  pg_user=postgres
  getent passwd postgres >/dev/null || pg_user=nobody
  chown "$pg_user" "$tmp/pg"
  as_pg=(runuser -u "$pg_user" --)
fi
"${as_pg[@]}" "$PG_BIN/initdb" -D "$tmp/pg/data" -A trust -U warvel -E UTF8 --locale=C.UTF-8 --no-sync \
  >"$tmp/pg/initdb.log" 2>&1 || fail "initdb failed" "$tmp/pg/initdb.log"
pg_started=1
"${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/server.log" -w -t 60 \
  -o "-c listen_addresses='' -k $tmp/pg" start >/dev/null || fail "PostgreSQL did not start" "$tmp/pg/server.log"
"${as_pg[@]}" "$PG_BIN/createdb" -h "$tmp/pg" -U warvel warvel || fail "createdb failed" "$tmp/pg/server.log"
database="postgresql:///warvel?host=$tmp/pg&user=warvel"
"$BIN/warvel-admin" --database "$database" migrate >/dev/null || fail "warvel-admin migrate failed"

# The demo login (shared, so the same login can sit in several windows) and
# the crew's accounts: a seat belongs to an account.
crew_password_file="$tmp/crew-password"
(umask 077 && random_secret >"$crew_password_file")
printf '%s\n' "$password" |
  "$BIN/warvel-admin" --database "$database" create "$login" --shared-test-account >/dev/null ||
  fail "the demo account could not be made"
for i in 1 2 3 4; do
  "$BIN/warvel-admin" --database "$database" create "demo-crew$i" <"$crew_password_file" >/dev/null ||
    fail "the crew account demo-crew$i could not be made"
done

# Redis with a password, on loopback only; the nodes read the password
# from a file (never from the command line, which ps shows).
bus_password_file="$tmp/bus-password"
(umask 077 && random_secret >"$bus_password_file")
mkdir -p "$tmp/redis"
(
  umask 077
  cat >"$tmp/redis/redis.conf" <<EOF
bind 127.0.0.1
port $REDIS_PORT
protected-mode yes
dir $tmp/redis
logfile $tmp/redis/redis.log
daemonize no
save ""
appendonly no
requirepass "$(cat "$bus_password_file")"
EOF
)
redis-server "$tmp/redis/redis.conf" &
pids+=($!)
await_port "$REDIS_PORT" || fail "Redis did not start" "$tmp/redis/redis.log"

# The nodes: one service through the shared database and the bus.
for ((i = 1; i <= nodes; i++)); do
  node_args=(--local --listen "127.0.0.1:$((NODE_PORT_BASE + i))" --database "$database"
    --trusted-proxy 127.0.0.1 --metrics "127.0.0.1:$((METRICS_PORT_BASE + i))"
    --bus "redis://127.0.0.1:$REDIS_PORT" --node "n$i")
  WVL_AUTH_MODE=accounts WVL_TLS_CERT="$cert" WVL_TLS_KEY="$key" WVL_BUS_PASSWORD_FILE="$bus_password_file" \
    "$BIN/warvel-server" "${node_args[@]}" 2>"$tmp/node$i.log" &
  pids+=($!)
  node_pids+=($!)
done
for ((i = 1; i <= nodes; i++)); do
  wait_for_line "$tmp/node$i.log" 300 "listening on 127.0.0.1:$((NODE_PORT_BASE + i))" ||
    fail "node n$i did not start" "$tmp/node$i.log"
done

# HAProxy with the deployed configuration's frontend and backend, less what
# needs the packaged service (chroot, user, syslog, the run folder), and one
# server line per node.
{
  sed -e '/^\s*\(chroot\|user\|group\|daemon\|log \/dev\/log\)/d' \
    -e "s|stats socket /run/haproxy/admin.sock|stats socket $tmp/haproxy.sock|" \
    -e "s|^\(\s*bind\) :8765|\1 127.0.0.1:$SERVICE_PORT|" \
    -e '/^\s*server node[0-9]* /d' deploy/haproxy-warvel.cfg
  for ((i = 1; i <= nodes; i++)); do
    echo "    server node$i 127.0.0.1:$((NODE_PORT_BASE + i))"
  done
} >"$tmp/haproxy.cfg"
haproxy -c -q -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 || fail "HAProxy refused its configuration" "$tmp/haproxy.log"
haproxy -db -f "$tmp/haproxy.cfg" >>"$tmp/haproxy.log" 2>&1 &
pids+=($!)
await_port "$SERVICE_PORT" || fail "HAProxy did not start" "$tmp/haproxy.log"
# Two health-check rounds bring the nodes in before the first player.
sleep 2.2

"$BIN/warvel_demo_crew" --ca "$ca" --password-file "$crew_password_file" --port "$SERVICE_PORT" \
  >"$tmp/crew.out" 2>"$tmp/crew.log" &
pids+=($!)
wait_for_line "$tmp/crew.out" 300 '^party: ' || fail "the crew did not get a party" "$tmp/crew.log"
code=$(sed -n 's/^party: //p' "$tmp/crew.out" | tail -n 1)
for ((n = 0; n < 100; n++)); do
  [[ $(grep -c ': in party ' "$tmp/crew.log") -ge 4 ]] && break
  sleep 0.1
done

# Where HAProxy put each crew member (they sign in from 127.0.0.11 to .14).
crew_names=("Demo Firme" "Demo Oscila" "Demo Sem Sinal" "Demo Vai e Volta")
placement() {
  local node=$1 i out=""
  for i in 0 1 2 3; do
    grep -q "accepted from 127.0.0.$((11 + i)) through a proxy" "$tmp/node$node.log" &&
      out+="${out:+, }${crew_names[i]}"
  done
  echo "${out:-no crew}"
}

[[ $nodes == 1 ]] && node_word=node || node_word=nodes
cat <<EOF

The party service runs on $nodes $node_word behind HAProxy:
  Address:       127.0.0.1:$SERVICE_PORT (HAProxy: leastconn, PROXY v2, health checks every second)
  Demo login:    $login
  Demo password: $password
  Party code:    ${code:0:4}-${code:4} (four crew members; join it from the client)
  Client:        bash scripts/run.sh   (or WVL_TLS_CA=$ca $BIN/warvel)
EOF
for ((i = 1; i <= nodes; i++)); do
  echo "  Node n$i:       pid ${node_pids[i - 1]}, 127.0.0.1:$((NODE_PORT_BASE + i)) ($(placement "$i"))"
  echo "                 metrics http://127.0.0.1:$((METRICS_PORT_BASE + i))/metrics, log $tmp/node$i.log"
done
cat <<EOF
  Crew's news:   $tmp/crew.log
Kill a node (kill -9 PID) to see its players move to the others. Ctrl-C stops everything.
EOF

if [[ -n "$check" ]]; then
  # HAProxy spreads the crew: with several nodes, a party across nodes.
  spread=0
  for ((i = 1; i <= nodes; i++)); do
    [[ $(placement "$i") != "no crew" ]] && spread=$((spread + 1))
  done
  [[ $nodes == 1 || $spread -ge 2 ]] || fail "HAProxy put the whole crew on one node" "$tmp/haproxy.log"
  # The demo login as the client signs in (from 127.0.0.5, so the nodes'
  # logs tell it from HAProxy's checks): through HAProxy into the crew's
  # party, until a roster shows all five online.
  python3 - "$ca" "$login" "$password" "$code" "$SERVICE_PORT" <<'PY' || fail "the demo login did not see its party of five" "$tmp/crew.log"
import json, socket, ssl, sys, time
ca, login, password, code, port = sys.argv[1:6]
context = ssl.create_default_context(cafile=ca)
raw = socket.create_connection(("127.0.0.1", int(port)), timeout=10, source_address=("127.0.0.5", 0))
stream = context.wrap_socket(raw, server_hostname="127.0.0.1")
auth = {"type": "auth", "player_name": "Ana", "protocol_version": 2, "client_version": "6.5.1",
        "client_instance_id": "00112233445566778899aabbccddeeff", "party": {"action": "join", "code": code},
        "email": login, "password": password}
stream.sendall((json.dumps(auth) + "\n").encode())
reader = stream.makefile("rb")
ready = json.loads(reader.readline())
if ready.get("type") != "ready":
    sys.exit(f"sign-in through HAProxy refused: {ready}")
party_id = ready["party"]["id"]
deadline = time.monotonic() + 30
seq = 0
while time.monotonic() < deadline:
    seq += 1
    beat = {"type": "heartbeat", "seq": seq,
            "metrics": {"rtt_ms": 20, "avg_rtt_ms": 20, "jitter_ms": 1, "loss_pct": 0.0}}
    stream.sendall((json.dumps(beat) + "\n" + json.dumps({"type": "roster_request"}) + "\n").encode())
    while True:
        line = json.loads(reader.readline())
        if line.get("type") == "pong":
            break
        if line.get("type") == "roster" and line.get("party_id") == party_id:
            players = line.get("players", [])
            if len(players) == 5 and all(p.get("online") for p in players):
                print("party of five seen: " + ", ".join(p["name"] for p in players))
                sys.exit(0)
    time.sleep(0.2)
sys.exit("no roster with all five online within 30 s")
PY
  exit 0
fi

# Runs until Ctrl-C; a node that dies (killed on purpose) leaves the rest running.
while true; do
  sleep 1 &
  wait $! || true
done
