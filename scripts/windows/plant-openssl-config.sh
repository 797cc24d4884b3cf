#!/usr/bin/env bash
# Plants an openssl.cnf that would break every TLS connection (TLS 1.1 at
# most, while the client and the servers want 1.2 or later) in each folder an
# OpenSSL build might read it from on drive C: of the Wine prefix: the old
# build's OPENSSLDIR (this machine's library folder, on Windows a folder any
# user may create), OpenSSL's usual default and the folder the build now names.
# The Wine checks after it (link check, real window, update hand-over) run on
# drive C: and pass only if no program reads the file. First it shows that an
# OpenSSL that does read its configuration (Python's, here) is broken by it.
# WINEPREFIX is the caller's.
#   bash scripts/windows/plant-openssl-config.sh OLD_OPENSSLDIR
set -euo pipefail
old="$1"
fail() { echo "plant-openssl-config: $*" >&2; exit 1; }
config="$(mktemp)"
trap 'rm -f "$config"' EXIT
cat >"$config" <<'CNF'
openssl_conf = planted
[planted]
ssl_conf = planted_ssl
[planted_ssl]
system_default = planted_tls
[planted_tls]
MaxProtocol = TLSv1.1
CNF
max="$(OPENSSL_CONF="$config" python3 -c 'import ssl; print(ssl.create_default_context().maximum_version.name)')"
[[ "$max" == TLSv1_1 ]] || fail "the planted configuration has no effect even where it is read ($max)"
for folder in "$old" "/usr/local/ssl" "/Program Files/Warvel/OpenSSL/ssl" "/Program Files/Common Files/SSL"; do
  mkdir -p "$WINEPREFIX/drive_c$folder"
  cp "$config" "$WINEPREFIX/drive_c$folder/openssl.cnf"
  echo "plant-openssl-config: C:${folder//\//\\}\\openssl.cnf (allows TLS 1.1 at most where it is read)"
done
