#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client with the local
# release defaults (server 127.0.0.1). When nothing listens on 127.0.0.1:8765
# it first starts warvel-server in demo mode (its own CA, a demo account and
# simulated party members), points the client at the demo CA, prints the demo
# login and password, and stops the server again when the client exits.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BIN="${WVL_BUILD_DIR:-build}/bin"

# The demo server keeps its files under the client's data folder (WVL_DATA_DIR
# first), in demo-server/.
if [[ -n "${WVL_DATA_DIR+set}" ]]; then
  data_dir="$WVL_DATA_DIR"
elif [[ -n "${APPDATA+set}" ]]; then
  data_dir="$APPDATA/Warvel"
else
  data_dir="$HOME/Warvel"
fi
demo_dir="$data_dir/demo-server"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set)," >&2
  echo "so the overlay window cannot open. The offline self-check runs without one:" >&2
  echo "    QT_QPA_PLATFORM=offscreen $BIN/warvel --self-test /tmp/warvel-self-check" >&2
  echo "and so does the demo party server with the shell client (two terminals):" >&2
  echo "    $BIN/warvel-server --demo" >&2
  echo "    WVL_TLS_CA=$demo_dir/ca.crt $BIN/warvel-linkcheck --name Ana --login demo \\" >&2
  echo "      --party create:Auroria:Baratinha --seconds 90 < $demo_dir/password" >&2
  exit 1
fi

listening() { (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; }

server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -n "${info:-}" ]] && rm -f "$info"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

ca="" login="" password=""
if listening; then
  echo "run.sh: a party server already listens on 127.0.0.1:8765; the client uses it."
  if [[ -f "$demo_dir/ca.crt" ]]; then
    ca="$demo_dir/ca.crt"
    login="demo"
    password="$(cat "$demo_dir/password" 2>/dev/null || true)"
  fi
else
  info="$(mktemp)"
  server_log="${WVL_BUILD_DIR:-build}/demo-server.log"
  "$BIN/warvel-server" --demo >"$info" 2>"$server_log" &
  server_pid=$!
  # The server prints its three lines once it listens.
  for _ in $(seq 1 150); do
    grep -q '^password: ' "$info" 2>/dev/null && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "run.sh: the demo server did not start; its log ($server_log):" >&2
      cat "$server_log" >&2
      exit 1
    fi
    sleep 0.2
  done
  ca="$(sed -n 's/^ca: //p' "$info")"
  login="$(sed -n 's/^login: //p' "$info")"
  password="$(sed -n 's/^password: //p' "$info")"
  if [[ -z "$password" ]]; then
    echo "run.sh: the demo server did not report its login in time; log: $server_log" >&2
    exit 1
  fi
  echo "run.sh: demo party server on 127.0.0.1:8765 (log: $server_log)"
fi

if [[ -n "$ca" ]]; then
  export WVL_TLS_CA="$ca"
  echo "Demo login:    $login"
  echo "Demo password: $password"
  if [[ -n "$server_pid" ]]; then
    echo "Type any player name, create a party, and four simulated members join it."
  else
    echo "Against scripts/cluster-demo.sh, join the party by the code it printed; against"
    echo "warvel-server --demo, create a party and four simulated members join it."
  fi
fi
"$BIN/warvel" "$@"
