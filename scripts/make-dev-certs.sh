#!/usr/bin/env bash
# Makes a local development CA and a party-server certificate for running the
# client against a server on this machine. Never commit what it writes: the
# output folder lies under build/, which git ignores.
#   scripts/make-dev-certs.sh [ADDRESS ...]   (default 127.0.0.1)
# Then: WVL_TLS_CA=build/dev-certs/ca.crt for the client, and
#       WVL_TLS_CERT=build/dev-certs/server.crt WVL_TLS_KEY=build/dev-certs/server.key for the server.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${WVL_DEV_CERTS:-build/dev-certs}"
mkdir -p "$OUT"
chmod 700 "$OUT"
addresses=("${@:-127.0.0.1}")
san="DNS:localhost"
for address in "${addresses[@]}"; do san="$san,IP:$address"; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Warvel Dev CA" -keyout "$OUT/ca.key" -out "$OUT/ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=Warvel Dev Party Server" -keyout "$OUT/server.key" -out "$OUT/server.csr" 2>/dev/null
openssl x509 -req -in "$OUT/server.csr" -CA "$OUT/ca.crt" -CAkey "$OUT/ca.key" -CAcreateserial -days 30 \
  -extfile <(printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san") \
  -out "$OUT/server.crt" 2>/dev/null
rm -f "$OUT/server.csr" "$OUT/ca.srl"
chmod 600 "$OUT"/*.key
echo "CA:     $OUT/ca.crt"
echo "server: $OUT/server.crt ($san)"
