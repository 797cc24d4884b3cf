#!/usr/bin/env bash
# The update hand-over end to end under Wine (WINEPREFIX is the caller's),
# through the primary channel (https://WEB_HOST/updates/update.json) and
# Windows' own root store: installs release OLD silently and serves NEW from
# a local HTTPS server on 127.0.0.1:443 whose throw-away CA is known to
# nothing yet. The legacy channel (127.0.0.1:8766) stays silent, so only the
# primary one can answer.
#   1. The channel's CA is planted where the old build's curl looked for its
#      CA bundle (C:\etc\ssl\certs\ca-certificates.crt, a file any user may
#      write): the client's check must still fail.
#   2. The CA goes into the current user's root store through the Windows API
#      (add-user-root.c): now the client asks, and on Yes downloads and checks
#      the installer, starts it with the three switches and quits; NEW is then
#      the installed version.
# Port 443 needs root and a network namespace of its own (unshare -n).
#   bash scripts/windows/update-e2e.sh OLD_SETUP NEW_SETUP NEW_VERSION RELEASE_KEY OUT_DIR [WEB_HOST]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old_setup="$1" new_setup="$2" new_version="$3" key="$4" out="$5" web_host="${6:-localhost}"
rm -rf "$out"; mkdir -p "$out/channel/updates" "$out/pki"
out="$(cd "$out" && pwd)"
fail() { echo "update-e2e: $*" >&2; exit 1; }
source "$here/x-screen.sh"
source "$here/wine-profile.sh"
# Windows programs start on drive C:, so a Unix path compiled into a library
# names a folder under C:\ as it would on Windows.
cd "$WINEPREFIX/drive_c"

wine "$old_setup" /SILENT /CLOSEAPPLICATIONS /NORESTART || fail "the first install failed"
sleep 2
wineserver -k 2>/dev/null || true
old_version="$(installed_version)"
echo "update-e2e: $old_version installed"

pki="$out/pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Warvel canal de teste" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
openssl x509 -in "$pki/ca.crt" -outform DER -out "$pki/ca.der"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$web_host" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' "$web_host") \
  -out "$pki/server.crt" 2>/dev/null

cp "$new_setup" "$out/channel/updates/Warvel_Setup_$new_version.exe"
bash "$here/../sign-release.sh" --key "$key" --version "$new_version" \
  --installer "$out/channel/updates/Warvel_Setup_$new_version.exe" \
  --url "https://$web_host/updates/Warvel_Setup_$new_version.exe" --days 2 --out "$out/channel/updates" >/dev/null
python3 - "$out/channel" "$pki/server.crt" "$pki/server.key" >"$out/channel.log" 2>&1 <<'PYEOF' &
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", flush=True)
server.serve_forever()
PYEOF
pids+=($!)
for _ in $(seq 50); do grep -q serving "$out/channel.log" && break; sleep 0.1; done
grep -q serving "$out/channel.log" || { cat "$out/channel.log" >&2; fail "no channel on 127.0.0.1:443 (run inside unshare -n as root)"; }

log="$data/client.log"
# Step 1: trust only where the old build's curl looked.
mkdir -p "$WINEPREFIX/drive_c/etc/ssl/certs"
cp "$pki/ca.crt" "$WINEPREFIX/drive_c/etc/ssl/certs/ca-certificates.crt"
mkdir -p "$data"
: >"$log"
in_wine_desktop "$app/warvel.exe" >"$out/client-1.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -qa 'Falha ao verificar atualização' "$log" 2>/dev/null && break; sleep 0.3; done
failure="$(grep -a 'Falha ao verificar atualização' "$log" | tail -1 || true)"
[[ -n "$failure" ]] || { tail -20 "$log" >&2; fail "with the CA only in C:\\etc\\ssl the check did not fail"; }
[[ -z "$(xdotool search --onlyvisible --name 'Atualização disponível' 2>/dev/null || true)" ]] \
  || fail "the client offered the update with the CA only in C:\\etc\\ssl"
echo "update-e2e: the CA in C:\\etc\\ssl\\certs\\ca-certificates.crt is not trusted: ${failure#*| }"
wineserver -k 2>/dev/null || true
sleep 1

# Step 2: the CA in the current user's root store.
x86_64-w64-mingw32-gcc-posix -O2 "$here/add-user-root.c" -o "$out/add-user-root.exe" -lcrypt32
wine "$out/add-user-root.exe" "$(winepath -w "$pki/ca.der")" || fail "could not add the CA to CurrentUser\\Root"
in_wine_desktop "$app/warvel.exe" >"$out/client-2.out" 2>&1 &
pids+=($!)
question=""
for _ in $(seq 300); do
  question=$(xdotool search --onlyvisible --name 'Atualização disponível' 2>/dev/null | head -1 || true)
  [[ -n "$question" ]] && break
  sleep 0.2
done
[[ -n "$question" ]] || { tail -20 "$log" >&2 2>/dev/null; fail "the client asked nothing"; }
sleep 1
import -window root "$out/question.png"
grep -q "GET /updates/update.json" "$out/channel.log" || fail "the manifest did not come from the primary channel"
focus_wine_desktop || fail "no Wine desktop to answer in"
xdotool key Return

for _ in $(seq 300); do
  [[ "$(installed_version)" == "$new_version" ]] && break
  sleep 0.5
done
grep -a 'Atualização baixada' "$log" | tail -1 || true
[[ "$(installed_version)" == "$new_version" ]] || { tail -20 "$log" >&2; fail "still $(installed_version)"; }
grep -q "GET /updates/Warvel_Setup_$new_version.exe" "$out/channel.log" || fail "the installer was not fetched from the channel"
echo "update-e2e: through the primary channel and Windows' root store the client fetched and checked $new_version, handed over and quit; $new_version is installed"
