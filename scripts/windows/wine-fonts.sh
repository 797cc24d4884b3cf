#!/usr/bin/env bash
# Wine has no Segoe UI, which the Windows client's style sheets name and its
# self-check requires. Puts stand-ins into the prefix's C:\windows\Fonts under
# the Windows file and family names, made from the open fonts the Linux build
# stands in with (Noto Sans for the text, DejaVu Sans for the symbols).
# WINEPREFIX is the caller's.
set -euo pipefail
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
/usr/bin/python3 - "$fonts" <<'PYEOF'
import sys
from fontTools.ttLib import TTFont
out = sys.argv[1]
for source, target, family, style in [
    ("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", "segoeui.ttf", "Segoe UI", "Regular"),
    ("/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf", "segoeuib.ttf", "Segoe UI", "Bold"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "seguisym.ttf", "Segoe UI Symbol", "Regular"),
]:
    font = TTFont(source)
    names = font["name"]
    for record in list(names.names):
        if record.nameID in (1, 16):
            names.setName(family, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (2, 17):
            names.setName(style, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (4,):
            names.setName(family + ("" if style == "Regular" else " " + style), 4, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 6:
            names.setName((family + "-" + style).replace(" ", ""), 6, record.platformID, record.platEncID, record.langID)
    font.save(f"{out}/{target}")
PYEOF
echo "wine-fonts: Segoe UI stand-ins in $(ls "$fonts"/seg*.ttf | wc -l) files"
