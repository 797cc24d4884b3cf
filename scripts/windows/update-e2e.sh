#!/usr/bin/env bash
# The update hand-over end to end under Wine (WINEPREFIX is the caller's):
# installs release OLD silently, points the installed client's legacy update
# channel (https://127.0.0.1:8766/, the release's server address) at a local
# HTTPS server that offers NEW with a manifest signed by KEY, starts the
# client on a virtual X screen and answers its question with Yes. The client
# must download and check the installer, start it with the three switches and
# quit; NEW is then the installed version.
#   bash scripts/windows/update-e2e.sh OLD_SETUP NEW_SETUP NEW_VERSION RELEASE_KEY OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old_setup="$1" new_setup="$2" new_version="$3" key="$4" out="$5"
rm -rf "$out"; mkdir -p "$out/channel" "$out/pki"
out="$(cd "$out" && pwd)"
fail() { echo "update-e2e: $*" >&2; exit 1; }
source "$(dirname "$0")/x-screen.sh"

source "$(dirname "$0")/wine-profile.sh"

wine "$old_setup" /SILENT /CLOSEAPPLICATIONS /NORESTART || fail "the first install failed"
sleep 2
wineserver -k 2>/dev/null || true
old_version="$(installed_version)"
echo "update-e2e: $old_version installed"

# The channel's CA takes the place of the release's certs/server.crt, as the
# release machine puts the service's own CA there.
pki="$out/pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Warvel canal de teste" \
  -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') -out "$pki/server.crt" 2>/dev/null
cp "$pki/ca.crt" "$app/certs/server.crt"

cp "$new_setup" "$out/channel/"
bash "$here/../sign-release.sh" --key "$key" --version "$new_version" --installer "$new_setup" \
  --url "https://127.0.0.1:8766/Warvel_Setup_$new_version.exe" --days 2 --out "$out/channel" >/dev/null
python3 - "$out/channel" "$pki/server.crt" "$pki/server.key" >"$out/channel.log" 2>&1 <<'PYEOF' &
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 8766), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", flush=True)
server.serve_forever()
PYEOF
pids+=($!)
for _ in $(seq 50); do grep -q serving "$out/channel.log" && break; sleep 0.1; done

in_wine_desktop "$app/warvel.exe" >"$out/client.out" 2>&1 &
pids+=($!)
question=""
for _ in $(seq 300); do
  question=$(xdotool search --onlyvisible --name 'Atualização disponível' 2>/dev/null | head -1 || true)
  [[ -n "$question" ]] && break
  sleep 0.2
done
[[ -n "$question" ]] || { cat "$data/client.log" >&2 2>/dev/null; fail "the client asked nothing"; }
sleep 1
import -window root "$out/question.png"
focus_wine_desktop || fail "no Wine desktop to answer in"
xdotool key Return

for _ in $(seq 300); do
  [[ "$(installed_version)" == "$new_version" ]] && break
  sleep 0.5
done
grep -a 'Atualização baixada' "$data/client.log" | tail -1 || true
[[ "$(installed_version)" == "$new_version" ]] || { tail -20 "$data/client.log" >&2; fail "still $(installed_version)"; }
grep -q "GET /Warvel_Setup_$new_version.exe" "$out/channel.log" || fail "the installer was not fetched from the channel"
echo "update-e2e: on consent the client fetched and checked $new_version, handed over and quit; $new_version is installed"
