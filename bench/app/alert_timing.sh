#!/usr/bin/env bash
# When the tones and the speech of a critical alert are really heard on a
# Linux desktop. Starts a private PulseAudio daemon with a null sink, records
# the sink's monitor with parec while alert_timing_probe presses "Testar
# alarme" in the real main window (offscreen), and prints when the tones end
# and the speech starts, in seconds after the press. Two rows: an idle sink
# that nothing else plays to (a quiet desktop), then a busy one that another
# program keeps playing silence to. Goal: the ten tones end about 1.2 s
# after the press and the speech follows within 0.3 s on both. Times are
# read in 5 ms windows.
# Usage: bench/app/alert_timing.sh [build-dir]   (VERBOSE=1: every tone)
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
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

# One press of the button with the monitor recorded; leaves heard-$1.raw,
# probe-$1.txt and stop-$1 (when the recording ended) in WORK.
record() {
  local sink="$1"
  if [ "$sink" = busy ]; then
    # Another program playing silence keeps the sink's blocks short.
    pacat --raw --format=s16le --rate=$RATE --channels=1 --latency-msec=10 </dev/zero &
    KEEP_PID=$!
  fi
  parec -d bench.monitor --raw --format=s16le --rate=$RATE --channels=1 --latency-msec=10 >"$WORK/heard-$sink.raw" &
  REC_PID=$!
  sleep 2.5  # the recording and the silent stream settle first
  mkdir -p "$WORK/data-$sink"
  WVL_DATA_DIR="$WORK/data-$sink" "$PROBE" 6 >"$WORK/probe-$sink.txt" 2>"$WORK/probe-$sink.err"
  sleep 0.5
  date +%s.%N >"$WORK/stop-$sink"
  kill -INT "$REC_PID"
  wait "$REC_PID" 2>/dev/null || true
  REC_PID=""
  if [ -n "$KEEP_PID" ]; then
    kill "$KEEP_PID" 2>/dev/null || true
    wait "$KEEP_PID" 2>/dev/null || true
    KEEP_PID=""
  fi
}

record idle
sleep 3  # the sink goes idle again
record busy

python3 - "$WORK" "$RATE" "${VERBOSE:-}" <<'PY'
import math, struct, sys
work, rate, verbose = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def goertzel(block, hz):
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2

def measure(sink):
    data = open('%s/heard-%s.raw' % (work, sink), 'rb').read()
    samples = struct.unpack('<%dh' % (len(data) // 2), data[: len(data) // 2 * 2])
    marks = dict(line.split()[:2] for line in open('%s/probe-%s.txt' % (work, sink)) if line.strip())
    alert = float(marks['alert'])
    stop = float(open('%s/stop-%s' % (work, sink)).read())
    # The recording ends when parec was stopped: sample i was heard at this time.
    start = stop - len(samples) / rate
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
    # nearly all the energy (a window across a join may hold both); voiced
    # speech can pass the test for a window or two, never that long.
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
    if verbose:
        print('%s sink, tone onsets after the press (s, Hz):' % sink)
        for first, _, hz in runs:
            print('  %.3f  %s' % (t(first), hz))
    last_tone = runs[-1][1] if runs else None
    speech = None
    if last_tone is not None:
        # Sound in four windows in a row (20 ms) from the end of the last tone
        # on: a fade-out followed by silence does not pass.
        for i in range(last_tone, len(kinds) - 3):
            if all(k != '-' for k in kinds[i:i + 4]):
                speech = i
                break
    tones_end = t(last_tone) if last_tone is not None else None
    speech_at = t(speech) if speech is not None else None
    return len(runs), tones_end, speech_at

fmt = lambda v: '%.3f' % v if v is not None else '-'
rows = [(sink,) + measure(sink) for sink in ('idle', 'busy')]
print('%-5s %6s %14s %16s %16s' % ('sink', 'tones', 'tones end (s)', 'speech from (s)', 'gap (s)'))
for sink, count, tones_end, speech_at in rows:
    gap = speech_at - tones_end if tones_end is not None and speech_at is not None else None
    print('%-5s %6d %14s %16s %16s' % (sink, count, fmt(tones_end), fmt(speech_at), fmt(gap)))
PY
