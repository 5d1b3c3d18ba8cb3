#!/usr/bin/env python3
"""Hit-to-event and hit-to-sound latency on WineASIO and JACK at 48 kHz
(scripts/wineasio-bench runs it). jack_rig plays a kick into the engine's
input 1, one hit every --spacing seconds; the parent (this program, through
the project's Python client) plays a click with PLAY as soon as it reads the
EDGES line (from the client's event callback), and jack_rig records the
engine's first output. For each hit:

- hit -> EDGES: from the moment the JACK cycle that carried the kick's
  first audible frame ran in jack_rig to the moment this process read the
  EDGES line (the Python client's receive time on the event), both on
  CLOCK_MONOTONIC;
- hit -> sound: from that same cycle's first frame to the first recorded
  frame of the click, in frames (so no clock is involved).

With --bind the click is bound to trigger 1 (BIND) instead: the engine
starts it itself in the buffer cycle that detects the hit, and no PLAY is
sent.

Prints p50 and p99 of both, with the period (the reference of the run)."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig_session import (JackServer, end_engine, first_nonzero, open_rig, percentile,  # noqa: E402
                         read_wav, save_stderr, wine_engine, write_wav16)
from wineasio_stage import KIT, sox, start, wineasio  # noqa: E402
from varnholt_engine import Edge, Trigger  # noqa: E402

RATE = 48000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--rig", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--hits", type=int, default=220)
    ap.add_argument("--spacing", type=float, default=0.3)
    ap.add_argument("--period", type=int, default=64)
    ap.add_argument("--bind", action="store_true", help="the click bound to trigger 1, no PLAY")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    client = os.environ["WINEASIO_CLIENT_NAME"]
    period = args.period

    kick = os.path.join(args.work, "kick.wav")
    sox(os.path.join(KIT, "Kick-Hard.wav"), "-r", str(RATE), "-c", "1", "-b", "16", kick,
        "trim", "0", "0.2", "fade", "0", "0.2", "0.05")
    # Cut to start at its first audible frame: that frame enters JACK at the
    # frame the rig is told.
    _, (k,) = read_wav(kick)
    write_wav16(kick, RATE, k[first_nonzero(k, 0, 0.01):])
    # The click: its first sample is loud, so its first frame is found exactly.
    click = os.path.join(args.work, "click.wav")
    write_wav16(click, RATE, [0.5 * (1 - i / 480) for i in range(480)])
    recording = os.path.join(args.work, "bench-outputs.wav")

    server = JackServer()
    engine = rig = None
    stderr_path = os.path.join(args.work, "bench-stderr.txt")
    edges = []  # when this process read each EDGES line with an onset (monotonic us)
    plays = []  # the answers to the PLAYs sent on reading them
    try:
        server.up(RATE, period)
        # Only the callback below reads the events.
        engine = wine_engine(args.engine, queue_events=False)
        device = wineasio(engine)
        if device is None:
            print("WineASIO is not listed", file=sys.stderr)
            return 1
        if start(engine, device, period) is None:
            return 1
        engine.set_triggers([Trigger(number=36, input=1, low_hz=60, high_hz=4000, threshold=60,
                                     retrigger_ms=100)])
        engine.preload(click)
        if args.bind:
            engine.bind(1, "click", click, gain=1.0, curve=0.0)
        rig = open_rig(args.rig, outputs=1, inputs=1, record=recording)
        rig.connect(f"{rig.name}:out_1", f"{client}:in_1")
        rig.connect(f"{client}:out_1", f"{rig.name}:in_1")
        time.sleep(0.3)

        def on_event(ev):
            # On the client's reader thread, as the line is read: the PLAY
            # goes out at once, pipelined, its answer taken later.
            if isinstance(ev, Edge) and ev.position == 1 and ev.onset:
                edges.append(ev.received // 1000)
                if not args.bind:  # else the engine sounded it already
                    plays.append(engine.pipelined.play(f"c{len(edges)}", click))

        engine.on_event(on_event)
        spacing = int(args.spacing * RATE) // period * period
        base = rig.play("h0", 1, kick, f"+{RATE // period * period}")
        scheduled = 1
        end_frame = base + spacing * args.hits
        deadline = time.monotonic() + args.hits * args.spacing * 3 + 60
        while time.monotonic() < deadline:
            # Keep a few hits queued in the rig, never more than its voices.
            while scheduled < args.hits and scheduled - len(rig.played) - len(rig.late) < 8:
                rig.play(f"h{scheduled}", 1, kick, str(base + scheduled * spacing))
                scheduled += 1
            time.sleep(0.005)
            rig.drain()
            # A hit the rig could only start late counts as done too.
            if len(rig.played) + len(rig.late) >= args.hits:
                rig.send("time")
                now = int((rig.expect("TIME", 30) or "TIME 0").split()[1])
                if int(now - end_frame) > RATE:
                    break
        time.sleep(0.5)
        played = dict(rig.played)
        rig_end = rig.quit()
        rig = None
        refused = 0
        for answer in plays:
            if answer.exception(30) is not None:
                refused += 1
        end_engine(engine, stderr_path, queued=False)
        engine = None
    finally:
        if rig is not None:
            rig.kill()
        if engine is not None:
            engine.kill()
            save_stderr(engine, stderr_path)
        server.down()

    _, (out,) = read_wav(recording)
    first = int(rig_end["first_frame"])
    to_edges, to_sound, missed = [], [], 0
    hits = sorted(played.values())
    edge_times = sorted(edges)
    for frame, _usec, t_enter in hits:
        cycle = frame
        # The first EDGES read after the hit entered JACK, before the next hit.
        e = [t for t in edge_times if t_enter <= t < t_enter + spacing * 1e6 / RATE]
        r = first_nonzero(out, max(0, cycle - first))
        if not e or r is None or r + first - cycle >= spacing:
            missed += 1
            continue
        to_edges.append((e[0] - t_enter) / 1000)
        to_sound.append((r + first - cycle) / RATE * 1000)

    period_ms = period / RATE * 1000
    print(f"\n{len(hits)} hits at {RATE} Hz, {period} frames ({period_ms:.3f} ms per period); "
          f"{len(to_edges)} measured, {missed} without an onset or a click; "
          f"JACK xruns during the run: {rig_end['xruns']}"
          + (f"; {refused} PLAY(s) refused" if refused else ""))
    for name, v in (("hit entering JACK -> EDGES read by the parent", to_edges),
                    ("hit entering JACK -> first recorded frame of the "
                     + ("bound click" if args.bind else "PLAYed click"), to_sound)):
        p50, p99 = percentile(v, 50), percentile(v, 99)
        print(f"  {name}: p50 {p50:.2f} ms ({p50 / period_ms:.1f} periods), "
              f"p99 {p99:.2f} ms ({p99 / period_ms:.1f} periods), max {max(v):.2f} ms")
    return 0 if len(to_edges) >= min(200, args.hits) else 2


if __name__ == "__main__":
    sys.exit(main())
