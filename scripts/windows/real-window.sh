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

source "$(dirname "$0")/wine-profile.sh"
rm -rf "$data"; mkdir -p "$data"
request_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$data/config.json" <<JSON
{"player_name": "Ana", "account_email": "$login",
 "party": {"action": "create", "request_id": "$request_id", "world": "Auroria", "hunt": "Baratinha"}}
JSON

WVL_TLS_CA="$(winepath -w "$ca")" in_wine_desktop "$exe" >"$out/client.out" 2>&1 &
pids+=($!)
# The handle shows first and the panel ("Warvel v6.5.1") slides out a moment
# later; Wine shows a few short-lived helper windows before it. Wait for the
# panel by its title and until it has stopped moving, so the sign-in lands
# on the form.
panel="" last=""
for _ in $(seq 300); do
  panel=$( { xdotool search --onlyvisible --name '^Warvel v' 2>/dev/null || true; } | head -1 | while read -r w; do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" && echo "$((WIDTH * HEIGHT)) $w $WIDTH $HEIGHT $X $Y"; done)
  [[ -n "$panel" && "${panel%% *}" -gt 40000 && "$panel" == "$last" ]] && break
  last="$panel"
  sleep 0.3
done
[[ -n "$panel" && "${panel%% *}" -gt 40000 ]] || { cat "$out/client.out" >&2; fail "the client showed no panel"; }
read -r _ panel_id width height x y <<<"$panel"
echo "real-window: panel ${width}x${height}"
sleep 2
import -window root "$out/1-sign-in.png"
# The form has the login and the name already: click into the password
# field (the third row) and type it.
focus_wine_desktop || fail "no Wine desktop to type into"
xdotool mousemove --window "$panel_id" 249 381 click 1
sleep 0.5
xdotool type --delay 30 "$password"
xdotool key Return
sleep 8
import -window root "$out/2-party.png"
# The lagging crew member's first bad stretch starts 12 s after the crew
# joins: the notification is shot as soon as the log has the alert.
for _ in $(seq 100); do grep -qa 'LAG: ' "$data/client.log" 2>/dev/null && break; sleep 0.3; done
sleep 1
import -window root "$out/3-alert.png"
grep -qa 'LAG: ' "$data/client.log" || fail "no lag alert within 30 s"
# The notification card drops to the top centre, above the panel: its dark
# card, not the desktop's blue, must fill that strip.
dark=$(convert "$out/3-alert.png" -crop 400x40+600+58 +repage -colorspace Gray -threshold 25% \
  -format '%[fx:round(100*(1-mean))]' info:)
[[ "$dark" -gt 60 ]] || fail "no notification card on screen for the alert ($dark % of its strip dark)"
echo "real-window: the alert's notification is on screen"

log="$data/client.log"
[[ -f "$log" ]] || fail "no client.log in %APPDATA%\\Warvel"
cp "$log" "$data/config.json" "$out/"
# config.json: every line break CR LF (its last line has none at all).
breaks=$(tr -cd '\n' <"$data/config.json" | wc -c) crlf=$(grep -c $'\r$' "$data/config.json" || true)
[[ "$breaks" -gt 0 && "$breaks" -eq "$crlf" ]] || fail "config.json: $crlf of $breaks line breaks are CR LF"
echo "real-window: config.json in %APPDATA%\\Warvel, $breaks line breaks, all CR LF"
# client.log: every entry ends in CR LF (a message keeps its own line breaks).
entries=$(grep -c '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] ' "$log") crlf=$(grep -c $'\r$' "$log" || true)
[[ "$entries" -gt 0 && "$crlf" -ge "$entries" && "$(tail -c 2 "$log" | od -An -c | tr -d ' ')" == '\r\n' ]] \
  || fail "client.log: $entries entries, $crlf lines ending in CR LF"
echo "real-window: client.log in %APPDATA%\\Warvel, $entries entries, each ending in CR LF"
grep -q 'Ana' "$data/config.json" || fail "config.json lost the player's name"
echo "real-window: screenshots in $out"
