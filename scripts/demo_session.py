#!/usr/bin/env python3
"""A practice session driven the way a drum application does it, printed as it
happens (requests, responses, events, and each hit against the beat).

The engine is started as a child process (engine.exe under Wine, or the
native build) through the project's Python client (clients/python). The
session turns the stream's timeline on, starts the driver, sets triggers,
binds a clap to trigger 1 (the engine sounds it itself, in the buffer that
detects the hit, on the left output), and schedules a click with PLAY at the
frame of every beat (on the right output), each a little ahead of time as a
practice app does. The drummer's recording (scripts/practice.py) plays on
input 1; each onset's frame is set against its beat and against how the
recording was made. Given the driver's capture, it checks that every click
sounded on its very frame and prints the bound clap's hit-to-sound latency.
With --record the engine records the take (input 1 and the mix) from START
to STOP, as a practice app does to play the take back and draw it; the
recording is checked against the driver's own input and capture.
The JACK demo (jack/jack_demo.py) runs the same session through Session.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from varnholt_engine import (Edge, Engine, EngineError, RecordDone, RecordFailed,  # noqa: E402
                             Trigger, VoiceDone)
import practice  # noqa: E402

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


class Session:
    """One demo session. Its clock is time.monotonic(), zero when it is made
    (before the engine starts); events keeps every event line with the
    moment it arrived, for the picture."""

    def __init__(self, levels_every=25):
        self.t0 = time.monotonic()
        self.levels_every = levels_every
        self.events = []  # (arrival, EV line)
        self.onsets = 0
        self.done_ids = []
        self.start_at = None  # when the driver began to deliver the input
        self.started = None  # START's state
        self.exit_status = None
        self.stray_lines = 0
        self.onset_frames = []  # the onsets' stream frames (TIMELINE on)
        self.done_frames = {}  # voice id -> the frame after its last sample
        self.final_state = None  # STATE before STOP
        self.clicks_sent = 0
        self.beats = []  # the beats' stream frames
        self.recording = None  # RECORD's answer, when the take is recorded
        self.record_end = None  # its RecordDone or RecordFailed
        self._levels_seen = 0
        self._print_lock = threading.Lock()

    def say(self, text):
        with self._print_lock:
            print(f"{(time.monotonic() - self.t0) * 1000:8.1f} ms  {text}", flush=True)

    def _record_event(self, ev):
        if isinstance(ev, (RecordDone, RecordFailed)):
            self.record_end = ev

    def _wire(self, direction, line):
        if line.startswith("EV\t"):
            self.events.append((time.monotonic() - self.t0, line))
            if line.startswith("EV\tLEVELS\t"):
                self._levels_seen += 1
                if self._levels_seen % self.levels_every != 1:
                    return
        self.say(f"{direction} {line}")

    def practise(self, engine, device, start, triggers, click, beats, seconds, bound_clip,
                 truth=None, before_listen=None, ahead=0.5, with_beats=None, record=None):
        """The practice session: PING, CAPS, LIST, TIMELINE on, START (device
        and start as in run), TRIGGERS, PRELOAD of the click, BIND of the
        clap to trigger 1, before_listen(); then for `seconds` a PLAY of the
        click at each of `beats` (stream frames, or a function of the CLOCK
        reading returning them), sent `ahead` seconds before its frame, and
        each onset printed against its beat (and against truth(frame), the
        recording's own offset for the hit, when given); with_beats(beats,
        clock) is called once the beats are known. Then STATE, STOP and the
        end of input. With `record` (a path as the engine sees it) the take
        is recorded, input 1 and the mix, from right after START until STOP.
        Returns the exit status."""
        self.say(f"<- READY {engine.ready.version} (protocol {engine.ready.protocol})")
        engine.on_wire(self._wire)
        engine.on_event(self._record_event)
        try:
            engine.ping()
            engine.caps()
            devices = engine.list_devices()
            if callable(device):
                device = device(devices)
                if device is None:
                    raise EngineError("the device is not listed")
            # Every onset and finished voice names its frame of the stream.
            engine.timeline(True)
            self.started = engine.start(device, **start)
            self.start_at = time.monotonic() - self.t0
            if record is not None:
                self.recording = engine.record(record, [1, "mix"])
            engine.set_triggers(triggers)
            engine.preload(click)
            engine.bind(1, BOUND_ID, bound_clip, gain=1.0, curve=1.0)
            if before_listen is not None:
                before_listen()
            clock, clock_at = engine.clock(), time.monotonic()
            if callable(beats):
                beats = beats(clock)
            self.beats = list(beats)
            if with_beats is not None:
                with_beats(self.beats, clock)
            rate = clock.rate
            listen_end = time.monotonic() + seconds
            while True:
                now = time.monotonic()
                if now >= listen_end:
                    break
                # A fresh reading now and then: the parent's clock and the
                # stream's drift apart slowly.
                if now - clock_at > 2.0:
                    clock, clock_at = engine.clock(), now
                horizon = clock.frame_at(time.time()) + round(ahead * rate)
                while self.clicks_sent < len(self.beats) and \
                        self.beats[self.clicks_sent] <= horizon:
                    engine.play(f"beat{self.clicks_sent + 1}", click, 1.0,
                                frame=self.beats[self.clicks_sent])
                    self.clicks_sent += 1
                ev = engine.next_event(timeout=min(0.02, max(0.0, listen_end - now)))
                if isinstance(ev, Edge) and ev.onset:
                    self.onsets += 1
                    self._hit(ev.frame, rate, truth)
                elif isinstance(ev, VoiceDone):
                    self._done(ev)
            end = time.monotonic() + 0.5
            while (ev := engine.next_event(timeout=max(0.0, end - time.monotonic()))) is not None:
                if isinstance(ev, VoiceDone):
                    self._done(ev)
            self.final_state = engine.state()
            engine.stop()
        except EngineError as e:
            print(f"the session failed: {e}", file=sys.stderr)
        self.exit_status = engine.close(timeout=30)
        for ev in engine.events(timeout=0):
            if isinstance(ev, VoiceDone):
                self._done(ev)
        self.stray_lines = engine.stray_lines
        return self.exit_status

    def _hit(self, frame, rate, truth):
        if frame is None:
            self.say("onset without a frame: is TIMELINE on?")
            return
        self.onset_frames.append(frame)
        k = practice.nearest_beat(self.beats, frame)
        told = truth(frame) if truth else None
        self.say(f"hit {len(self.onset_frames)}: {practice.off_beat(frame - self.beats[k], rate)}"
                 + (f" (recording: {told})" if told else "") + f"  [beat {k + 1}, frame {frame}]")

    def _done(self, ev):
        self.done_ids.append(ev.voice)
        if ev.frame is not None:
            self.done_frames[ev.voice] = ev.frame

    def summary(self, hits):
        """The summary's values (summary.json, read by the picture)."""
        return {
            "hits_played": hits,
            "onsets_seen": self.onsets,
            "clicks_sent": self.clicks_sent,
            "bound_voices_finished": self.done_ids.count(BOUND_ID),
            "exit_status": self.exit_status,
            "start_at": round(self.start_at, 4) if self.start_at is not None else None,
            "stray_lines": self.stray_lines,
            "recording": self.recording.path if self.recording else None,
            "recording_first": self.recording.first if self.recording else None,
            "recording_frames": getattr(self.record_end, "frames", None),
            "recording_dropped": getattr(self.record_end, "dropped", None),
        }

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


