#!/usr/bin/env bash
# What the test command costs: runs scripts/test.sh and prints, per stage, the
# wall time and the CPU (user + system) of its finished children, then for
# every build tree the ten most expensive compile units and links from ninja's
# log (wall milliseconds of each step; the builds run one job per core, so
# they are close to CPU time).
#   bench/tooling/test-cost.sh           this checkout, the usual compiler cache
#   bench/tooling/test-cost.sh --cold    a fresh clone of HEAD and an empty
#                                        compiler cache, as a new machine runs it
# The run's output goes to test-cost.log in the checkout that ran; the clone
# of a cold run is removed unless --keep is given.
set -euo pipefail
cd "$(dirname "$0")/../.."
cold=0 keep=0
for arg in "$@"; do
  case "$arg" in
    --cold) cold=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--cold] [--keep]" >&2; exit 2 ;;
  esac
done

tree=$PWD
if [ "$cold" -eq 1 ]; then
  work=$(mktemp -d /tmp/warvel-cold.XXXXXX)
  [ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
  git clone -q "$PWD" "$work/src"
  tree=$work/src
  export CCACHE_DIR=$work/ccache
  echo "cold run in $tree, compiler cache $CCACHE_DIR"
fi

log=$tree/test-cost.log
status=0
(cd "$tree" && bash scripts/test.sh) 2>&1 | tee "$log" || status=$?

python3 - "$log" "$tree" <<'PYEOF'
import os, re, sys
log, tree = sys.argv[1], sys.argv[2]
stages = []
for line in open(log, errors="replace"):
    m = re.match(r"== (.*) \((\d+) s, (\d+) CPU-s so far\)$", line.rstrip())
    if m:
        stages.append((m.group(1), int(m.group(2)), int(m.group(3))))
print("\n%-60s %8s %8s" % ("stage", "wall s", "CPU s"))
for (name, wall, cpu), (_, wall2, cpu2) in zip(stages, stages[1:]):
    print("%-60s %8d %8d" % (name, wall2 - wall, cpu2 - cpu))
if stages:
    print("%-60s %8d %8d" % ("whole run", stages[-1][1], stages[-1][2]))

def steps(path):
    # .ninja_log v5: start end mtime output hash; a rebuilt output keeps its last line.
    last = {}
    for line in open(path):
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 5:
            last[parts[3]] = int(parts[1]) - int(parts[0])
    return last

for build in sorted(os.listdir(tree)):
    path = os.path.join(tree, build, ".ninja_log")
    if not build.startswith("build") or not os.path.exists(path):
        continue
    last = steps(path)
    compiles = {k: v for k, v in last.items() if k.endswith((".o", ".obj", ".gch", ".pch"))}
    links = {k: v for k, v in last.items() if k not in compiles}
    print("\n%s: %d steps, %.0f s of steps (compiles %.0f s, other %.0f s)" % (
        build, len(last), sum(last.values()) / 1000, sum(compiles.values()) / 1000, sum(links.values()) / 1000))
    for title, table in (("compile units", compiles), ("links and other steps", links)):
        print("  ten most expensive %s:" % title)
        for out, ms in sorted(table.items(), key=lambda kv: -kv[1])[:10]:
            print("    %7.1f s  %s" % (ms / 1000, out))
PYEOF
exit "$status"
