#!/usr/bin/env bash
# Fails when a program or DLL in the given folders imports a DLL that is
# neither beside the program (the first folder) nor on the fixed list of
# DLLs a clean 64-bit Windows 10 has (packaging/windows/windows10-system-dlls.txt).
# What Wine happens to provide does not count: a DLL Wine has and a fresh
# Windows lacks would otherwise go unnoticed until a user's first start.
#   bash scripts/windows/dll-closure.sh PROGRAM_DIR [MORE_DIRS...]
set -euo pipefail
program_dir="$1"
allow_list="$(dirname "$0")/../../packaging/windows/windows10-system-dlls.txt"
[[ -f "$allow_list" ]] || { echo "dll-closure: no list of Windows' DLLs at $allow_list" >&2; exit 1; }

declare -A present system
for f in "$program_dir"/*.dll; do present[$(basename "${f,,}")]=1; done
while read -r name; do
  [[ -z "$name" || "$name" == \#* ]] || system[${name,,}]=1
done <"$allow_list"

status=0
for dir in "$@"; do
  for file in "$dir"/*.exe "$dir"/*.dll; do
    [[ -f "$file" ]] || continue
    while read -r name; do
      name="${name,,}"
      [[ -n "${present[$name]:-}" || -n "${system[$name]:-}" ]] && continue
      echo "dll-closure: $file needs $name, which is neither shipped nor part of a clean Windows 10" >&2
      status=1
    done < <(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ {print $3}')
  done
done
[[ $status -eq 0 ]] && echo "dll-closure: every DLL the programs load is shipped or part of a clean Windows 10"
exit $status
