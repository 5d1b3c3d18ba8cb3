#!/usr/bin/env python3
"""The demo session on WineASIO and JACK (scripts/demo --jack): the real drum
recording goes through JACK into the engine's input 1, the parent plays a
clap on every onset, and jack_rig records the engine's outputs, where each
clap is found again. Writes the same events.tsv and summary.json as the
default demo (for scripts/demo_picture.py) plus the recording."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from rig_session import JackServer, first_nonzero, open_rig, read_wav, wine_engine  # noqa: E402
from wineasio_stage import (HITS, LEAD_S, RATE, PERIOD, SPACING_S, TRIGGERS,  # noqa: E402
                            make_media)
from demo_session import Session  # noqa: E402
from varnholt_engine import EngineError, Trigger  # noqa: E402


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
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    client = os.environ["WINEASIO_CLIENT_NAME"]
    drums, _, _, _ = make_media(args.work)
    clap = os.path.join(args.work, "clap.wav")
    with open("/usr/share/hydrogen/data/drumkits/GMRockKit/HandClap.wav", "rb") as src, \
            open(clap, "wb") as dst:
        dst.write(src.read())

    session = Session(args.levels_every)
    server = JackServer()
    engine = rig = None
    recording = os.path.join(args.work, "output.wav")
    stderr_path = os.path.join(args.work, "engine-stderr.txt")
    due = played = rig_end = None

    def drums_through_jack():
        # After PRELOAD: the rig feeds input 1 and records both outputs.
        nonlocal rig, due
        rig = open_rig(args.rig, outputs=1, inputs=2, record=recording)
        rig.connect(f"{rig.name}:out_1", f"{client}:in_1")
        rig.connect(f"{client}:out_1", f"{rig.name}:in_1")
        rig.connect(f"{client}:out_2", f"{rig.name}:in_2")
        due = rig.play("drums", 1, drums, "+4800")
        session.say(f"the drum recording enters JACK at frame {due}")

    try:
        print("== our JACK server: dummy back end, 48 kHz, 64 frames, synchronous")
        server.up(RATE, PERIOD)
        try:
            engine = wine_engine(args.engine)
        except EngineError as e:
            print(f"the engine did not start: {e}", file=sys.stderr)
            return 1
        session.run(engine, lambda devices: next(
                        (d for d in devices if d.name == "WineASIO Driver"), None),
                    dict(buffer=PERIOD, sample_rate=RATE), Trigger.parse_list(TRIGGERS), clap,
                    1.0 + LEAD_S + SPACING_S * len(HITS) + 0.8, drums_through_jack)
        with open(stderr_path, "w") as f:
            f.write(engine.stderr)
        engine = None
        if rig is not None:
            played = rig.wait_played("drums", 5)
            rig_end = rig.quit()
            rig = None
    finally:
        if rig is not None:
            rig.kill()
        if engine is not None:
            engine.kill()
        server.down()
    if due is None:
        print("the drum recording never reached JACK", file=sys.stderr)
        return 1

    # The picture's time zero: the moment the recording's first frame
    # entered JACK, on the session's clock (CLOCK_MONOTONIC, as the rig's).
    played = played or (due, 0, 0)
    if played[2]:
        session.start_at = played[2] / 1e6 - session.t0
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

    summary = session.summary(len(HITS))
    summary.update(clips_heard=len(heard), hit_to_sound_frames=latencies,
                   jack_xruns=int(rig_end["xruns"]) if rig_end else None)
    session.report(session.rows(len(HITS)) + [
        ("clips heard in the recording", len(heard)),
        ("JACK xruns (jack_rig)", summary["jack_xruns"])], summary,
        os.path.join(args.work, "events.tsv"), os.path.join(args.work, "summary.json"))
    if latencies:
        ms = ", ".join(f"{v / RATE * 1000:.1f}" for v in latencies)
        print(f"  hit entering JACK to clap heard, ms: {ms}")
    code, plays = session.exit_status, session.plays
    ok = (code == 0 and session.onsets == len(HITS) and len(session.done_ids) == plays
          and len(heard) == plays)
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
