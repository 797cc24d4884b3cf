#!/usr/bin/env bash
# Runs the Windows program's self-check under Wine, then the Linux build's,
# both on the offscreen platform, and compares their screenshots: the same
# set, the same sizes, and the share of pixels that differ by more than a
# small colour tolerance, printed per picture and bounded (WVL_SHOT_BOUND,
# in percent). The brand fonts ship with the program, so only text in the
# system's fallback font and the font rasterisers' edges may differ, and
# what a text's width places: about 2-4 % of a text-heavy page. 6 % leaves
# room for that and still fails on a wrong font, a moved block or a missing
# ornament, each of which costs well over 10 %.
#   bash scripts/windows/self-test.sh WARVEL_EXE OUT_DIR [LINUX_WARVEL]
set -euo pipefail
exe="$1" out="$2" linux="${3:-build/bin/warvel}"
bound="${WVL_SHOT_BOUND:-6}"
rm -rf "$out"; mkdir -p "$out"

fail() { echo "self-test: $*" >&2; exit 1; }
status=0
QT_QPA_PLATFORM=offscreen timeout 180 "$(dirname "$0")/wine-run.sh" "$exe" --self-test "$(winepath -w "$out/windows")" \
  >"$out/windows.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || { cat "$out/windows.log" "$out/windows/result.json" >&2 2>/dev/null; fail "failed under Wine (exit $status)"; }
[[ -x "$linux" ]] || fail "no Linux build at $linux to compare with (scripts/build.sh)"
QT_QPA_PLATFORM=offscreen "$linux" --self-test "$out/linux" >"$out/linux.log" 2>&1 \
  || fail "the Linux build's self-check failed"

python3 - "$out/windows/result.json" <<'PYEOF' || fail "unexpected report"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["passed"] is True, report
print("self-test: passed under Wine, version", report["version"], "frozen", report["frozen"])
PYEOF

shots=$(cd "$out/windows" && ls *.png | sort)
[[ "$shots" == "$(cd "$out/linux" && ls *.png | sort)" ]] || fail "the two builds saved different screenshots"
printf '%-22s %-11s %s\n' screenshot size "pixels that differ"
worst=0
for shot in $shots; do
  w="$out/windows/$shot" l="$out/linux/$shot"
  size_w=$(identify -format '%wx%h' "$w") size_l=$(identify -format '%wx%h' "$l")
  [[ "$size_w" == "$size_l" ]] || fail "$shot is $size_w under Wine, $size_l on Linux"
  differ=$(compare -metric AE -fuzz 8% "$w" "$l" "$out/diff-$shot" 2>&1 >/dev/null || true)
  pixels=$(( ${size_w%x*} * ${size_w#*x} ))
  share=$(awk -v d="${differ%% *}" -v p="$pixels" 'BEGIN { printf "%.2f", 100 * d / p }')
  printf '%-22s %-11s %s %%\n' "$shot" "$size_w" "$share"
  worst=$(awk -v a="$share" -v b="$worst" 'BEGIN { print (a > b) ? a : b }')
done
awk -v w="$worst" -v b="$bound" 'BEGIN { exit !(w <= b) }' \
  || fail "a screenshot differs by $worst %, more than $bound %"
echo "self-test: $(wc -w <<<"$shots") screenshots, at most $worst % of pixels differ (bound $bound %)"
