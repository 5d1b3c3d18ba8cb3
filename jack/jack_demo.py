#!/usr/bin/env python3
"""The practice session on WineASIO and JACK (scripts/demo --jack).

First a loopback calibration: the engine's first output port connected back
to its first input port in JACK, a click scheduled with PLAY at a frame, the
onset frame the engine reports for it, and so the round trip in frames,
printed beside the latencies the driver reports (STATE's latencyFrames and
outputLatencyFrames).

Then the practice session of the default demo (scripts/practice.py): a click
scheduled on every beat's frame at 120 BPM, and the drummer's recording,
played into the engine's input 1 by our JACK client (jack_rig) a little off
the beat. jack_rig records the engine's outputs, so the truth is taken where
the drummer is: each hit's first frame against the click as it reached the
rig, in JACK frames. The engine hears a hit one round trip after the rig
played it against the click it heard; a practice app takes the round trip
measured by the loopback off, as this one does. Writes events.tsv,
summary.json and the recording (output.wav) in --work."""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from rig_session import JackServer, open_rig, read_wav, wine_engine, write_wav16  # noqa: E402
from demo_session import BOUND_ID, Session  # noqa: E402
import practice  # noqa: E402
from varnholt_engine import Edge, EngineError, Trigger  # noqa: E402

RATE = practice.RATE
KIT = "/usr/share/hydrogen/data/drumkits/GMRockKit"
TRIGGERS = "1,1,60,4000,35,180,1,1,3,30"  # as the default demo gives it
LOOPBACK_CLICKS = 5


def wineasio_device(devices):
    return next((d for d in devices if d.name == "WineASIO Driver"), None)


def jack_connect(src, dst):
    subprocess.run(["jack_connect", src, dst], check=True, timeout=30)


