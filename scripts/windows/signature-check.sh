#!/usr/bin/env bash
# The installer's signature as the client judges it: its SignatureReport
# (scripts/windows/signature-report.sh) must pass validate_signature_report
# for VERSION with the signing certificate's fingerprint as the trusted list
# (signature_report_check, from the Linux build), and an unsigned program must
# fail it. Signing material: the WVL_CODESIGN_* and WVL_TIMESTAMP_CAFILE of
# scripts/windows/installer.sh.
#   bash scripts/windows/signature-check.sh SETUP VERSION UNSIGNED_EXE CHECKER OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
setup="$1" version="$2" unsigned="$3" checker="$4" out="$5"
mkdir -p "$out"
fail() { echo "signature-check: $*" >&2; exit 1; }
fingerprint="$(openssl x509 -in "$WVL_CODESIGN_CERT" -outform DER | sha256sum | cut -d' ' -f1)"
report() { bash "$here/signature-report.sh" "$1" "$WVL_CODESIGN_CAFILE" "$WVL_TIMESTAMP_CAFILE"; }

report "$setup" >"$out/setup.json"
echo "signature-check: $(basename "$setup"): $(cat "$out/setup.json")"
verdict="$("$checker" "$out/setup.json" "$version" "$fingerprint")" || fail "the installer is refused: $verdict"
echo "signature-check: validate_signature_report accepts it for $version, signer $fingerprint"

report "$unsigned" >"$out/unsigned.json"
verdict="$("$checker" "$out/unsigned.json" "$version" "$fingerprint")" && fail "an unsigned program passes"
[[ "$verdict" == "A assinatura digital do instalador não é válida." ]] || fail "an unsigned program: $verdict"
verdict="$("$checker" "$out/setup.json" "$version" "$(printf '%064d' 0)")" && fail "another signer passes"
[[ "$verdict" == "O instalador não foi assinado pelo editor do Warvel." ]] || fail "another signer: $verdict"
echo "signature-check: an unsigned program and an unlisted signer are refused"
