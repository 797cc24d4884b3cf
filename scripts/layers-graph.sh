#!/usr/bin/env bash
# Draws the layer table (scripts/layers.txt) as docs/layers.svg: one box per
# folder, an arrow for each folder it may include, the lowest layer at the
# bottom. Every layer may include core/, so those arrows are left out. Needs graphviz (dot). Run it after changing the table; the picture
# is checked in.
#   scripts/layers-graph.sh [OUTPUT.svg]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/layers.svg}

{
  echo 'digraph layers {'
  echo '  rankdir=TB; nodesep=0.35; ranksep=0.45;'
  echo '  node [shape=box, style="rounded,filled", fontname="DejaVu Sans", fontsize=11];'
  echo '  edge [color="#777777", arrowsize=0.7];'
  while read -r folder uses_qt includes; do
    [[ -z "$folder" || "$folder" == \#* ]] && continue
    if [[ "$uses_qt" == yes ]]; then fill="#dbe8f7"; else fill="#eeeeee"; fi
    printf '  "%s" [fillcolor="%s"];\n' "$folder" "$fill"
    for below in ${includes//-/}; do
      if [[ "$below" == core ]]; then
        printf '  "%s" -> "%s" [style=invis];\n' "$folder" "$below"
        continue
      fi
      printf '  "%s" -> "%s";\n' "$folder" "$below"
    done
  done <scripts/layers.txt
  echo '  legend [shape=plaintext, style="", fontsize=10, label="blue: may use Qt · grey: no Qt\nan arrow: may include\nevery layer may include core"];'
  echo '}'
} | dot -Tsvg -o "$out"
echo "wrote $out"
