#!/usr/bin/env bash
# Prints the project's own targets and what each links of them, one line per
# target ("target -> dependency, ..."), from CMake's --graphviz output. Only
# configures, in a temporary folder; tests, benchmarks, external libraries and
# the donors of the precompiled headers are left out.
# Usage: scripts/target-graph.sh [SOURCE_DIR]
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
OPTIONS
# CMake reads the options from the build folder.
mkdir "$work/build"
mv "$work/CMakeGraphVizOptions.cmake" "$work/build/"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DWVL_BUILD_TESTS=OFF -DWVL_BUILD_BENCH=OFF \
    --graphviz="$work/targets.dot" >/dev/null

# The dot file names each node once ("nodeN [ label = "name" ...]") and its
# edges as "nodeA -> nodeB"; turn them into lines of names.
awk '
    /^[ \t]*"node[0-9]+" \[ label = / {
        match($0, /"node[0-9]+"/); id = substr($0, RSTART, RLENGTH)
        match($0, /label = "[^"]+"/); name = substr($0, RSTART + 9, RLENGTH - 10)
        # The precompiled headers'"'"' donors build nothing anyone links.
        if (name ~ /^warvel_pch_/) next
        names[id] = name; order[++count] = id
    }
    /^[ \t]*"node[0-9]+" -> "node[0-9]+"/ {
        split($0, parts, "\""); from = "\"" parts[2] "\""; to = "\"" parts[4] "\""
        deps[from] = deps[from] (deps[from] == "" ? "" : ", ") to
    }
    END {
        for (i = 1; i <= count; ++i) {
            id = order[i]; line = names[id]
            n = split(deps[id], list, ", ")
            text = ""
            for (j = 1; j <= n; ++j) if (list[j] in names) text = text (text == "" ? "" : ", ") names[list[j]]
            print line (text == "" ? "" : " -> " text)
        }
    }' "$work/targets.dot" | sort
