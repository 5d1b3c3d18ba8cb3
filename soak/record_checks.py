#!/usr/bin/env python3
"""RECORD's long-run figures, against the real engine on the simulated driver
(scripts/record-checks sets up the device and the Wine prefix):

  soak   eight inputs and the mix at 48 kHz, 64-frame buffers, 24-bit, for
         --seconds, with --burners processes keeping the cores busy at nice
         19 (the engine at --engine-nice, -10, when run as root): the
         take's RECORD_DONE (0 dropped), late callbacks as the simulated
         driver counts them (a buffer whose outputReady had not come when its
         output went out; the driver also counts the callbacks its own thread
         began a period or more late, held up by the machine),
         the engine's resident memory every 10 s, and the file read back:
         RIFF or RF64 sizes, its bext time reference, every input frame for
         frame against the driver's source files and the mix against the
         driver's capture (24-bit codes on both sides)
  kill   --times engines killed with SIGKILL at a random moment of a take:
         each file plays (its header's sizes within the file) to within 1 s
         of the kill, and what it holds is the driver's input
  full   a take onto a small full drive (a tmpfs mount of 3 MB): RECORD_FAILED
         with the system's reason, the engine goes on (callbacks, a new
         take elsewhere), and the file plays up to the failure

  stall  the writer held off (the engine's ENGINE_TEST_WRITER_STALL hook)
         2 s into a take for each of --stalls seconds (1 and 5): the default
         ring (4 s) holds a 1 s stall with 0 dropped frames; past it the
         dropped frames are counted in RECORD_DONE and written as silence,
         the file's header matches its whole frames, and every frame around
         the gap is the driver's input (and the mix its capture)

Each prints its figures and writes them to OUT/<check>.json; the exit status
is 0 when every check held.
"""
import argparse
import array
import json
import math
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "src"))
from varnholt_engine import (DRUM_MODE, Engine, RecordDone, RecordFailed,  # noqa: E402
                             Trigger)

from engine_process import linux_pid  # noqa: E402

RATE = 48000
INPUTS = 8
DEVICE = "Record Drums"
CLSID = "{6A1E0D52-3C4B-4F7A-8E11-00000000C0B1}"


# ------------------------------------------------------------------ the device

def write_wav24(path, samples):
    data = bytearray()
    for v in samples:
        data += int(max(-8388608, min(8388607, round(v * 8388607)))).to_bytes(3, "little",
                                                                             signed=True)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 3, 3, 24) + b"data" +
                struct.pack("<I", len(data)) + data)


def source_length(k):
    # Lengths that share no period, so no two inputs line up again soon.
    return RATE + 997 * (k + 1)