def check_capture(prac, session, capture, buffer, output_latency):
    """Reads the driver's capture: where each click began against its beat
    (right output) and the bound clap's hit-to-sound latency (left output).
    Prints both; returns (click offsets, hit-to-sound frames per hit)."""
    rate, outputs = read_wav(capture)
    left, right = outputs[0], outputs[1]
    beats = prac["beats"]
    offsets = practice.click_starts(right, beats, practice.BEAT_FRAMES)
    on_frame = sum(1 for o in offsets if o == 0)
    done_right = sum(1 for k, b in enumerate(beats)
                     if session.done_frames.get(f"beat{k + 1}") == b + prac["click_frames"])
    print(f"\nClicks: {on_frame} of {len(beats)} began exactly on their beat's frame in the"
          f" capture; {done_right} of {len(beats)} TAVRI_DONE named the frame after their"
          " last sample")
    for k, o in enumerate(offsets):
        if o != 0:
            where = "nothing sounded" if o is None else f"{o:+d} frames off"
            print(f"  beat {k + 1} (frame {beats[k]}): {where}")
    hits = prac["hits"]
    latencies = []
    for n, hit in enumerate(hits):
        h = hit["frame"]
        end = hits[n + 1]["frame"] if n + 1 < len(hits) else len(left)
        i = next((i for i in range(h // buffer * buffer, min(end, len(left))) if left[i] != 0),
                 None)
        latencies.append(None if i is None else i - h + output_latency)
    heard = [v for v in latencies if v is not None]
    if heard:
        print(f"Bound clap, hit to sound (from the hit's true start to the clap's first output"
              f" frame, plus the driver's output latency of {output_latency} frames): p50 "
              f"{statistics.median(heard) * 1000 / rate:.2f} ms, max "
              f"{max(heard) * 1000 / rate:.2f} ms over {len(heard)} of {len(hits)} hits")
    return offsets, done_right, latencies


def check_recording(path, record_end, input_wav, capture):
    """The take against what the driver gave and played: input 1 frame for
    frame against the driver's source file (from the take's first frame, by
    its bext time reference), the mix against the driver's capture (within a
    24-bit step: the driver plays 32 bits). Prints the result; returns
    whether both hold."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"bext") + 8
    first = int.from_bytes(data[at + 338:at + 346], "little")
    rate, channels = read_wav(path)
    _, source = read_wav(input_wav)
    _, played = read_wav(capture) if capture and os.path.exists(capture) else (rate, None)
    frames = len(channels[0])
    input_same = all(channels[0][i] == (source[0][first + i] if first + i < len(source[0]) else 0.0)
                     for i in range(frames))
    mix_same = played is not None and all(
        abs(channels[1 + k][i] - played[k][first + i]) <= 2 ** -23
        for k in (0, 1) for i in range(min(frames, len(played[k]) - first)))
    print(f"\nRecording: {frames} frames from stream frame {first} (its bext time reference); "
          f"input 1 equals the driver's input frame for frame: {'yes' if input_same else 'NO'}; "
          f"the mix equals the driver's capture: {'yes' if mix_same else 'NO'}")
    return first == record_end.first and frames == record_end.frames and input_same and mix_same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", nargs="+", required=True, help="command that starts the engine")
    ap.add_argument("--start", default="asio\t0\t48000\t64\t1\t2\t0\t2\t0",
                    help="START's values: back end, device, rate, buffer, floor, inputs, "
                         "first input, outputs, first output (TAB-separated)")
    ap.add_argument("--triggers", default="1,1,60,4000,35,180,1,1,3,30")
    ap.add_argument("--practice", required=True, help="practice.json of the recording "
                    "(scripts/practice.py make), whose first frame is the stream's frame 0")
    ap.add_argument("--click", required=True, help="the click's path as the engine sees it")
    ap.add_argument("--bound-clip", required=True, help="clip path as the engine sees it, "
                    "bound to trigger 1")
    ap.add_argument("--capture", help="the driver's capture of the outputs (this machine's path)")
    ap.add_argument("--levels-every", type=int, default=25, help="print every Nth LEVELS line")
    ap.add_argument("--events-out", help="write every event line here (for the picture)")
    ap.add_argument("--summary-out", help="write the summary as JSON here")
    ap.add_argument("--record", help="record the take here (the path as the engine sees it)")
    ap.add_argument("--record-file", help="the same file as this machine sees it (checked)")
    ap.add_argument("--input-wav", help="the driver's input 1 (this machine's path), to check "
                    "the recording against")
    args = ap.parse_args()
    start_values = args.start.split("\t")
    if len(start_values) != 9:
        ap.error("--start takes nine TAB-separated values")
    backend, device, rate, buffer, floor, inputs, first_in, outputs, first_out = start_values
    triggers = Trigger.parse_list(args.triggers)
    with open(args.practice) as f:
        prac = json.load(f)
    hits, beats = prac["hits"], prac["beats"]

    def truth(frame):
        pairs, _ = practice.match_onsets(prac, [frame])
        hit = next((h for h, f in pairs if f is not None), None)
        return None if hit is None else practice.off_beat(hit["frame"] - beats[hit["beat"]],
                                                          prac["rate"])

    session = Session(args.levels_every)
    try:
        engine = Engine(args.engine, ready_timeout=60.0, stderr="inherit")
    except EngineError as e:
        print(f"the engine did not start: {e}", file=sys.stderr)
        return 1
    seconds = (beats[-1] - beats[0]) / prac["rate"] + 1.0 + 0.5
    code = session.practise(engine, int(device),
                            dict(backend=backend, sample_rate=int(rate), buffer=int(buffer),
                                 floor=floor != "0", inputs=int(inputs),
                                 first_input=int(first_in), outputs=int(outputs),
                                 first_output=int(first_out)),
                            triggers, args.click, beats, seconds, args.bound_clip, truth,
                            record=args.record)
    pairs, extra = practice.match_onsets(prac, session.onset_frames)
    errors = practice.score(prac, pairs)
    summary = session.summary(len(hits))
    late = session.final_state.late if session.final_state else None
    summary.update(rate=prac["rate"], beats=beats, clicks_sent=session.clicks_sent, late=late,
                   extra_onsets=extra,
                   hits=[dict(h, engine=f) for h, f in pairs],
                   error_frames=errors)
    clicks_ok = False
    if args.capture and session.started is not None and os.path.exists(args.capture):
        offsets, done_right, latencies = check_capture(
            prac, session, args.capture, session.started.actual_buffer,
            session.started.output_latency_frames)
        summary.update(click_offsets=offsets, hit_to_sound_frames=latencies)
        clicks_ok = all(o == 0 for o in offsets) and done_right == len(beats)
    rows = [
        ("hits in the recording", len(hits)), ("onsets seen", session.onsets),
        ("bound claps finished", session.done_ids.count(BOUND_ID)),
        ("hits matched to an onset", sum(1 for _, f in pairs if f is not None)),
        ("onsets with no hit", len(extra)),
        ("clicks scheduled", f"{session.clicks_sent} of {len(beats)}"),
        ("clicks late (STATE late=)", late),
        ("clicks on their frame", "yes" if clicks_ok else "NO")]
    record_ok = True
    if args.record:
        end = session.record_end
        record_ok = isinstance(end, RecordDone) and end.dropped == 0
        if isinstance(end, RecordDone) and args.record_file and args.input_wav:
            record_ok = check_recording(args.record_file, end, args.input_wav,
                                        args.capture) and record_ok
        rows += [("recording", args.record_file or args.record),
                 ("recording's first frame", session.recording.first if session.recording
                  else None),
                 ("recording's frames", getattr(end, "frames", None)),
                 ("frames dropped", getattr(end, "dropped", None)
                  if not isinstance(end, RecordFailed) else f"failed: {end.message}")]
    session.report(rows, summary, args.events_out, args.summary_out)
    ok = (code == 0 and session.start_at is not None and len(errors) == len(hits)
          and not extra and session.clicks_sent == len(beats) and late == 0 and clicks_ok
          and session.done_ids.count(BOUND_ID) >= session.onsets and record_ok)
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
