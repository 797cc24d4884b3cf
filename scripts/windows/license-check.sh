#!/usr/bin/env bash
# Fails when a shipped program or DLL has no licence text: each .exe and .dll
# under the install folder must match a line of
# packaging/windows/shipped-licenses.txt, and every text that line names must
# be in licenses/ and not empty; licenses/LEIA-ME.txt must name the source
# packages with their versions.
#   bash scripts/windows/license-check.sh INSTALL_DIR
set -euo pipefail
dir="$1"
table="$(dirname "$0")/../../packaging/windows/shipped-licenses.txt"
fail=0 count=0
while IFS= read -r -d '' file; do
  rel="${file#"$dir"/}"
  count=$((count + 1))
  texts=""
  while read -r pattern rest; do
    [[ -z "$pattern" || "$pattern" == \#* ]] && continue
    # shellcheck disable=SC2053
    if [[ "${rel,,}" == ${pattern,,} ]]; then texts="$rest"; break; fi
  done <"$table"
  if [[ -z "$texts" ]]; then
    echo "license-check: $rel is shipped without a licence text (add it to $table)" >&2
    fail=1
    continue
  fi
  for text in $texts; do
    [[ -s "$dir/licenses/$text" ]] || { echo "license-check: $rel: licenses/$text is missing or empty" >&2; fail=1; }
  done
done < <(find "$dir" -type f \( -iname '*.exe' -o -iname '*.dll' \) -not -path "$dir/licenses/*" -print0)
while read -r package version; do
  grep -qF "$package $version" "$dir/licenses/LEIA-ME.txt" \
    || { echo "license-check: LEIA-ME.txt does not name $package $version" >&2; fail=1; }
done <"$dir/licenses/source-packages.txt"
[[ $count -gt 0 ]] || { echo "license-check: no programs in $dir" >&2; exit 1; }
[[ $fail -eq 0 ]] && echo "license-check: all $count shipped programs and DLLs have their licence texts in licenses/"
exit $fail
