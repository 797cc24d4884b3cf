#!/usr/bin/env bash
# When the tones and the speech of a critical alert are really heard on a
# Linux desktop. Starts a private PulseAudio daemon with a null sink, records
# the sink's monitor with parec while alert_timing_probe plays "Testar
# alarme", and prints each tone's onset and the speech's start, in seconds
# after the alert began. Goal: the ten tones end about 1.2 s after the alert
# and the speech follows at once.
# Usage: bench/client/alert_timing.sh [build-dir]
set -euo pipefail
BUILD_DIR="${1:-build}"
PROBE="$BUILD_DIR/bin/alert_timing_probe"
[ -x "$PROBE" ] || PROBE="$(find "$BUILD_DIR" -name alert_timing_probe -type f -perm -u+x | head -n 1)"
[ -x "$PROBE" ] || { echo "build alert_timing_probe first" >&2; exit 1; }
if ! command -v pulseaudio >/dev/null || ! command -v parec >/dev/null; then
  apt-get install -y pulseaudio pulseaudio-utils >/dev/null
fi

WORK="$(mktemp -d)"
PA_PID=""
REC_PID=""
KEEP_PID=""
cleanup() {
  [ -n "$REC_PID" ] && kill "$REC_PID" 2>/dev/null || true
  [ -n "$KEEP_PID" ] && kill "$KEEP_PID" 2>/dev/null || true
  [ -n "$PA_PID" ] && kill "$PA_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A daemon of our own: no default.pa, one null sink, a socket in WORK.
export XDG_RUNTIME_DIR="$WORK" PULSE_RUNTIME_PATH="$WORK/pulse" PULSE_STATE_PATH="$WORK/state"
export PULSE_SERVER="unix:$WORK/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$WORK/pulse.log" \
  -L "module-native-protocol-unix socket=$WORK/native auth-anonymous=1" \
  -L "module-null-sink sink_name=bench rate=44100 channels=1" &
PA_PID=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink bench

RATE=44100
# An idle null sink renders its silence in blocks of up to two seconds, and a
# new stream is mixed in only at the next block, which no real device does.
# A silent 10 ms stream keeps the sink's blocks short, as a sound card's are,
# so the figures show the client's delay rather than the null sink's; pass
# IDLE_SINK=1 to see the idle sink as well.
if [ -z "${IDLE_SINK:-}" ]; then
  pacat --raw --format=s16le --rate=$RATE --channels=1 --latency-msec=10 </dev/zero &
  KEEP_PID=$!
fi
parec -d bench.monitor --raw --format=s16le --rate=$RATE --channels=1 --latency-msec=10 >"$WORK/heard.raw" &
REC_PID=$!
sleep 2.5  # the silent stream itself waits out one long block before it counts
WVL_DATA_DIR="$WORK" "$PROBE" 6 >"$WORK/probe.txt"
sleep 0.5
STOP=$(date +%s.%N)
kill -INT "$REC_PID"
wait "$REC_PID" 2>/dev/null || true
REC_PID=""
[ -n "$KEEP_PID" ] && kill "$KEEP_PID" 2>/dev/null || true
KEEP_PID=""

python3 - "$WORK/heard.raw" "$WORK/probe.txt" "$STOP" "$RATE" <<'PY'
import math, struct, sys
raw, probe, stop, rate = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
data = open(raw, 'rb').read()
samples = struct.unpack('<%dh' % (len(data) // 2), data[: len(data) // 2 * 2])
marks = dict(line.split()[:2] for line in open(probe) if line.strip())
alert = float(marks['alert'])
# The recording ends when parec was stopped: sample i was heard at this time.
start = stop - len(samples) / rate

def goertzel(block, hz):
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2

win = rate // 200  # 5 ms
kinds = []
for w in range(0, len(samples) - win, win):
    block = samples[w:w + win]
    energy = sum(x * x for x in block)
    if energy / win < 300 ** 2:
        kinds.append('-')
        continue
    share = {hz: 2 * goertzel(block, hz) / (win * energy) for hz in (1800, 700)}
    best = max(share, key=share.get)
    kinds.append(str(best) if share[best] > 0.9 else 'x')

# A tone is a run of at least 60 ms where one of the two frequencies holds
# nearly all the energy (a window across a join between two tones may hold
# both); voiced speech can pass the test for a window or two, never that long.
t = lambda i: start + i * win / rate - alert
runs = []
i = 0
while i < len(kinds):
    if kinds[i] in ('1800', '700'):
        j = i
        while j < len(kinds) and kinds[j] == kinds[i]:
            j += 1
        if (j - i) * win / rate >= 0.06:
            runs.append((i, j, kinds[i]))
        i = j
    else:
        i += 1
onsets = [(t(first), hz) for first, _, hz in runs]
last_tone = runs[-1][1] if runs else None
speech = None
if last_tone is not None:
    for i in range(last_tone + 2, len(kinds) - 3):  # past the last fade-out
        if all(k != '-' for k in kinds[i:i + 4]):
            speech = i
            break
print('tone onsets after the alert (s, Hz):')
for when, hz in onsets:
    print('  %.3f  %s' % (when, hz))
if last_tone is not None:
    print('tones end:          %.3f s after the alert' % t(last_tone))
if speech is not None:
    print('speech heard from:  %.3f s after the alert' % t(speech))
    print('gap tones->speech:  %.3f s' % (t(speech) - t(last_tone)))
else:
    print('speech: not heard')
for name in ('tones_returned', 'speech_started'):
    if name in marks:
        print('%-19s %.3f s after the alert (probe clock)' % (name + ':', float(marks[name]) - alert))
PY
