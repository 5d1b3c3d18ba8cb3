#!/usr/bin/env python3
"""The practice session's material and its scoring, shared by the demo on the
simulated driver (scripts/demo_session.py) and on WineASIO (jack/jack_demo.py).

    scripts/practice.py make --kit DIR --out DIR [--seed N]

writes into --out: drums.wav, the drummer's recording (48 kHz, 24-bit, mono:
one hit on each beat at 120 BPM after a two-beat count-in, each a little
early or late by a seeded amount), click.wav (the click, on the right output
only) and practice.json (the beats' and the hits' frames, counted from the
recording's first frame: the truth the engine is scored against).

Each kit sample is cut to start at its first value within 40 dB of its peak,
as the onset evaluation does, so a hit's true start is the frame where it is
placed.
"""
import argparse
import array
import json
import math
import os
import random
import statistics
import subprocess
import sys
import wave

RATE = 48000
BPM = 120
BEAT_FRAMES = RATE * 60 // BPM
BEATS = 20  # 10 s of click
COUNT_IN = 2  # beats of click before the drummer comes in
LEAD_S = 1.5  # quiet before the first beat: time for the parent to schedule it
TAIL_S = 0.6
DRUMS = ["Kick-Hard", "HatClosed-Hard", "Snare-Hard", "Tom1-Hard", "Kick-Med", "SideStick-Hard",
         "Snare-Med", "Cowbell-Hard"]
HIT_S = 0.42  # each hit is cut and faded so that it has died before the next
CLICK_S = 0.025


def kit_sample(path):
    """A kit sample at 48 kHz mono as floats, from its first value within
    40 dB of its peak, at most HIT_S long with a 20 ms fade-out."""
    raw = subprocess.run(["sox", path, "-r", str(RATE), "-c", "1", "-t", "raw", "-e",
                          "floating-point", "-b", "32", "-"], check=True,
                         capture_output=True).stdout
    s = array.array("f", raw)
    peak = max(abs(v) for v in s)
    first = next(i for i, v in enumerate(s) if abs(v) >= peak * 0.01)
    s = list(s[first:first + int(HIT_S * RATE)])
    fade = int(0.02 * RATE)
    for i in range(max(0, len(s) - fade), len(s)):
        s[i] *= (len(s) - i) / fade
    return s


def write_wav(path, channels, bits):
    """Writes PCM channels (lists of floats, equal lengths) as a WAV file."""
    scale = 2 ** (bits - 1) - 1
    width = bits // 8
    frames = bytearray()
    for values in zip(*channels):
        for v in values:
            frames += int(round(max(-1.0, min(1.0, v)) * scale)).to_bytes(width, "little",
                                                                          signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(width)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def make(kit, out, seed):
    """Builds drums.wav, click.wav and practice.json in `out`; returns the
    practice description (see practice.json)."""
    rng = random.Random(seed)
    beats = [int(LEAD_S * RATE) + k * BEAT_FRAMES for k in range(BEATS)]
    samples = {name: kit_sample(os.path.join(kit, f"{name}.wav")) for name in DRUMS}
    drums = [0.0] * (beats[-1] + int(TAIL_S * RATE))
    hits = []
    for n, k in enumerate(range(COUNT_IN, BEATS)):
        # A few ms to about 20 ms off the beat, early or late.
        off_ms = rng.uniform(2.0, 20.0) * rng.choice((-1, 1))
        frame = beats[k] + round(off_ms * RATE / 1000)
        name = DRUMS[n % len(DRUMS)]
        for i, v in enumerate(samples[name]):
            drums[frame + i] += v
        hits.append({"name": name, "beat": k, "frame": frame})
    write_wav(os.path.join(out, "drums.wav"), [drums], 24)
    # The click: a short 2 kHz burst from a cosine's peak, so that its very
    # first frame sounds and the capture shows exactly where it started.
    n = int(CLICK_S * RATE)
    click = [0.5 * math.cos(2 * math.pi * 2000 * i / RATE) * math.exp(-i / (0.006 * RATE))
             for i in range(n)]
    write_wav(os.path.join(out, "click.wav"), [[0.0] * n, click], 16)
    practice = {"rate": RATE, "bpm": BPM, "beats": beats, "hits": hits, "click_frames": n,
                "seed": seed}
    with open(os.path.join(out, "practice.json"), "w") as f:
        json.dump(practice, f, indent=1)
    return practice


def off_beat(frames, rate):
    """'early 7.9 ms', 'late 3.0 ms' or 'on the beat' for an offset in frames."""
    ms = frames * 1000 / rate
    if abs(ms) < 0.05:
        return "on the beat"
    return f"{'early' if ms < 0 else 'late'} {abs(ms):.1f} ms"


def nearest_beat(beats, frame):
    return min(range(len(beats)), key=lambda k: abs(beats[k] - frame))


def match_onsets(practice, onsets, shift=0, window_ms=50):
    """Pairs the recording's hits with the onset frames the engine reported
    (each hit with the nearest onset within `window_ms` of its true start,
    each onset used once). `shift`: the stream frame of the recording's first
    frame. Returns [(hit, onset frame or None)]."""
    window = window_ms * practice["rate"] // 1000
    free = sorted(onsets)
    pairs = []
    for hit in practice["hits"]:
        truth = hit["frame"] + shift
        best = min(free, key=lambda f: abs(f - truth), default=None)
        if best is not None and abs(best - truth) <= window:
            free.remove(best)
            pairs.append((hit, best))
        else:
            pairs.append((hit, None))
    return pairs, free


def score(practice, pairs, shift=0):
    """Prints the engine's onsets against the beat beside the truth, and the
    summary of |engine - truth|; returns the errors in frames."""
    rate, beats = practice["rate"], practice["beats"]
    errors = []
    print(f"\nHits against the beat ({practice['bpm']} BPM; the engine's onset frame, then how"
          " the recording was made)")
    for n, (hit, frame) in enumerate(pairs):
        beat = beats[hit["beat"]] + shift
        truth = off_beat(hit["frame"] + shift - beat, rate)
        if frame is None:
            print(f"  hit {n + 1:2d} ({hit['name']}): missed (recording: {truth})")
            continue
        errors.append(frame - hit["frame"] - shift)
        print(f"  hit {n + 1:2d}: {off_beat(frame - beat, rate)} (recording: {truth})"
              f"   {hit['name']}")
    if errors:
        absolute = [abs(e) * 1000 / rate for e in errors]
        print(f"  |engine - recording| over {len(errors)} hits: median "
              f"{statistics.median(absolute):.2f} ms, max {max(absolute):.2f} ms")
    return errors


def click_starts(channel, beats, beat_frames, shift=0):
    """The first sounding frame of the output channel around each beat (from
    half a beat before to half a beat after), as an offset from the beat's
    frame; None where nothing sounds. `shift` as in match_onsets, for a
    channel whose frame 0 is not stream frame 0."""
    out = []
    for b in beats:
        lo, hi = max(0, b - shift - beat_frames // 2), min(len(channel),
                                                            b - shift + beat_frames // 2)
        i = next((i for i in range(lo, hi) if channel[i] != 0), None)
        out.append(None if i is None else i - (b - shift))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make", help="build the recording, the click and practice.json")
    mk.add_argument("--kit", required=True)
    mk.add_argument("--out", required=True)
    mk.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    p = make(args.kit, args.out, args.seed)
    print(f"{len(p['hits'])} hits over {len(p['beats'])} beats at {p['bpm']} BPM, seed "
          f"{p['seed']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
