#!/usr/bin/env bash
# Fails when a shipped program or DLL names a place to load trust or code
# from that a user without administrator rights could create: OpenSSL's
# configuration, engine and module folders must lie under C:\Program Files,
# and no CA bundle or CA folder of the build machine may be compiled in (on
# Windows "/etc/ssl/..." is a folder on the current drive that any user may
# make). Debug file names of the build tree are not places anything is read
# from and are not looked at.
#   bash scripts/windows/compiled-paths.sh DIR
set -euo pipefail
dir="$1"
status=0 files=0 openssl=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  text="$( { strings -a "$file"; strings -a -el "$file"; } )"
  while IFS= read -r line; do
    [[ -n "$line" ]] || continue
    openssl=$((openssl + 1))
    value="${line#*: \"}"
    value="${value%\"}"
    if [[ "$value" != "C:/Program Files/"* ]]; then
      echo "compiled-paths: ${file#"$dir"/} has $line, a folder users may create" >&2
      status=1
    fi
  done < <(grep -oE '(OPENSSLDIR|ENGINESDIR|MODULESDIR): "[^"]*"' <<<"$text" || true)
  while IFS= read -r line; do
    [[ -n "$line" ]] || continue
    echo "compiled-paths: ${file#"$dir"/} names the CA location $line" >&2
    status=1
  done < <(grep -E '(/etc/(ssl|pki)|/usr/(local/)?share/(ssl|certs|ca-certificates)|ca-certificates\.crt|ca-bundle\.crt)' <<<"$text" || true)
done < <(find "$dir" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
[[ $files -gt 0 ]] || { echo "compiled-paths: no programs in $dir" >&2; exit 1; }
[[ $openssl -gt 0 ]] || { echo "compiled-paths: no OpenSSL folders found at all; is OpenSSL still linked in?" >&2; exit 1; }
[[ $status -eq 0 ]] && echo "compiled-paths: $files files; OpenSSL's $openssl folders under C:\\Program Files, no CA file of this machine"
exit $status
