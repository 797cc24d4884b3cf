#!/usr/bin/env bash
# Prints a file's SignatureReport (one compact JSON line: status,
# certificate_sha256, timestamped, version), the four facts PowerShell's
# Get-AuthenticodeSignature gives the client on Windows, read here with
# osslsigncode: "Valid" when the signature and its chain verify against
# CODE_CA, time-stamped when an RFC 3161 counter-signature verifies against
# TSA_CA, the signer certificate's SHA-256 and the version resource's
# FileVersion.
#   bash scripts/windows/signature-report.sh FILE CODE_CA TSA_CA
set -euo pipefail
file="$1" code_ca="$2" tsa_ca="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=NotSigned timestamped=false fingerprint=""
if osslsigncode extract-signature -in "$file" -out "$work/signature.p7" >/dev/null 2>&1; then
  status=HashMismatch
  if osslsigncode verify -CAfile "$code_ca" -TSA-CAfile "$tsa_ca" -in "$file" >"$work/verify.txt" 2>&1; then
    status=Valid
  fi
  grep -q '^Timestamp Server Signature verification: ok' "$work/verify.txt" && timestamped=true
  # The signer: the certificate for code signing among those the signature carries.
  openssl pkcs7 -inform DER -in "$work/signature.p7" -print_certs 2>/dev/null |
    awk '/BEGIN CERT/ {n++} {print > ("'"$work"'/cert" n ".pem")}'
  for cert in "$work"/cert*.pem; do
    if openssl x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing'; then
      fingerprint="$(openssl x509 -in "$cert" -outform DER | sha256sum | cut -d' ' -f1)"
      break
    fi
  done
fi
version="$( { x86_64-w64-mingw32-windres -i "$file" -O rc 2>/dev/null || true; } |
  sed -n 's/.*VALUE "FileVersion", "\([^"]*\)".*/\1/p' | head -1)"
jq -cn --arg status "$status" --arg sha "$fingerprint" --argjson ts "$timestamped" --arg version "$version" \
  '{status: $status, certificate_sha256: $sha, timestamped: $ts, version: (if $version == "" then null else $version end)}'
