#!/usr/bin/env bash
# The Windows link check under Wine against the Linux party server in demo
# mode on 127.0.0.1:8765: signs in over TLS, creates a party and must print a
# roster with the demo crew in it and the player under a name the ANSI code
# page cannot carry to the server ("Zé d'Ávila" must arrive as UTF-8).
#   bash scripts/windows/linkcheck.sh WARVEL_LINKCHECK_EXE OUT_DIR [LINUX_BIN_DIR]
set -euo pipefail
exe="$1" out="$2" bin="${3:-build/bin}"
rm -rf "$out"; mkdir -p "$out"
fail() { echo "linkcheck: $*" >&2; exit 1; }

WVL_DATA_DIR="$out/server-data" "$bin/warvel-server" --demo >"$out/server.out" 2>"$out/server.err" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -q '^password: ' "$out/server.out" 2>/dev/null && break; sleep 0.1; done
field() { sed -n "s/^$1: //p" "$out/server.out"; }
ca=$(field ca) login=$(field login) password=$(field password)
[[ -n "$password" ]] || { cat "$out/server.err" >&2; fail "the demo server did not start"; }

status=0
printf '%s\n' "$password" | WVL_TLS_CA="$(winepath -w "$ca")" wine "$exe" --name "Zé d'Ávila" --login "$login" \
  --party create:Auroria:Baratinha --seconds 8 >"$out/events.jsonl" 2>"$out/linkcheck.err" || status=$?
[[ $status -eq 0 ]] || { cat "$out/linkcheck.err" >&2; fail "warvel-linkcheck.exe ended with $status"; }
python3 - "$out/events.jsonl" <<'PYEOF' || { cat "$out/events.jsonl" "$out/linkcheck.err" >&2; fail "no roster"; }
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
# A real roster, not the clear_roster that every connection attempt starts with.
rosters = [e for e in events if e.get("type") == "roster" and e.get("players")]
assert rosters, "no roster event"
assert "Zé d'Ávila" in json.dumps(rosters[-1], ensure_ascii=False), "the player's name did not arrive as UTF-8"
print("linkcheck: signed in under Wine; last roster:", json.dumps(rosters[-1], ensure_ascii=False)[:400])
PYEOF
