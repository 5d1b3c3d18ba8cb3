#!/usr/bin/env python3
"""Drives one engine session the way a drum application does, and prints the
requests, responses and events as they happen.

The engine is started as a child process (engine.exe under Wine, or the
native build) through the project's Python client (clients/python). The
session starts the driver, sets triggers, preloads a clip, plays it on every
onset it sees, stops, and prints a summary. The JACK demo (jack/jack_demo.py)
runs the same session through Session and prints and writes its results
with the same functions.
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


class Session:
    """One demo session. Its clock is time.monotonic(), zero when it is made
    (before the engine starts); events keeps every event line with the
    moment it arrived, for the picture."""

    def __init__(self, levels_every=25):
        self.t0 = time.monotonic()
        self.levels_every = levels_every
        self.events = []  # (arrival, EV line)
        self.onsets = 0
        self.plays = 0
        self.done_ids = []
        self.start_at = None  # when the driver began to deliver the input
        self.exit_status = None
        self.stray_lines = 0
        self._levels_seen = 0
        self._print_lock = threading.Lock()

    def say(self, text):
        with self._print_lock:
            print(f"{(time.monotonic() - self.t0) * 1000:8.1f} ms  {text}", flush=True)

    def _wire(self, direction, line):
        if line.startswith("EV\t"):
            self.events.append((time.monotonic() - self.t0, line))
            if line.startswith("EV\tLEVELS\t"):
                self._levels_seen += 1
                if self._levels_seen % self.levels_every != 1:
                    return
        self.say(f"{direction} {line}")

    def run(self, engine, device, start, triggers, clip, seconds, before_listen=None):
        """PING, CAPS, LIST, START (device: LIST's index, or a function
        choosing from LIST's devices; start: START's keyword values),
        TRIGGERS, PRELOAD, then before_listen(); for `seconds` a PLAY of the
        clip on every onset; then the ring-out, STATE, STOP and the end of
        input. Returns the exit status."""
        self.say(f"<- READY {engine.ready.version} (protocol {engine.ready.protocol})")
        engine.on_wire(self._wire)
        try:
            engine.ping()
            engine.caps()
            devices = engine.list_devices()
            if callable(device):
                device = device(devices)
                if device is None:
                    raise EngineError("the device is not listed")
            engine.start(device, **start)
            # The driver delivers the input from here on: the picture's time zero.
            self.start_at = time.monotonic() - self.t0
            engine.set_triggers(triggers)
            engine.preload(clip)
            if before_listen is not None:
                before_listen()

            listen_end = time.monotonic() + seconds
            answers = []
            while True:
                left = listen_end - time.monotonic()
                if left <= 0:
                    break
                ev = engine.next_event(timeout=left)
                if isinstance(ev, Edge) and ev.onset:
                    self.onsets += 1
                    self.plays += 1
                    gain = max(0.1, min(1.0, ev.level / 100))
                    # Pipelined: the next onset is not held up by this answer.
                    answers.append(engine.pipelined.play(f"hit{self.plays}", clip,
                                                         round(gain, 2)))
                elif isinstance(ev, VoiceDone):
                    self.done_ids.append(ev.voice)
            for a in answers:
                a.result(30)
            # Let the last clips ring out, then stop.
            end = time.monotonic() + 1.0
            while (ev := engine.next_event(timeout=max(0.0, end - time.monotonic()))) is not None:
                if isinstance(ev, VoiceDone):
                    self.done_ids.append(ev.voice)
            engine.state()
            engine.stop()
        except EngineError as e:
            print(f"the session failed: {e}", file=sys.stderr)
        self.exit_status = engine.close(timeout=30)
        for ev in engine.events(timeout=0):
            if isinstance(ev, VoiceDone):
                self.done_ids.append(ev.voice)
        self.stray_lines = engine.stray_lines
        return self.exit_status

    def summary(self, hits):
        """The summary's values (summary.json, read by the picture)."""
        return {
            "hits_played": hits,
            "onsets_seen": self.onsets,
            "clips_played": self.plays,
            "voices_finished": len(self.done_ids),
            "exit_status": self.exit_status,
            "start_at": round(self.start_at, 4) if self.start_at is not None else None,
            "stray_lines": self.stray_lines,
        }

    def rows(self, hits):
        """The summary's printed lines before the exit status."""
        return [("hits in the recording", hits), ("onsets seen", self.onsets),
                ("clips played", self.plays), ("voices finished", len(self.done_ids))]

    def report(self, rows, summary, events_out=None, summary_out=None):
        """Prints the summary (rows, then the exit status and any stray
        lines) and writes events.tsv and summary.json when asked."""
        rows = rows + [("engine exit status", self.exit_status)]
        if self.stray_lines:
            rows.append(("stray output lines", f"{self.stray_lines} (skipped)"))
        width = max(len(label) for label, _ in rows)
        print("\nSummary")
        for label, value in rows:
            print(f"  {label:<{width}} : {value}")
        if events_out:
            with open(events_out, "w") as f:
                for t, line in self.events:
                    f.write(f"{t:.4f}\t{line}\n")
        if summary_out:
            with open(summary_out, "w") as f:
                json.dump(summary, f)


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

    session = Session(args.levels_every)
    try:
        engine = Engine(args.engine, ready_timeout=60.0, stderr="inherit")
    except EngineError as e:
        print(f"the engine did not start: {e}", file=sys.stderr)
        return 1
    code = session.run(engine, int(device),
                       dict(backend=backend, sample_rate=int(rate), buffer=int(buffer),
                            floor=floor != "0", inputs=int(inputs), first_input=int(first_in),
                            outputs=int(outputs), first_output=int(first_out)),
                       triggers, args.clip, args.seconds)
    session.report(session.rows(args.hits), session.summary(args.hits), args.events_out,
                   args.summary_out)
    ok = (code == 0 and session.start_at is not None
          and (args.hits == 0 or session.onsets == args.hits)
          and len(session.done_ids) == session.plays)
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
