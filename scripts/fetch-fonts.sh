#!/usr/bin/env bash
# Rebuilds the brand fonts in assets/fonts from their npm packages (both are
# under the SIL Open Font License): the WOFF2 files of the latin subset become
# TTF with woff2_decompress, and a static SemiBold instance of the variable
# Cinzel is cut with fontTools, because Qt 6.4 ignores the wght axis and would
# otherwise fake the weight-600 buttons with a synthetic bold.
# Needs: npm, woff2_decompress (woff2), Debian's python3 with fontTools.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=assets/fonts
CINZEL=@fontsource-variable/cinzel@5.3.0
DECORATIVE=@fontsource/cinzel-decorative@5.3.0
PY=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "$CINZEL" "$DECORATIVE" >/dev/null)
for archive in "$work"/*.tgz; do
  dir="${archive%.tgz}"
  mkdir -p "$dir" && tar xzf "$archive" -C "$dir"
done
cinzel_pkg=$(ls -d "$work"/fontsource-variable-cinzel-*/package)
decorative_pkg=$(ls -d "$work"/fontsource-cinzel-decorative-*/package)

cp "$cinzel_pkg/files/cinzel-latin-wght-normal.woff2" "$work/Cinzel[wght].woff2"
cp "$decorative_pkg/files/cinzel-decorative-latin-700-normal.woff2" "$work/CinzelDecorative-Bold.woff2"
woff2_decompress "$work/Cinzel[wght].woff2"
woff2_decompress "$work/CinzelDecorative-Bold.woff2"

mkdir -p "$OUT"
cp "$work/Cinzel[wght].ttf" "$OUT/Cinzel[wght].ttf"
cp "$work/CinzelDecorative-Bold.ttf" "$OUT/CinzelDecorative-Bold.ttf"
cp "$cinzel_pkg/LICENSE" "$OUT/cinzel-OFL.txt"
cp "$decorative_pkg/LICENSE" "$OUT/cinzeldecorative-OFL.txt"

# The static instance keeps the family name "Cinzel" and says SemiBold (600),
# so a style asking for Cinzel at weight 600 matches a real face.
"$PY" -m fontTools.varLib.instancer "$OUT/Cinzel[wght].ttf" wght=600 -q -o "$work/Cinzel-SemiBold.ttf"
"$PY" - "$work/Cinzel-SemiBold.ttf" "$OUT/Cinzel-SemiBold.ttf" <<'PYEOF'
import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
names = font["name"]
for rec in list(names.names):
    if rec.nameID in (16, 17) or rec.nameID > 255:
        names.removeNames(nameID=rec.nameID)
names.setName("Cinzel", 1, 3, 1, 0x409)
names.setName("SemiBold", 2, 3, 1, 0x409)
names.setName("Cinzel SemiBold", 4, 3, 1, 0x409)
names.setName("Cinzel-SemiBold", 6, 3, 1, 0x409)
names.setName("2.000;NONE;Cinzel-SemiBold", 3, 3, 1, 0x409)
font["OS/2"].usWeightClass = 600
font["OS/2"].fsSelection &= ~0b1100001  # neither italic, bold nor regular
font["head"].macStyle = 0
if "STAT" in font:
    del font["STAT"]
font.save(sys.argv[2])
PYEOF

# Every Portuguese letter and digit the interface shows must have a glyph.
"$PY" - "$OUT"/*.ttf <<'PYEOF'
import sys
from fontTools.ttLib import TTFont
needed = "ÁÀÂÃÉÊÍÓÔÕÚÜÇáàâãéêíóôõúüç0123456789"
for path in sys.argv[1:]:
    cmap = TTFont(path).getBestCmap()
    missing = [c for c in needed if ord(c) not in cmap]
    if missing:
        sys.exit(f"{path}: no glyph for {''.join(missing)}")
    print(f"{path}: ok")
PYEOF