def loopback(exe, client, period, pulse, work):
    """The loopback calibration on its own engine run. Returns (round trips
    in frames, STATE at START) or (None, None)."""
    print(f"\n== loopback calibration: {client}:out_1 -> {client}:in_1, "
          f"{LOOPBACK_CLICKS} clicks at chosen frames")
    try:
        engine = wine_engine(exe)
    except EngineError as e:
        print(f"the engine did not start: {e}", file=sys.stderr)
        return None, None
    trips, started = [], None
    try:
        engine.timeline(True)
        devices = engine.list_devices()
        device = wineasio_device(devices)
        if device is None:
            raise EngineError("WineASIO is not listed")
        started = engine.start(device, buffer=period, sample_rate=RATE)
        engine.set_triggers(Trigger.parse_list(TRIGGERS))
        engine.preload(pulse)
        jack_connect(f"{client}:out_1", f"{client}:in_1")
        clock = engine.clock()
        # Clicks on buffer boundaries, a quarter second apart: an onset's
        # frame is the first frame of the sub-block its rise began in, so a
        # round trip of whole buffers is read exactly.
        first = (clock.frame + clock.frames(0.4)) // period * period
        frames = [first + k * (RATE // 4 // period * period) for k in range(LOOPBACK_CLICKS)]
        for k, f in enumerate(frames):
            engine.play(f"loop{k + 1}", pulse, 1.0, frame=f)
        onsets = []
        end = time.monotonic() + 0.4 + 0.25 * LOOPBACK_CLICKS + 1.0
        while len(onsets) < len(frames) and time.monotonic() < end:
            ev = engine.next_event(timeout=max(0.0, end - time.monotonic()))
            if isinstance(ev, Edge) and ev.onset and ev.frame is not None:
                onsets.append(ev.frame)
        for f in frames:
            after = [o for o in onsets if 0 <= o - f < RATE // 8]
            trips.append(after[0] - f if after else None)
            print(f"  click at frame {f}: onset at frame "
                  f"{after[0] if after else '-'}, round trip "
                  f"{(after[0] - f) if after else '-'} frames")
        engine.stop()
    except (EngineError, subprocess.SubprocessError) as e:
        print(f"the loopback failed: {e}", file=sys.stderr)
    code = engine.close(timeout=30)
    with open(os.path.join(work, "loopback-stderr.txt"), "w") as f:
        f.write(engine.stderr)
    if code != 0:
        print(f"the engine exited with {code}", file=sys.stderr)
    return trips, started


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--rig", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--period", type=int, default=64, help="the JACK server's period, the "
                    "engine's buffer")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--levels-every", type=int, default=25)
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    client = os.environ["WINEASIO_CLIENT_NAME"]
    period = args.period

    prac = practice.make(KIT, args.work, args.seed)
    drums = os.path.join(args.work, "drums.wav")
    click = os.path.join(args.work, "click.wav")
    # The loopback's click: the same burst, mono.
    pulse = os.path.join(args.work, "pulse.wav")
    write_wav16(pulse, RATE, [0.5 * math.cos(2 * math.pi * 2000 * i / RATE) *
                              math.exp(-i / (0.006 * RATE)) for i in range(1200)])
    clap = os.path.join(args.work, "clap-bound.wav")
    # No dither: the right channel stays exactly silent, for the clicks.
    subprocess.run(["sox", "-q", "-D", os.path.join(KIT, "HandClap.wav"), clap, "silence", "1", "1",
                    "0.5%", "trim", "0", "0.3", "fade", "0", "0.3", "0.1", "remix", "1", "0"],
                   check=True)

    server = JackServer()
    session = Session(args.levels_every)
    engine = rig = None
    recording = os.path.join(args.work, "output.wav")
    due = rig_end = None
    lead = round(practice.LEAD_S * RATE)
    try:
        print(f"== our JACK server: dummy back end, {RATE} Hz, {period} frames, synchronous")
        server.up(RATE, period)
        trips, loop_state = loopback(args.engine, client, period, pulse, args.work)

        print("\n== the practice session (-> request, <- response or event; every 25th LEVELS "
              "line shown)")
        try:
            engine = wine_engine(args.engine)
        except EngineError as e:
            print(f"the engine did not start: {e}", file=sys.stderr)
            return 1

        def connect_rig():
            # After BIND: the rig feeds input 1 and records both outputs.
            nonlocal rig
            rig = open_rig(args.rig, outputs=1, inputs=2, record=recording)
            rig.connect(f"{rig.name}:out_1", f"{client}:in_1")
            rig.connect(f"{client}:out_1", f"{rig.name}:in_1")
            rig.connect(f"{client}:out_2", f"{rig.name}:in_2")

        def beats(clock):
            # The first beat after the recording's lead, with time to spare.
            first = clock.frame + lead + clock.frames(0.5)
            return [first + b - prac["beats"][0] for b in prac["beats"]]

        def drums_in(beat_frames, clock):
            # The recording's first frame about where the engine's frame
            # beat_frames[0] - lead is, from JACK's clock and the engine's
            # read side by side (to a millisecond or so: the truth is
            # measured at the rig).
            nonlocal due
            rig.send("time")
            jack_frame, _, jack_mono = map(int, rig.expect("TIME", 10).split()[1:4])
            wall_minus_mono = time.time() - time.monotonic()
            engine_then = clock.frame + (jack_mono / 1e6 + wall_minus_mono
                                         - clock.time / 1e6) * RATE
            at = round(beat_frames[0] - lead - (engine_then - jack_frame))
            due = rig.play("drums", 1, drums, str(at))
            session.say(f"the drum recording enters JACK at frame {due}")

        seconds = (prac["beats"][-1] - prac["beats"][0]) / RATE + practice.LEAD_S + 1.5
        session.practise(engine, wineasio_device, dict(buffer=period, sample_rate=RATE),
                         Trigger.parse_list(TRIGGERS), click, beats, seconds, clap,
                         before_listen=connect_rig, with_beats=drums_in)
        with open(os.path.join(args.work, "engine-stderr.txt"), "w") as f:
            f.write(engine.stderr)
        engine = None
        if rig is not None:
            rig.wait_played("drums", 5)
            rig_end = rig.quit()
            rig = None
    finally:
        if rig is not None:
            rig.kill()
        if engine is not None:
            engine.kill()
        server.down()
    if due is None or rig_end is None:
        print("the drum recording never reached JACK", file=sys.stderr)
        return 1

    # --- the loopback's figures
    st = loop_state
    measured = [t for t in (trips or []) if t is not None]
    trip = statistics.median(measured) if measured else None
    print("\nLoopback calibration")
    if st is not None:
        reported = st.latency_frames + st.output_latency_frames
        print(f"  driver reports: input latency {st.latency_frames} + output latency "
              f"{st.output_latency_frames} = {reported} frames ({reported * 1000 / RATE:.2f} ms)")
    if trip is not None:
        print(f"  measured round trip: {trip} frames ({trip * 1000 / RATE:.2f} ms), "
              f"{len(measured)} of {LOOPBACK_CLICKS} clicks"
              + ("" if len(set(measured)) == 1 else f", spread {min(measured)}..{max(measured)}"))

    # --- the practice, scored against the truth at the rig
    first_frame = int(rig_end["first_frame"])
    _, outs = read_wav(recording)
    right = outs[1]
    rig_beats = [due + b for b in prac["beats"]]
    offsets = practice.click_starts(right, rig_beats, practice.BEAT_FRAMES, shift=first_frame)
    heard = [None if o is None else b + o for b, o in zip(rig_beats, offsets)]
    steady = (all(h is not None for h in heard)
              and all(h - heard[0] == b - session.beats[0]
                      for h, b in zip(heard, session.beats)))
    print(f"\nClicks: {sum(h is not None for h in heard)} of {len(heard)} reached the rig, "
          + ("every one exactly a beat's frames after the one before" if steady else
             "NOT all on their frames"))
    for k, h in enumerate(heard):
        if h is not None and h - heard[0] != session.beats[k] - session.beats[0]:
            print(f"  beat {k + 1}: {h - heard[0] - session.beats[k] + session.beats[0]:+d} "
                  "frames off")
    pairs, extra = practice.match_onsets(
        {**prac, "hits": [dict(h, frame=h["frame"] + session.beats[0] - prac["beats"][0])
                          for h in prac["hits"]]},
        [f - (trip or 0) for f in session.onset_frames])
    errors, rows = [], []
    print(f"\nHits against the beat ({prac['bpm']} BPM; the engine's onset frame less the "
          f"round trip of {trip} frames, then the truth at the rig: the hit's first frame "
          "against the click as it reached the rig)")
    for n, (hit, frame) in enumerate(pairs):
        k = hit["beat"]
        placed = prac["hits"][n]["frame"]  # in the recording
        truth = None if heard[k] is None else due + placed - heard[k]
        told = "-" if truth is None else practice.off_beat(truth, RATE)
        if frame is None:
            print(f"  hit {n + 1:2d} ({hit['name']}): missed (at the rig: {told})")
            rows.append(dict(name=hit["name"], beat=k, frame=hit["frame"], engine=None))
            continue
        mine = frame - session.beats[k]
        print(f"  hit {n + 1:2d}: {practice.off_beat(mine, RATE)} (at the rig: {told})"
              f"   {hit['name']}")
        if truth is not None:
            errors.append(mine - truth)
        # For the picture: engine frames, the recording placed by the truth.
        rows.append(dict(name=hit["name"], beat=k, engine=frame + (trip or 0),
                         frame=session.beats[k] + (truth if truth is not None else mine)
                         + (trip or 0)))
    if errors:
        absolute = [abs(e) * 1000 / RATE for e in errors]
        print(f"  |engine - rig| over {len(errors)} hits: median "
              f"{statistics.median(absolute):.2f} ms, max {max(absolute):.2f} ms; engine - rig "
              f"from {min(errors):+d} to {max(errors):+d} frames (what the loopback's round "
              "trip does not cover of the way click -> rig -> drums -> engine, plus the onset's "
              "error)")

    late = session.final_state.late if session.final_state else None
    summary = session.summary(len(prac["hits"]))
    summary.update(rate=RATE, period=period, beats=session.beats, hits=rows, late=late,
                   round_trip_frames=trips,
                   reported_latency_frames=(None if st is None else
                                            [st.latency_frames, st.output_latency_frames]),
                   clicks_at_rig=heard, extra_onsets=extra, error_frames=errors,
                   jack_xruns=int(rig_end["xruns"]))
    # The picture's beats lie one round trip after the engine played them,
    # where a hit played on the click reaches the engine's input, so that
    # its hits read as printed above.
    summary["picture_beats"] = [b + (trip or 0) for b in session.beats]
    # The picture draws drums.wav from frame 0: where it entered the engine.
    summary["input_offset_s"] = (session.beats[0] - prac["beats"][0] + (trip or 0)) / RATE
    session.report([
        ("hits in the recording", len(prac["hits"])), ("onsets seen", session.onsets),
        ("bound claps finished", session.done_ids.count(BOUND_ID)),
        ("hits matched to an onset", sum(1 for _, f in pairs if f is not None)),
        ("onsets with no hit", len(extra)),
        ("clicks scheduled", f"{session.clicks_sent} of {len(session.beats)}"),
        ("clicks late (STATE late=)", late),
        ("clicks on their frames at the rig", "yes" if steady else "NO"),
        ("loopback round trip", f"{trip} frames" if trip is not None else "-"),
        ("JACK xruns (jack_rig)", summary["jack_xruns"])], summary,
        os.path.join(args.work, "events.tsv"), os.path.join(args.work, "summary.json"))
    ok = (session.exit_status == 0 and len(measured) == LOOPBACK_CLICKS
          and len(errors) == len(prac["hits"]) and not extra and late == 0 and steady
          and session.clicks_sent == len(session.beats))
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