def make_device(out):
    """Eight 24-bit sources (input 1 a hit every half second, the others
    noise and tones at their own lengths), a clip for the mix, and the
    device's configuration."""
    rng = random.Random(11)
    for k in range(INPUTS):
        n = source_length(k)
        if k == 0:
            s = [0.0] * n
            for start in range(0, n - 4800, RATE // 2):
                for i in range(4800):
                    s[start + i] = 0.8 * math.exp(-i / 600) * math.sin(2 * math.pi * 90 * i / RATE)
        else:
            s = [0.3 * math.sin(2 * math.pi * (110 + 40 * k) * i / RATE) + 0.1 * rng.uniform(-1, 1)
                 for i in range(n)]
        write_wav24(os.path.join(out, f"input-{k + 1}.wav"), s)
    write_wav24(os.path.join(out, "clip.wav"),
                [0.5 * math.exp(-i / 2400) * math.sin(2 * math.pi * 220 * i / RATE)
                 for i in range(9600)])
    lines = ["[device]", f"name = {DEVICE}", f"clsid = {CLSID}", f"inputs = {INPUTS}",
             "outputs = 2", "input_types = 18",
             # 24-bit outputs: the mix reaches the file's 24 bits exactly.
             "output_types = 27", f"sample_rate = {RATE}", "buffer_min = 32",
             "buffer_max = 2048", "buffer_preferred = 64", "buffer_granularity = -1",
             "pacing = realtime", f"capture = {out}/capture-{{pid}}-{{run}}.wav",
             # Its call log without the per-buffer lines: each run ends with a
             # "paced" line counting the late buffers.
             f"log = {out}/driver.log", "log_callbacks = no"]
    lines += [f'input.{k} = wav "{out}/input-{k + 1}.wav" loop' for k in range(INPUTS)]
    with open(os.path.join(out, "record.conf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # The same card as fast as it goes, without a capture: for a take past
    # 4 GiB in minutes.
    fast = [line for line in lines if not line.startswith(("pacing", "capture", "log"))]
    with open(os.path.join(out, "record-fast.conf"), "w") as f:
        f.write("\n".join(fast + ["pacing = fast"]) + "\n")


def sources(out):
    """Each input's 24-bit bytes as three byte planes (low, middle, high)."""
    planes = []
    for k in range(INPUTS):
        with open(os.path.join(out, f"input-{k + 1}.wav"), "rb") as f:
            data = f.read()[44:]
        planes.append((data[0::3], data[1::3], data[2::3]))
    return planes


# ------------------------------------------------------------------ the engine

def launch(args, config_name="record.conf", env=None):
    """The engine, at a raised priority (nice -10) when this process may
    give it one (root), as an audio machine runs its audio program: it
    inherits this thread's nice value, lowered for the launch only."""
    config = os.path.join(args.out, config_name)
    env = dict(os.environ, **(env or {}))
    own = os.getpriority(os.PRIO_PROCESS, 0)
    raised = args.engine_nice is not None and _set_nice(args.engine_nice)
    try:
        if args.native:
            return Engine.native(args.engine, simdriver_config=config, env=env,
                                 ready_timeout=120.0)
        return Engine.wine(args.engine, args.prefix, simdriver_config=config, env=env,
                           ready_timeout=120.0)
    finally:
        if raised:
            _set_nice(own)


def _set_nice(value):
    try:
        os.setpriority(os.PRIO_PROCESS, 0, value)
        return True
    except OSError:
        return False


def engine_priority(args):
    """The nice value the engine runs at, as launch() gives it."""
    if args.engine_nice is None:
        return os.getpriority(os.PRIO_PROCESS, 0)
    own = os.getpriority(os.PRIO_PROCESS, 0)
    if not _set_nice(args.engine_nice):
        return own
    _set_nice(own)
    return args.engine_nice


def start_burners(count):
    """Processes keeping the cores busy at the lowest priority (nice 19), as
    the other work of an audio machine runs: they take every cycle the
    audio path leaves, and do not hold it off."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=lambda: os.setpriority(os.PRIO_PROCESS, 0, 19))
            for _ in range(count)]


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def start(engine):
    device = next(d for d in engine.list_devices() if d.name == DEVICE)
    return engine.start(device, buffer=64, inputs=INPUTS)


# ------------------------------------------------------------------ the file

class Take:
    """A recording's header as a player reads it: format, bext time
    reference, where the data starts and how many frames it declares."""

    def __init__(self, path):
        with open(path, "rb") as f:
            head = f.read(4096)
        self.size = os.path.getsize(path)
        self.rf64 = head[:4] == b"RF64"
        if head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
            raise ValueError(f"{path}: not a WAV file")
        at, data_size = 12, None
        while at + 8 <= len(head):
            cid, size = head[at:at + 4], struct.unpack("<I", head[at + 4:at + 8])[0]
            body = at + 8
            if cid == b"ds64":
                data_size = struct.unpack("<Q", head[body + 8:body + 16])[0]
            elif cid == b"fmt ":
                self.channels, self.rate = struct.unpack("<HI", head[body + 2:body + 8])
                self.bits = struct.unpack("<H", head[body + 14:body + 16])[0]
            elif cid == b"bext":
                self.first = struct.unpack("<Q", head[body + 338:body + 346])[0]
            elif cid == b"data":
                self.data_at = body
                if not self.rf64:
                    data_size = size
                break
            at = body + size + (size & 1)
        self.align = self.channels * self.bits // 8
        self.frames = data_size // self.align
        # The sizes must stay within the file: a player reads what they say.
        self.within = self.data_at + self.frames * self.align <= self.size


def input_mismatch(path, take, planes, frames, channel_of_input, start=0):
    """The earliest (input, file frame) in [start, frames) where the take
    differs from the driver's source, or None: compared as byte planes, a
    chunk at a time."""
    chunk = 1 << 16
    with open(path, "rb") as f:
        f.seek(take.data_at + start * take.align)
        for base in range(start, frames, chunk):
            n = min(chunk, frames - base)
            data = f.read(n * take.align)
            if len(data) < n * take.align:
                return ("short", base)
            found = None
            for k, c in channel_of_input.items():
                length = source_length(k)
                at0 = (take.first + base) % length
                for b in range(3):
                    got = data[3 * c + b::take.align]
                    plane = planes[k][b]
                    want = bytearray()
                    at = at0
                    while len(want) < n:
                        piece = plane[at:at + n - len(want)]
                        want += piece
                        at = 0
                    if got != want:
                        i = next(i for i in range(n) if got[i] != want[i])
                        if found is None or base + i < found[1]:
                            found = (k + 1, base + i)
            if found is not None:
                return found
    return None


def mix_mismatch(path, take, capture, frames, left, start=0):
    """The first file frame in [start, frames) where the mix channels differ
    from the driver's capture (64-bit floats, 24-bit codes), or None."""
    cap = Take(capture)
    chunk = 1 << 15
    with open(path, "rb") as f, open(capture, "rb") as g:
        f.seek(take.data_at + start * take.align)
        g.seek(cap.data_at + (take.first + start) * cap.align)
        for base in range(start, frames, chunk):
            n = min(chunk, frames - base)
            data = f.read(n * take.align)
            played = array.array("d", g.read(n * cap.align))
            if len(played) < 2 * n:
                return ("capture short", base)
            for side in (0, 1):
                want = bytearray()
                for v in played[side::2]:
                    want += int(round(v * 8388608)).to_bytes(3, "little", signed=True)
                offset = 3 * (left + side)
                for b in range(3):
                    got = data[offset + b::take.align]
                    if got != want[b::3]:
                        i = next(i for i in range(n) if got[i] != want[3 * i + b])
                        return (side, base + i)
    return None


def silent(path, take, start, frames):
    """Every channel of file frames [start, start + frames) is 0."""
    with open(path, "rb") as f:
        f.seek(take.data_at + start * take.align)
        left = frames * take.align
        while left > 0:
            data = f.read(min(left, 1 << 20))
            if not data or data.count(0) != len(data):
                return False
            left -= len(data)
    return True


def latest_capture(out):
    captures = sorted((os.path.join(out, f) for f in os.listdir(out)
                       if f.startswith("capture-")), key=os.path.getmtime)
    return captures[-1] if captures else None


# ------------------------------------------------------------------ checks

def check_soak(args):
    planes = sources(args.out)
    path = os.path.join(args.out, "take.wav")
    if os.path.exists(path):
        os.remove(path)
    burners = start_burners(args.burners)
    report = {"seconds": args.seconds, "burners": args.burners, "burners_nice": 19,
              "engine_nice": engine_priority(args)}
    print(f"  {args.burners} burners at nice 19, the engine at nice {report['engine_nice']}",
          flush=True)
    try:
        engine = launch(args)
        pid = linux_pid(engine.pid)
        ends = []
        engine.on_event(lambda ev: ends.append(ev) if isinstance(ev, (RecordDone, RecordFailed))
                        else None)
        engine.set_triggers([Trigger(input=1, low_hz=40, high_hz=4000, threshold=30,
                                     mode=DRUM_MODE)])
        engine.bind(1, "hit", _path(args, "clip.wav"))
        state = start(engine)
        take = engine.record(_path(args, "take.wav"), list(range(1, INPUTS + 1)) + ["mix"])
        t0 = time.monotonic()
        memory = []
        while time.monotonic() - t0 < args.seconds:
            memory.append((round(time.monotonic() - t0, 1), rss_kb(pid)))
            time.sleep(min(10.0, max(0.0, t0 + args.seconds - time.monotonic())))
        final = engine.state()
        engine.stop_recording()
        engine.stop()
        status = engine.close(timeout=60)
        paced = paced_line(os.path.join(args.out, "driver.log"))
        report.update(
            exit_status=status, first=take.first, channels=take.channels,
            callbacks=final.callbacks, xruns=final.xruns, skipped=final.skipped,
            errors=final.errors, driver=paced,
            # The engine's lateness: buffers it had not finished (outputReady)
            # when the driver sent them out. "behind" in the driver's line
            # counts its own thread held up by the machine, not the engine.
            late_callbacks=None if paced is None else paced["late"],
            memory_kb=memory)
        end = ends[-1] if ends else None
        report["record_end"] = (
            {"frames": end.frames, "dropped": end.dropped, "first": end.first}
            if isinstance(end, RecordDone) else (end.message if end else None))
    finally:
        for b in burners:
            b.kill()
    ok = isinstance(end, RecordDone) and end.dropped == 0 and status == 0
    t = Take(path)
    report.update(rf64=t.rf64, file_frames=t.frames, file_first=t.first,
                  file_bytes=t.size, header_within_file=t.within)
    ok = ok and t.within and t.first == take.first and t.frames == end.frames
    bad = input_mismatch(path, t, planes, t.frames, {k: k for k in range(INPUTS)})
    report["inputs_equal_sources"] = bad is None if bad is None else f"differs: {bad}"
    capture = latest_capture(args.out)
    bad_mix = mix_mismatch(path, t, capture, t.frames, INPUTS) if capture else "no capture"
    report["mix_equals_capture"] = bad_mix is None if bad_mix is None else f"differs: {bad_mix}"
    rss = [kb for _, kb in memory if kb is not None]
    if len(rss) >= 4:
        quarter = max(1, len(rss) // 4)
        report["memory_first_quarter_median_kb"] = statistics.median(rss[1:1 + quarter])
        report["memory_last_quarter_median_kb"] = statistics.median(rss[-quarter:])
    ok = ok and bad is None and bad_mix is None and report["late_callbacks"] == 0
    return ok, report


def check_stall(args):
    """The writer held off (ENGINE_TEST_WRITER_STALL) as a disk that stops
    answering, for each of --stalls seconds, 2 s into a take of the eight
    inputs and the mix with the default ring: a stall the ring holds drops
    nothing; a longer one drops frames, counted in RECORD_DONE, written as
    silence in their place, so the file keeps the stream's timeline, its
    header matches its data, and every frame around the gap is the driver's."""
    planes = sources(args.out)
    runs = []
    after_ms = 2000
    for stall in args.stalls:
        name = f"stall-{stall:g}s.wav"
        path = os.path.join(args.out, name)
        if os.path.exists(path):
            os.remove(path)
        engine = launch(args, env={"ENGINE_TEST_WRITER_STALL": f"{after_ms},{round(stall * 1000)}"})
        ends = []
        engine.on_event(lambda ev: ends.append(ev) if isinstance(ev, (RecordDone, RecordFailed))
                        else None)
        start(engine)
        take = engine.record(_path(args, name), list(range(1, INPUTS + 1)) + ["mix"])
        # The stall, then time for the writer to catch up and go on.
        time.sleep(after_ms / 1000 + stall + 3.0)
        during = engine.state()
        engine.stop_recording()
        engine.stop()
        status = engine.close(timeout=60)
        end = ends[-1] if ends else None
        run = {"stall_s": stall, "exit_status": status,
               "record_end": type(end).__name__ if end else None,
               "dropped": getattr(end, "dropped", None), "state_dropped": during.record_dropped,
               "done_frames": getattr(end, "frames", None)}
        t = Take(path)
        data_bytes = t.size - t.data_at
        run.update(file_frames=t.frames, header_within_file=t.within,
                   # Whole frames after the header, a pad byte at most.
                   aligned=data_bytes - t.frames * t.align in (0, 1) and t.first == take.first)
        dropped = run["dropped"] or 0
        # The gap is where the file first differs from the sources.
        gap = input_mismatch(path, t, planes, t.frames, {k: k for k in range(INPUTS)})
        gap_at = None if gap is None or gap[0] == "short" else gap[1]
        run["gap_at_s"] = None if gap_at is None else round(gap_at / RATE, 3)
        if dropped == 0:
            inputs_ok = gap is None
            silence_ok = True
            bad_mix = mix_mismatch(path, t, latest_capture(args.out), t.frames, INPUTS)
        else:
            inputs_ok = gap_at is not None and input_mismatch(
                path, t, planes, t.frames, {k: k for k in range(INPUTS)},
                start=gap_at + dropped) is None
            silence_ok = gap_at is not None and silent(path, t, gap_at, dropped)
            capture = latest_capture(args.out)
            bad_mix = (mix_mismatch(path, t, capture, gap_at or 0, INPUTS)
                       or mix_mismatch(path, t, capture, t.frames, INPUTS,
                                       start=(gap_at or 0) + dropped))
        run.update(inputs_equal_sources_around_gap=inputs_ok, gap_silent=silence_ok,
                   mix_equals_capture_around_gap=bad_mix is None)
        run["ok"] = bool(
            isinstance(end, RecordDone) and status == 0 and t.within and run["aligned"]
            and t.frames == end.frames and inputs_ok and silence_ok and bad_mix is None
            # What the ring (4 s) holds is not lost; what it cannot is.
            and (dropped == 0 if stall <= 3.0 else dropped > 0))
        print(f"  stall {stall:g} s: dropped {dropped} frames ({dropped / RATE:.3f} s), "
              f"gap at {run['gap_at_s']} s, file {t.frames} frames, "
              f"{'held' if run['ok'] else 'FAILED'}", flush=True)
        runs.append(run)
    return all(r["ok"] for r in runs), {"runs": runs}


def paced_line(log):
    """The driver's count of the last run (its "paced" line): buffers
    paced, buffers whose outputReady came after their output went out, and
    callbacks that began a period or more after their time."""
    found = None
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) > 1 and words[1] == "paced":
                    found = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    return None if found is None else {k: int(v) for k, v in found.items()}


def _path(args, name):
    """A file of OUT as the engine names it."""
    local = os.path.abspath(os.path.join(args.out, name))
    return local if args.native else "Z:" + local.replace("/", "\\")


def check_kill(args):
    planes = sources(args.out)
    rng = random.Random(args.seed)
    runs = []
    for n in range(args.times):
        path = os.path.join(args.out, f"killed-{n + 1}.wav")
        if os.path.exists(path):
            os.remove(path)
        engine = launch(args)
        pid = linux_pid(engine.pid)
        start(engine)
        take = engine.record(_path(args, f"killed-{n + 1}.wav"),
                             list(range(1, INPUTS + 1)) + ["mix"])
        recorded_from = time.monotonic()
        time.sleep(rng.uniform(0.3, 6.0))
        # The stream as far as the engine had it when it was killed: the
        # latest buffer's end (a driver that fell behind the wall clock has
        # delivered less than the time since RECORD).
        latest = engine.clock()
        os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        try:
            engine.wait(timeout=30)
        except Exception:
            pass
        try:
            engine.kill()
        except Exception:
            pass
        t = Take(path)
        seconds = (latest.frame + latest.buffer - take.first) / RATE
        wall = killed_at - recorded_from
        held = t.frames / RATE
        bad = input_mismatch(path, t, planes, t.frames, {k: k for k in range(INPUTS)})
        runs.append({"run": n + 1, "recorded_s": round(seconds, 3), "wall_s": round(wall, 3),
                     "file_s": round(held, 3),
                     "short_by_s": round(seconds - held, 3), "within_file": t.within,
                     "inputs_equal_sources": bad is None})
        print(f"  kill {n + 1}: {wall:.3f} s after RECORD, the stream {seconds:.3f} s into the "
              f"take, the file plays {held:.3f} s "
              f"(short by {seconds - held:.3f} s), inputs {'equal' if bad is None else bad}",
              flush=True)
    ok = all(r["within_file"] and r["inputs_equal_sources"] and r["short_by_s"] <= 1.0
             for r in runs)
    return ok, {"runs": runs, "worst_short_by_s": max(r["short_by_s"] for r in runs)}


def check_full(args):
    planes = sources(args.out)
    drive = os.path.join(args.out, "full-drive")
    os.makedirs(drive, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", drive],
                             capture_output=True).returncode == 0
    if not mounted:
        return False, {"error": "could not mount a 3 MB tmpfs (root needed)"}
    report = {}
    try:
        engine = launch(args)
        events = []
        engine.on_event(lambda ev: events.append(ev)
                        if isinstance(ev, (RecordDone, RecordFailed)) else None)
        start(engine)
        take = engine.record(_path(args, "full-drive/take.wav"),
                             list(range(1, INPUTS + 1)) + ["mix"])
        end = time.monotonic() + 30
        while not events and time.monotonic() < end:
            time.sleep(0.05)
        failed = events[0] if events else None
        before = engine.state()
        time.sleep(0.5)
        after = engine.state()
        again = engine.record(_path(args, "after-full.wav"), [1])
        time.sleep(0.5)
        engine.stop_recording()
        engine.stop()
        status = engine.close(timeout=60)
        t = Take(os.path.join(drive, "take.wav"))
        bad = input_mismatch(os.path.join(drive, "take.wav"), t, planes, t.frames,
                             {k: k for k in range(INPUTS)})
        report = {
            "event": None if failed is None else type(failed).__name__,
            "message": getattr(failed, "message", None),
            "recording_after": after.recording,
            "callbacks_went_on": after.callbacks > before.callbacks,
            "new_take_after": again.first >= take.first,
            "file_frames": t.frames, "file_seconds": round(t.frames / RATE, 3),
            "header_within_file": t.within, "inputs_equal_sources": bad is None,
            "exit_status": status,
        }
        ok = (isinstance(failed, RecordFailed) and not after.recording
              and report["callbacks_went_on"] and t.within and t.frames > 0 and bad is None
              and status == 0)
    finally:
        subprocess.run(["umount", drive])
    return ok, report


def check_big(args):
    """A take past 4 GiB (the driver as fast as it goes): RF64 with its
    ds64 sizes, read by libsndfile's sndfile-info as the same frames."""
    path = os.path.join(args.out, "big.wav")
    if os.path.exists(path):
        os.remove(path)
    engine = launch(args, "record-fast.conf")
    ends = []
    engine.on_event(lambda ev: ends.append(ev) if isinstance(ev, (RecordDone, RecordFailed))
                    else None)
    start(engine)
    engine.record(_path(args, "big.wav"), list(range(1, INPUTS + 1)) + ["mix"])
    t0 = time.monotonic()
    while os.path.getsize(path) < (4 << 30) + (256 << 20) and time.monotonic() - t0 < 1800:
        time.sleep(1)
    engine.stop_recording()
    engine.stop()
    status = engine.close(timeout=120)
    t = Take(path)
    info = subprocess.run(["sndfile-info", path], capture_output=True, text=True).stdout
    frames_line = next((line for line in info.splitlines() if line.startswith("Frames")), "")
    end = ends[-1] if ends else None
    report = {"file_bytes": t.size, "rf64": t.rf64, "file_frames": t.frames,
              "done_frames": getattr(end, "frames", None),
              "dropped": getattr(end, "dropped", None),
              "sndfile_frames": frames_line.split(":")[-1].strip(),
              "seconds": round(time.monotonic() - t0, 1), "exit_status": status}
    ok = (t.rf64 and t.within and t.size > 4 << 30 and t.frames == report["done_frames"]
          and report["sndfile_frames"] == str(t.frames) and status == 0)
    return ok, report


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("check", choices=["device", "soak", "kill", "full", "big", "stall"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--engine")
    ap.add_argument("--prefix", help="the Wine prefix with the device registered")
    ap.add_argument("--native", action="store_true")
    ap.add_argument("--seconds", type=float, default=3600)
    ap.add_argument("--burners", type=int, default=2)
    ap.add_argument("--times", type=int, default=20)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--stalls", type=lambda v: [float(x) for x in v.split(",")],
                    default=[1.0, 5.0], help="the writer's stalls, seconds, comma separated")
    ap.add_argument("--engine-nice", type=int, default=-10,
                    help="the engine's nice value when this process may give it (root)")
    args = ap.parse_args()
    if args.check == "device":
        make_device(args.out)
        return 0
    ok, report = {"soak": check_soak, "kill": check_kill, "full": check_full,
                  "big": check_big, "stall": check_stall}[args.check](args)
    report["ok"] = ok
    with open(os.path.join(args.out, f"{args.check}.json"), "w") as f:
        json.dump(report, f, indent=1)
    print(json.dumps({k: v for k, v in report.items() if k not in ("memory_kb", "runs")},
                     indent=1))
    print(f"{args.check}: {'held' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
