#!/usr/bin/env bash
# Makes the Ed25519 key pair that signs the update manifests. Run it once, on
# the offline release machine, by the one person who holds the release key.
#   scripts/release-key.sh [--no-passphrase] DIR
# DIR must lie outside this repository (removable, offline storage); an
# existing key there is never overwritten. Writes
#   DIR/warvel-release.key  the private key (PEM, passphrase-protected unless
#                           --no-passphrase), mode 0400
#   DIR/warvel-release.pub  Base64 of the 32 raw public-key bytes: the value of
#                           the build setting WVL_RELEASE_PUBLIC_KEY
set -euo pipefail

passphrase=(-aes-256-cbc)
if [ "${1:-}" = "--no-passphrase" ]; then
  passphrase=()
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--no-passphrase] DIR" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd -P)"
# Resolved before anything is created, so nothing is ever made inside.
dir="$(realpath -m -- "$1")"
case "$dir/" in
  "$repo"/*)
    echo "refusing: $dir lies inside the repository; keep the release key offline, outside it" >&2
    exit 1 ;;
esac
key="$dir/warvel-release.key"
pub="$dir/warvel-release.pub"
if [ -e "$key" ] || [ -e "$pub" ]; then
  echo "refusing: $dir already holds a release key" >&2
  exit 1
fi

umask 077
mkdir -p -- "$dir"
openssl genpkey -algorithm ed25519 "${passphrase[@]}" -out "$key"
chmod 400 "$key"
# The last 32 bytes of the DER public key are the raw Ed25519 key.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0 > "$pub"
echo >> "$pub"
chmod 444 "$pub"
echo "private key: $key (keep offline; never copy it into the repository or a build machine)"
echo "build with:  -DWVL_RELEASE_PUBLIC_KEY=$(cat "$pub")"
