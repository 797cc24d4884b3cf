#!/usr/bin/env bash
# Fails when a program or DLL in the given folders imports a DLL that is
# neither beside the program (the first folder) nor part of Windows. Wine's
# own builds of the system DLLs stand for "part of Windows".
#   bash scripts/windows/dll-closure.sh PROGRAM_DIR [MORE_DIRS...]
set -euo pipefail
program_dir="$1"
system_dir=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[[ -d "$system_dir" ]] || { echo "dll-closure: no Wine system DLLs in $system_dir" >&2; exit 1; }

declare -A present system
for f in "$program_dir"/*.dll; do present[$(basename "${f,,}")]=1; done
for f in "$system_dir"/*.dll; do system[$(basename "${f,,}")]=1; done

status=0
for dir in "$@"; do
  for file in "$dir"/*.exe "$dir"/*.dll; do
    [[ -f "$file" ]] || continue
    while read -r name; do
      name="${name,,}"
      [[ -n "${present[$name]:-}" || -n "${system[$name]:-}" ]] && continue
      # API set names, resolved by the Windows loader itself.
      [[ "$name" == api-ms-win-* || "$name" == ext-ms-win-* ]] && continue
      echo "dll-closure: $file needs $name, which is not shipped" >&2
      status=1
    done < <(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ {print $3}')
  done
done
[[ $status -eq 0 ]] && echo "dll-closure: every DLL the programs load is shipped or part of Windows"
exit $status
