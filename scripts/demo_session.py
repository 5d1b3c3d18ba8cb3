#!/usr/bin/env python3
"""Drives one engine session the way a drum application does, and prints the
requests, responses and events as they happen.

The engine is started as a child process (engine.exe under Wine, or the
native build) through the project's Python client (clients/python). The
session starts the driver, sets triggers, preloads a clip, binds a clip to
trigger 1 when asked (the engine sounds it itself, in the buffer that detects
the hit; --bound-clip), plays a clip on every onset it sees, as a parent
answering with PLAY does; given the driver's capture and the input recording
it prints the hit-to-sound latency of both paths, hit by hit (the bound clip
sounding on the left output only, the played one on the right). It
onset it sees, stops, and prints a summary. The JACK demo (jack/jack_demo.py)
runs the same session through Session and prints and writes its results
with the same functions.
"""
import argparse
import json
import os
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "src"))
from varnholt_engine import Edge, Engine, EngineError, Trigger, VoiceDone  # noqa: E402

BOUND_ID = "bound"


def read_wav(path):
    """(rate, channels) of a PCM 16/24/32-bit or float 32/64-bit WAV file, the
    channels as lists of floats."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            samples = body
        at += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path}: no format or data")
    tag, channels, rate, bits = fmt
    width = bits // 8
    count = len(samples) // width
    if tag == 3:
        values = struct.unpack(f"<{count}{'f' if bits == 32 else 'd'}", samples[:count * width])
    elif bits == 24:
        values = [int.from_bytes(samples[i:i + 3], "little", signed=True) / 2 ** 23
                  for i in range(0, count * 3, 3)]
    else:
        code = {16: "h", 32: "i"}[bits]
        values = [v / 2 ** (bits - 1)
                  for v in struct.unpack(f"<{count}{code}", samples[:count * width])]
    return rate, [list(values[c::channels]) for c in range(channels)]


def hit_to_sound(input_path, capture_path, hit_times, buffer, output_latency):
    """Per hit: (hit frame, bound clip's frames, PLAY clip's frames), where a
    clip's frames run from the hit's first loud input frame to the clip's
    first output frame, plus the output latency the driver reports. Input and
    capture frames share the driver's clock: the callback that reads input
    frames n to n + B - 1 writes output frames n to n + B - 1."""
    rate, channels = read_wav(input_path)
    drums = channels[0]
    _, outputs = read_wav(capture_path)
    left, right = outputs[0], outputs[1]
    rows = []
    for k, t in enumerate(hit_times):
        end = int((hit_times[k + 1] if k + 1 < len(hit_times) else t + 0.6) * rate)
        hit = next((i for i in range(int((t - 0.01) * rate), min(end, len(drums)))
                    if abs(drums[i]) > 0.01), None)
        if hit is None:
            rows.append((None, None, None))
            continue

        def first_sound(side):
            i = next((i for i in range(hit // buffer * buffer, min(end, len(side)))
                      if side[i] != 0), None)
            return None if i is None else i - hit + output_latency
        rows.append((hit, first_sound(left), first_sound(right)))
    return rate, rows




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
        self.started = None  # START's state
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

    def run(self, engine, device, start, triggers, clip, seconds, before_listen=None,
            bound_clip=None):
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
            self.started = engine.start(device, **start)
            # The driver delivers the input from here on: the picture's time zero.
            self.start_at = time.monotonic() - self.t0
            engine.set_triggers(triggers)
            engine.preload(clip)
            if bound_clip is not None:
                # Gain x level/100, as the answered onsets below get.
                engine.bind(1, BOUND_ID, bound_clip, gain=1.0, curve=1.0)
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
            "voices_finished": self.played_done(),
            "bound_voices_finished": self.done_ids.count(BOUND_ID),
            "exit_status": self.exit_status,
            "start_at": round(self.start_at, 4) if self.start_at is not None else None,
            "stray_lines": self.stray_lines,
        }

    def rows(self, hits):
        """The summary's printed lines before the exit status."""
        return [("hits in the recording", hits), ("onsets seen", self.onsets),
                ("clips played", self.plays), ("voices finished", self.played_done()),
                ("bound voices finished", self.done_ids.count(BOUND_ID))]

    def played_done(self):
        return len(self.done_ids) - self.done_ids.count(BOUND_ID)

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
    ap.add_argument("--clip", required=True, help="clip path as the engine sees it, played "
                    "on every onset")
    ap.add_argument("--bound-clip", help="clip path as the engine sees it, bound to trigger 1")
    ap.add_argument("--input", help="the input recording (this machine's path), to measure "
                    "hit to sound")
    ap.add_argument("--capture", help="the driver's capture of the outputs (this machine's path)")
    ap.add_argument("--hit-times", default="", help="seconds where the recording's hits begin, "
                    "comma-separated")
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
                       triggers, args.clip, args.seconds, bound_clip=args.bound_clip)
    summary = session.summary(args.hits)
    measured = True
    if args.input and args.capture and session.started is not None and args.bound_clip:
        measured = print_latency(args, session.started, summary)
    session.report(session.rows(args.hits), summary, args.events_out, args.summary_out)
    bound_done = session.done_ids.count(BOUND_ID)
    ok = (code == 0 and session.start_at is not None
          and (args.hits == 0 or session.onsets == args.hits)
          and session.played_done() == session.plays
          and (not args.bound_clip or bound_done >= session.onsets) and measured)
    return 0 if ok else 2


def print_latency(args, started, summary):
    """Prints hit to sound of the bound and the played clip, hit by hit and
    as p50 and max; False when a hit has no bound clip."""
    hit_times = [float(t) for t in args.hit_times.split(",") if t]
    buffer = started.actual_buffer
    rate, rows = hit_to_sound(args.input, args.capture, hit_times, buffer,
                              started.output_latency_frames)

    def ms(frames):
        return "      -" if frames is None else f"{frames * 1000 / rate:5.2f} ms"

    def frames(n):
        return "   -" if n is None else f"{n:4d}"
    print(f"\nHit to sound ({buffer} frames at {rate} Hz; from the hit's first loud input frame"
          f" to the clip's first output frame, plus the driver's output latency of"
          f" {started.output_latency_frames} frames)")
    print("  hit     at       bound (BIND)           PLAY answered by the parent")
    for k, (hit, bound, played) in enumerate(rows):
        at = "   -" if hit is None else f"{hit / rate:5.2f} s"
        print(f"  {k + 1:3d}  {at}   {frames(bound)} frames {ms(bound)}"
              f"   {frames(played)} frames {ms(played)}")
    bound = [b for _, b, _ in rows if b is not None]
    played = [p for _, _, p in rows if p is not None]
    for name, values in (("bound", bound), ("PLAY", played)):
        if values:
            print(f"  {name:5s} p50 {statistics.median(values) * 1000 / rate:5.2f} ms, "
                  f"max {max(values) * 1000 / rate:5.2f} ms over {len(values)} hits")
    summary["hit_to_sound_frames"] = {"bound": bound, "play": played}
    return len(bound) == len(rows)


if __name__ == "__main__":
    sys.exit(main())
