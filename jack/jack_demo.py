#!/usr/bin/env python3
"""The demo session on WineASIO and JACK (scripts/demo --jack): the real drum
recording goes through JACK into the engine's input 1, the parent plays a
clap on every onset, and jack_rig records the engine's outputs, where each
clap is found again. Writes the same events.tsv and summary.json as the
default demo (for scripts/demo_picture.py) plus the recording."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig_session import Engine, JackServer, open_rig, first_nonzero, read_wav, quote  # noqa: E402
from wineasio_stage import (HITS, LEAD_S, RATE, PERIOD, SPACING_S, TRIGGERS,  # noqa: E402
                            device_record, make_media, start_args, winpath)


def clip_starts(samples, threshold=0.02, quiet=2400):
    """Frames where a clap starts: the signal rises above the threshold
    after at least `quiet` frames below it (claps may ring into each other,
    so silence cannot separate them). Each start is taken back to the first
    frame of its rise."""
    starts, last = [], -quiet - 1
    for i, v in enumerate(samples):
        if abs(v) > threshold:
            if i - last > quiet:
                j = i
                while j > 0 and i - j < 240 and abs(samples[j - 1]) > 1e-4 and \
                        abs(samples[j - 1]) < abs(samples[j]) + threshold:
                    j -= 1
                starts.append(j)
            last = i
    return starts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--rig", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--levels-every", type=int, default=25)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    client = os.environ["WINEASIO_CLIENT_NAME"]
    drums, _, _, _ = make_media(args.work)
    clap = os.path.join(args.work, "clap.wav")
    with open("/usr/share/hydrogen/data/drumkits/GMRockKit/HandClap.wav", "rb") as src, \
            open(clap, "wb") as dst:
        dst.write(src.read())

    t0 = time.monotonic_ns() // 1000
    levels = 0

    def show(text):
        nonlocal levels
        if "\tLEVELS\t" in text:
            levels += 1
            if levels % args.levels_every != 1:
                return
        print(f"{(time.monotonic_ns() // 1000 - t0) / 1000:8.1f} ms  {text}", flush=True)

    server = JackServer()
    engine = rig = None
    recording = os.path.join(args.work, "output.wav")
    try:
        print("== our JACK server: dummy back end, 48 kHz, 64 frames, synchronous")
        server.up(RATE, PERIOD)
        engine = Engine(args.engine, stderr_path=os.path.join(args.work, "engine-stderr.txt"),
                        log=show)
        engine.request("1", "PING")
        engine.request("2", "CAPS")
        rec = device_record(engine.request("3", "LIST"))
        if rec is None:
            print("WineASIO is not listed", file=sys.stderr)
            return 1
        start = engine.request("4", "START", *start_args(rec[0]))
        if not start or "\tOK\t" not in start:
            print("START failed", file=sys.stderr)
            return 1
        engine.request("5", "TRIGGERS", TRIGGERS)
        clip = quote(winpath(clap))
        engine.request("6", "PRELOAD", clip)

        rig = open_rig(args.rig, outputs=1, inputs=2, record=recording)
        rig.connect(f"{rig.name}:out_1", f"{client}:in_1")
        rig.connect(f"{client}:out_1", f"{rig.name}:in_1")
        rig.connect(f"{client}:out_2", f"{rig.name}:in_2")
        due = rig.play("drums", 1, drums, "+4800")
        print(f"== the drum recording enters JACK at frame {due}")

        pending = []

        def on_event(line, t):
            f = line.split("\t")
            if f[1] == "EDGES":
                for item in f[3].split(","):
                    pos, code, level = item.split(":")
                    if code == "1":
                        pending.append(int(level))

        engine.on_event = on_event
        rid, plays = 7, 0
        end = time.monotonic() + 1.0 + LEAD_S + SPACING_S * len(HITS) + 0.8
        while time.monotonic() < end:
            engine.pump(0.01)
            while pending:
                level = pending.pop(0)
                plays += 1
                gain = max(0.1, min(1.0, level / 100))
                engine.request(str(rid), "PLAY", f"hit{plays}", clip, f"{gain:.2f}")
                rid += 1
        engine.pump(1.0)
        engine.request(str(rid), "STATE")
        engine.request(str(rid + 1), "STOP")
        played = rig.wait_played("drums", 5) or (due, 0, 0)
        rig_end = rig.quit()
        rig = None
        code = engine.finish()
        events = engine.events
        engine = None
    finally:
        if rig is not None:
            rig.kill()
        if engine is not None:
            engine.kill()
        server.down()

    # The picture's time zero: the moment the recording's first frame
    # entered JACK, on this session's clock.
    start_at = (played[2] - t0) / 1e6 if played[2] else 0.0
    onsets = sum(1 for line, _ in events
                 for item in (line.split("\t")[3].split(",") if "\tEDGES\t" in line else [])
                 if item.split(":")[1] == "1")
    done = sum(1 for line, _ in events if "\tTAVRI_DONE\t" in line)
    _, (out1, _) = read_wav(recording)
    heard = clip_starts(out1)
    first_frame = int(rig_end["first_frame"]) if rig_end else 0
    hit_frames = []
    _, (d,) = read_wav(drums)
    for i in range(len(HITS)):
        hit_frames.append(played[0] + first_nonzero(d, int((LEAD_S + i * SPACING_S) * RATE), 0.01))
    latencies = []
    for h in hit_frames:
        after = [s + first_frame for s in heard if s + first_frame >= h]
        if after and after[0] - h < SPACING_S * RATE:
            latencies.append(after[0] - h)

    with open(os.path.join(args.work, "events.tsv"), "w") as f:
        for line, t in events:
            f.write(f"{(t - t0) / 1e6:.4f}\t{line}\n")
    summary = {
        "hits_played": len(HITS),
        "onsets_seen": onsets,
        "clips_played": plays,
        "voices_finished": done,
        "clips_heard": len(heard),
        "hit_to_sound_frames": latencies,
        "jack_xruns": int(rig_end["xruns"]) if rig_end else None,
        "exit_status": code,
        "start_at": round(start_at, 4),
    }
    with open(os.path.join(args.work, "summary.json"), "w") as f:
        json.dump(summary, f)
    print("\nSummary")
    print(f"  hits in the recording        : {len(HITS)}")
    print(f"  onsets seen                  : {onsets}")
    print(f"  clips played                 : {plays}")
    print(f"  voices finished              : {done}")
    print(f"  clips heard in the recording : {len(heard)}")
    if latencies:
        ms = ", ".join(f"{v / RATE * 1000:.1f}" for v in latencies)
        print(f"  hit entering JACK to clap heard, ms: {ms}")
    print(f"  JACK xruns (jack_rig)        : {summary['jack_xruns']}")
    print(f"  engine exit status           : {code}")
    ok = code == 0 and onsets == len(HITS) and done == plays and len(heard) == plays
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
