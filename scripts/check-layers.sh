#!/usr/bin/env bash
# Fails when a file includes a folder that its layer may not include, or Qt
# where its layer has none. The table is scripts/layers.txt; a file belongs to
# the longest folder of the table that holds it.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
table=scripts/layers.txt

declare -A allowed qt
folders=()
while read -r folder uses_qt includes; do
    [[ -z "$folder" || "$folder" == \#* ]] && continue
    folders+=("$folder")
    qt[$folder]=$uses_qt
    allowed[$folder]=" $folder ${includes//-/} "
done <"$table"

# Sets `layer` to the table's folder of a path, or to nothing.
layer_of() {
    local path=$1 f
    layer=""
    for f in "${folders[@]}"; do
        if [[ "$path" == "$f/"* && ${#f} -gt ${#layer} ]]; then layer=$f; fi
    done
}

status=0
declare -A seen
tops=()
for folder in "${folders[@]}"; do
    top=${folder%%/*}
    [[ -n "${seen[$top]:-}" ]] || tops+=("$top")
    seen[$top]=1
done
while IFS=: read -r file line text; do
    layer_of "$file"
    from=$layer
    [[ -n "$from" ]] || continue
    if [[ "$text" =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        target=${BASH_REMATCH[1]}
        # The headers CMake generates from the release settings have no folder.
        [[ "$target" != */* && "$target" =~ ^release_[a-z_]+\.h$ ]] && continue
        layer_of "$target"
        if [[ -z "$layer" || "${allowed[$from]}" != *" $layer "* ]]; then
            echo "$file:$line: $from may not include \"$target\""
            status=1
        fi
    elif [[ "${qt[$from]}" == no && "$text" =~ \#[[:space:]]*include[[:space:]]*\<Q ]]; then
        echo "$file:$line: $from may not include Qt: $text"
        status=1
    fi
done < <(grep -rnE '^\s*#\s*include\s*["<]' "${tops[@]}" --include='*.h' --include='*.cpp' || true)
exit $status
