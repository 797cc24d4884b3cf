#!/usr/bin/env bash
# The real Windows client under Wine on a virtual X screen, used as a player
# would: the Linux party server in demo mode on 127.0.0.1:8765, a returning
# player's settings in %APPDATA%\Warvel (sign-in details and "Criar PT"), the
# password typed into the form with xdotool. Takes a screenshot once the demo
# crew's cards are up and again when its first alert has dropped its
# notification, and checks that config.json and client.log landed in the Wine
# profile's %APPDATA%\Warvel with CR LF line ends. WINEPREFIX is the caller's.
#   bash scripts/windows/real-window.sh WARVEL_EXE OUT_DIR [LINUX_BIN_DIR]
set -euo pipefail
exe="$1" out="$2" bin="${3:-build/bin}"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "real-window: $*" >&2; exit 1; }
source "$(dirname "$0")/x-screen.sh"
# Translucent windows blend on screen only with a compositor.
xcompmgr >/dev/null 2>&1 & pids+=($!)

WVL_DATA_DIR="$out/server-data" "$bin/warvel-server" --demo >"$out/server.out" 2>"$out/server.err" &
pids+=($!)
for _ in $(seq 300); do grep -q '^password: ' "$out/server.out" 2>/dev/null && break; sleep 0.1; done
field() { sed -n "s/^$1: //p" "$out/server.out"; }
ca=$(field ca) login=$(field login) password=$(field password)
[[ -n "$password" ]] || { cat "$out/server.err" >&2; fail "the demo server did not start"; }

user_dir="$(ls -d "$WINEPREFIX"/drive_c/users/* | grep -v Public | head -1)"
data="$user_dir/AppData/Roaming/Warvel"
rm -rf "$data"; mkdir -p "$data"
request_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$data/config.json" <<JSON
{"player_name": "Ana", "account_email": "$login",
 "party": {"action": "create", "request_id": "$request_id", "world": "Auroria", "hunt": "Baratinha"}}
JSON

WVL_TLS_CA="$(winepath -w "$ca")" wine "$exe" >"$out/client.out" 2>&1 &
pids+=($!)
# The handle shows first and the panel slides out a moment later: wait for a
# window well above the handle's size, so the sign-in lands on the form.
panel=""
for _ in $(seq 300); do
  panel=$( { xdotool search --onlyvisible --name '.' 2>/dev/null || true; } | while read -r w; do
    eval "$(xdotool getwindowgeometry --shell "$w")"; echo "$((WIDTH * HEIGHT)) $w $WIDTH $HEIGHT $X $Y"; done \
    | sort -n | tail -1)
  [[ -n "$panel" && "${panel%% *}" -gt 40000 ]] && break
  sleep 0.2
done
[[ -n "$panel" && "${panel%% *}" -gt 40000 ]] || { cat "$out/client.out" >&2; fail "the client showed no panel"; }
read -r _ panel_id width height x y <<<"$panel"
echo "real-window: panel ${width}x${height} at $x,$y"
sleep 2
import -window root "$out/1-sign-in.png"
# The form has the login and the name already: click into the password
# field (the third row) and type it.
xdotool mousemove --window "$panel_id" 249 381 click 1
sleep 0.5
xdotool type --delay 30 "$password"
xdotool key Return
sleep 8
import -window root "$out/2-party.png"
# The lagging crew member's first bad stretch starts 12 s after the crew joins.
sleep 14
import -window root "$out/3-alert.png"

log="$data/client.log"
[[ -f "$log" ]] || fail "no client.log in %APPDATA%\\Warvel"
cp "$log" "$data/config.json" "$out/"
for f in "$log" "$data/config.json"; do
  lines=$(grep -c '' "$f") crlf=$(grep -c $'\r$' "$f" || true)
  [[ "$lines" -gt 0 && "$lines" -eq "$crlf" ]] || fail "$(basename "$f"): $crlf of $lines lines end in CR LF"
  echo "real-window: $(basename "$f") in %APPDATA%\\Warvel, $lines lines, all CR LF"
done
grep -q 'Ana' "$data/config.json" || fail "config.json lost the player's name"
echo "real-window: screenshots in $out"
