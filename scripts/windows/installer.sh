#!/usr/bin/env bash
# Signs a copy of the staged client, builds the installer with makensis and signs it,
# then checks both signatures with osslsigncode. The signing certificate is a
# throw-away one made here (the release key stays off this machine): the step
# is exercised, not trusted by anyone.
#   bash scripts/windows/installer.sh STAGE_DIR OUT_DIR VERSION
# Prints the installer's path last.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
stage="$1" out="$2" version="$3"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "installer: $*" >&2; exit 1; }

cert="$out/signing/cert.pem" key="$out/signing/key.pem"
if [[ ! -f "$cert" ]]; then
  mkdir -p "$out/signing"
  openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=Warvel teste de assinatura" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$key" -out "$cert" 2>/dev/null
fi
# Signs FILE in place (osslsigncode writes a new file).
sign() {
  osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Warvel" -i "https://localhost/" \
    -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
  osslsigncode verify -CAfile "$cert" -in "$1" >/dev/null || fail "the signature of $1 does not verify"
}
export -f sign fail
export cert key

# The installer's files: a copy of the stage, programs signed.
rm -rf "$out/files"
cp -r "$stage" "$out/files"
stage="$out/files"
sign "$stage/warvel.exe"
sign "$stage/warvel-linkcheck.exe"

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
cert="$cert" key="$key"
$(declare -f fail sign)
sign "\$1"
SH
setup="$out/Warvel_Setup_$version.exe"
rm -f "$setup"
makensis -V2 -DAppVersion="$version" -DStageDir="$stage" -DOutDir="$out" \
  "-DSignUninstaller=bash $out/sign-uninstaller.sh" "$here/../../packaging/windows/warvel.nsi" >&2
[[ -f "$setup" ]] || fail "makensis made no installer"
sign "$setup"
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes, signed and verified" >&2
echo "$setup"
