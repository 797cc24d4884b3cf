#!/usr/bin/env bash
# Makes throw-away signing material for a TESTE build (never for publishing):
# a self-signed code-signing certificate, and a time-stamping authority (its
# own root and a certificate for time stamps only) with the configuration
# OpenSSL's `ts -reply` answers RFC 3161 requests with
# (scripts/windows/timestamp-server.py serves it on 127.0.0.1). Kept when
# already there.
#   bash scripts/windows/test-signing.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
[[ -f tsa.cnf ]] && exit 0
quiet() { "$@" 2>/dev/null; }
quiet openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=Warvel TESTE de assinatura" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" -keyout code.key -out code.crt
quiet openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=Warvel TESTE carimbo de tempo raiz" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" -keyout tsa-root.key -out tsa-root.crt
quiet openssl req -newkey rsa:3072 -nodes -subj "/CN=Warvel TESTE carimbo de tempo" -keyout tsa.key -out tsa.csr
quiet openssl x509 -req -in tsa.csr -CA tsa-root.crt -CAkey tsa-root.key -CAcreateserial -days 30 -out tsa.crt \
  -extfile <(printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n')
echo 01 >tsa-serial
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = local
[ local ]
serial = $PWD/tsa-serial
signer_cert = $PWD/tsa.crt
certs = $PWD/tsa-root.crt
signer_key = $PWD/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.57264.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = yes
ess_cert_id_alg = sha256
CNF
