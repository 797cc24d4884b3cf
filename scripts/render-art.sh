#!/usr/bin/env bash
# Renders the brand art in assets/ from its SVG sources in assets/src:
#   warvel-logo.png, warvel-emblem.png  384 px: 64, 96 and 128 px are whole
#                                       divisions of it, so every handle size
#                                       scales down cleanly
#   ornamento-canto.png                 284 px, twice the largest corner
#   warvel.ico                          16 to 256 px, PNG-compressed entries
# Needs rsvg-convert (librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=assets/src
OUT=assets

render() { rsvg-convert --width "$2" --height "$2" --keep-aspect-ratio "$SRC/$1.svg" -o "$3"; }

render warvel-logo 384 "$OUT/warvel-logo.png"
render warvel-emblem 384 "$OUT/warvel-emblem.png"
render ornamento-canto 284 "$OUT/ornamento-canto.png"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  # The smallest sizes use the emblem: the medallion's ring eats a 16 px icon.
  if [ "$size" -le 24 ]; then src=warvel-emblem; else src=warvel-logo; fi
  render "$src" "$size" "$work/$size.png"
done

python3 - "$OUT/warvel.ico" "${sizes[@]/#/$work/}" <<'PYEOF'
# An ICO is a directory of images; Windows Vista and later read PNG entries.
import struct, sys
out, pngs = sys.argv[1], [p + ".png" for p in sys.argv[2:]]
blobs = [open(p, "rb").read() for p in pngs]
header = struct.pack("<HHH", 0, 1, len(blobs))
offset = len(header) + 16 * len(blobs)
entries = b""
for blob in blobs:
    width, height = struct.unpack(">II", blob[16:24])  # from the PNG's IHDR
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(blob), offset)
    offset += len(blob)
with open(out, "wb") as f:
    f.write(header + entries + b"".join(blobs))
PYEOF
echo "rendered: $OUT/warvel-logo.png $OUT/warvel-emblem.png $OUT/ornamento-canto.png $OUT/warvel.ico"
