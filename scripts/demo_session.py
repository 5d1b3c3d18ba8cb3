#!/usr/bin/env python3
"""Drives one engine session the way a drum application does, and prints the
requests, responses and events as they happen.

The engine is started as a child process (engine.exe under Wine, or the
native build) through the project's Python client (clients/python). The
session starts the driver, sets triggers, preloads a clip, plays it on every
onset it sees, stops, and prints a summary.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "src"))
from varnholt_engine import Edge, Engine, EngineError, Trigger, VoiceDone  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", nargs="+", required=True, help="command that starts the engine")
    ap.add_argument("--start", default="asio\t0\t48000\t64\t1\t2\t0\t2\t0",
                    help="START's values: back end, device, rate, buffer, floor, inputs, "
                         "first input, outputs, first output (TAB-separated)")
    ap.add_argument("--triggers", default="1,1,40,8000,35,180,1")
    ap.add_argument("--clip", required=True, help="clip path as the engine sees it")
    ap.add_argument("--seconds", type=float, default=6.0, help="how long to listen")
    ap.add_argument("--hits", type=int, default=0, help="hits in the input recording")
    ap.add_argument("--levels-every", type=int, default=25, help="print every Nth LEVELS line")
    ap.add_argument("--events-out", help="write every event line here (for the picture)")
    ap.add_argument("--summary-out", help="write the summary as JSON here")
    args = ap.parse_args()
    start_values = args.start.split("\t")
    if len(start_values) != 9:
        ap.error("--start takes nine TAB-separated values")
    backend, device, rate, buffer, floor, inputs, first_in, outputs, first_out = start_values
    triggers = Trigger.parse_list(args.triggers)

    t0 = time.monotonic()
    events = []  # (arrival, EV line) for the picture
    levels_seen = 0
    print_lock = threading.Lock()

    def stamp():
        return f"{(time.monotonic() - t0) * 1000:8.1f} ms"

    def wire(direction, line):
        nonlocal levels_seen
        if line.startswith("EV\t"):
            events.append((time.monotonic() - t0, line))
            if line.startswith("EV\tLEVELS\t"):
                levels_seen += 1
                if levels_seen % args.levels_every != 1:
                    return
        with print_lock:
            print(f"{stamp()}  {direction} {line}", flush=True)

    try:
        engine = Engine(args.engine, ready_timeout=60.0, stderr="inherit")
    except EngineError as e:
        print(f"the engine did not start: {e}", file=sys.stderr)
        return 1
    print(f"{stamp()}  <- READY {engine.ready.version} (protocol {engine.ready.protocol})")
    engine.on_wire(wire)
    onsets = 0
    plays = 0
    done_ids = []
    start_at = None
    try:
        engine.ping()
        engine.caps()
        engine.list_devices()
        engine.start(int(device), backend=backend, sample_rate=int(rate), buffer=int(buffer),
                     floor=floor != "0", inputs=int(inputs), first_input=int(first_in),
                     outputs=int(outputs), first_output=int(first_out))
        # The driver delivers the input from here on: the picture's time zero.
        start_at = time.monotonic() - t0
        engine.set_triggers(triggers)
        engine.preload(args.clip)

        listen_end = time.monotonic() + args.seconds
        answers = []
        while True:
            left = listen_end - time.monotonic()
            if left <= 0:
                break
            ev = engine.next_event(timeout=left)
            if isinstance(ev, Edge) and ev.onset:
                onsets += 1
                plays += 1
                gain = max(0.1, min(1.0, ev.level / 100))
                # Pipelined: the next onset is not held up by this answer.
                answers.append(engine.pipelined.play(f"hit{plays}", args.clip, round(gain, 2)))
            elif isinstance(ev, VoiceDone):
                done_ids.append(ev.voice)
        for a in answers:
            a.result(30)
        # Let the last clips ring out, then stop.
        end = time.monotonic() + 1.0
        while (ev := engine.next_event(timeout=max(0.0, end - time.monotonic()))) is not None:
            if isinstance(ev, VoiceDone):
                done_ids.append(ev.voice)
        engine.state()
        engine.stop()
    except EngineError as e:
        print(f"the session failed: {e}", file=sys.stderr)
    code = engine.close(timeout=30)
    for ev in engine.events(timeout=0):
        if isinstance(ev, VoiceDone):
            done_ids.append(ev.voice)

    summary = {
        "hits_played": args.hits,
        "onsets_seen": onsets,
        "clips_played": plays,
        "voices_finished": len(done_ids),
        "exit_status": code,
        "start_at": round(start_at, 4) if start_at is not None else None,
        "stray_lines": engine.stray_lines,
    }
    print("\nSummary")
    print(f"  hits in the recording : {args.hits}")
    print(f"  onsets seen           : {onsets}")
    print(f"  clips played          : {plays}")
    print(f"  voices finished       : {len(done_ids)}")
    print(f"  engine exit status    : {code}")
    if engine.stray_lines:
        print(f"  stray output lines    : {engine.stray_lines} (skipped)")
    if args.events_out:
        with open(args.events_out, "w") as f:
            for t, line in events:
                f.write(f"{t:.4f}\t{line}\n")
    if args.summary_out:
        with open(args.summary_out, "w") as f:
            json.dump(summary, f)
    ok = (code == 0 and start_at is not None and (args.hits == 0 or onsets == args.hits)
          and len(done_ids) == plays)
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
