#!/usr/bin/env bash
# Signs a copy of the staged client (every program and DLL it ships), builds
# the installer with makensis and signs it and its uninstaller, each with an
# RFC 3161 time stamp, and checks every signature and time stamp with
# osslsigncode. The signing material comes from the caller:
#   WVL_CODESIGN_CERT, WVL_CODESIGN_KEY   the code-signing certificate and key
#   WVL_CODESIGN_CAFILE                   the root its chain is checked against
#   WVL_TIMESTAMP_URL                     the RFC 3161 time-stamping service
#   WVL_TIMESTAMP_CAFILE                  the root of that service's certificate
# (scripts/windows-release.sh makes throw-away ones for a TESTE build.)
#   bash scripts/windows/installer.sh STAGE_DIR OUT_DIR VERSION [NAME_SUFFIX]
# NAME_SUFFIX ("-TESTE") goes into the installer's name. Prints its path last.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
stage="$1" out="$2" version="$3" suffix="${4:-}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "installer: $*" >&2; exit 1; }
for name in WVL_CODESIGN_CERT WVL_CODESIGN_KEY WVL_CODESIGN_CAFILE WVL_TIMESTAMP_URL WVL_TIMESTAMP_CAFILE; do
  [[ -n "${!name:-}" ]] || fail "$name is not set: no signing without the certificate and a time-stamping service"
done

# Signs FILE in place (osslsigncode writes a new file) and checks the
# signature, its chain and its time stamp.
sign() {
  osslsigncode sign -certs "$WVL_CODESIGN_CERT" -key "$WVL_CODESIGN_KEY" -h sha256 -n "Warvel" \
    -i "https://localhost/" -ts "$WVL_TIMESTAMP_URL" -in "$1" -out "$1.signed" >/dev/null \
    || fail "could not sign $1"
  mv "$1.signed" "$1"
  osslsigncode verify -CAfile "$WVL_CODESIGN_CAFILE" -TSA-CAfile "$WVL_TIMESTAMP_CAFILE" -in "$1" >"$1.verify" 2>&1 \
    || { cat "$1.verify" >&2; fail "the signature of $1 does not verify"; }
  grep -q '^Timestamp Server Signature verification: ok' "$1.verify" || fail "the signature of $1 has no valid time stamp"
  rm -f "$1.verify"
}

# The installer's files: a copy of the stage, every program and DLL signed.
rm -rf "$out/files"
cp -r "$stage" "$out/files"
stage="$out/files"
signed=0
while IFS= read -r -d '' file; do
  sign "$file"
  signed=$((signed + 1))
done < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
echo "installer: $signed programs and DLLs signed and time-stamped" >&2

# The install list (install-files.txt, CR LF, paths under the folder with
# backslashes) goes in with the files; IsCurrentFile lets an upgrade keep
# what this version installs (packaging/windows/install-list.nsh). Names
# are ASCII: NSIS reads the list in the ANSI code page.
(
  cd "$stage"
  find . -type f ! -name '*.a' ! -name '*.pdb' | sed 's|^\./||' | LC_ALL=C sort
) >"$out/files.list"
LC_ALL=C grep -n '[^ -~]' "$out/files.list" && fail "a staged file name is not ASCII"
sed 's|/|\\|g; s|$|\r|' "$out/files.list" >"$stage/install-files.txt"
{
  echo '; Made by scripts/windows/installer.sh: $R1 = 1 when this version installs $R0.'
  echo 'Function IsCurrentFile'
  echo '  StrCpy $R1 1'
  sed 's|/|\\|g; s|.*|  StrCmp $R0 "&" found|' "$out/files.list"
  echo '  StrCpy $R1 0'
  echo '  found:'
  echo 'FunctionEnd'
} >"$out/current-files.nsh"

# The uninstaller is written by makensis and signed before it is packed.
cat >"$out/sign-uninstaller.sh" <<SH
#!/usr/bin/env bash
set -euo pipefail
$(for name in WVL_CODESIGN_CERT WVL_CODESIGN_KEY WVL_CODESIGN_CAFILE WVL_TIMESTAMP_URL WVL_TIMESTAMP_CAFILE; do
    printf 'export %s=%q\n' "$name" "${!name}"; done)
$(declare -f fail sign)
sign "\$1"
SH
setup="$out/Warvel_Setup_$version$suffix.exe"
rm -f "$setup"
makensis -V2 -DAppVersion="$version" -DSetupSuffix="$suffix" -DStageDir="$stage" -DOutDir="$out" \
  "-DSignUninstaller=bash $out/sign-uninstaller.sh" "$here/../../packaging/windows/warvel.nsi" >&2
[[ -f "$setup" ]] || fail "makensis made no installer"
sign "$setup"
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes, signed, time-stamped and verified" >&2
echo "$setup"
