#!/usr/bin/env bash
# Writes one channel's update manifest with an expiry and signs it with the
# offline release key (see scripts/release-key.sh and the README).
#   scripts/sign-release.sh --key KEY --version X.Y.Z --installer FILE --url URL
#                           [--notes TEXT] [--days N] [--public-key BASE64] --out DIR
# Writes DIR/update.json and DIR/update.json.sig; both go to the channel's
# folder side by side (the web host's /updates/ or the legacy channel's root).
#   --url         the installer's address on that channel, ending in
#                 "Warvel_Setup_X.Y.Z.exe" for the same version
#   --days        days until the manifest expires (default 30); re-sign before
#                 then, or every client's check fails with "Manifesto de
#                 atualização expirado."
#   --public-key  the build's WVL_RELEASE_PUBLIC_KEY (default: the .pub file
#                 beside KEY); the signature is checked against it before
#                 anything is left in DIR
set -euo pipefail

key="" version="" installer="" url="" notes="" days=30 public_key="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2" ;;
    --version) version="$2" ;;
    --installer) installer="$2" ;;
    --url) url="$2" ;;
    --notes) notes="$2" ;;
    --days) days="$2" ;;
    --public-key) public_key="$2" ;;
    --out) out="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$key" ] || [ -z "$version" ] || [ -z "$installer" ] || [ -z "$url" ] || [ -z "$out" ]; then
  echo "usage: $0 --key KEY --version X.Y.Z --installer FILE --url URL [--notes TEXT] [--days N] [--public-key B64] --out DIR" >&2
  exit 2
fi
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)" >&2; exit 1; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "version must be X.Y.Z" >&2; exit 1; }
[[ "$url" == https://*/Warvel_Setup_"$version".exe ]] || {
  echo "the installer address must be https://… /Warvel_Setup_$version.exe" >&2; exit 1; }
[[ "$days" =~ ^[1-9][0-9]*$ ]] && [ "$days" -le 366 ] || { echo "--days must be 1 to 366" >&2; exit 1; }
if [ -z "$public_key" ]; then
  public_key="$(tr -d '\n' < "${key%.key}.pub")"
fi

sha256="$(sha256sum -- "$installer" | cut -d' ' -f1)"
expires="$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%SZ)"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

# The client checks the signature over these exact bytes: they are published
# unchanged, never re-formatted.
jq -n --arg version "$version" --arg url "$url" --arg sha256 "$sha256" --arg notes "$notes" --arg expires "$expires" \
  '{version: $version, installer_url: $url, sha256: $sha256}
   + (if $notes == "" then {} else {notes: $notes} end)
   + {expires: $expires}' > "$work/update.json"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/update.json" -out "$work/signature.bin"
base64 -w0 "$work/signature.bin" > "$work/update.json.sig"
echo >> "$work/update.json.sig"

# Check against the key the build trusts: SubjectPublicKeyInfo for Ed25519 is
# a fixed 12-byte header followed by the 32 raw bytes.
{ printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; base64 -d <<< "$public_key"; } > "$work/public.der"
openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey "$work/public.der" \
  -in "$work/update.json" -sigfile "$work/signature.bin" >/dev/null || {
  echo "the signature does not verify with the public key $public_key" >&2; exit 1; }

mkdir -p -- "$out"
cp -- "$work/update.json" "$work/update.json.sig" "$out/"
echo "update.json (version $version, expires $expires) and update.json.sig written to $out"
