#!/usr/bin/env python3
"""Soak session: drives one engine process under load for a given time and
then checks that nothing was lost, leaked or crashed.

The load: storms of PLAY (random ids and gains, several hundred a second),
GAIN and STOPVOICE on recent ids, STOPALLVOICES now and then, TRIGGERS
changes, START and STOP every few seconds (sometimes a START straight over a
running driver), STATE every second and LIST every 30 seconds, while the
simulated driver feeds a real drum recording into the inputs.

Requests are pipelined through the project's Python client (clients/python):
a writer keeps sending while the client's reader thread takes the engine's
lines. Since the engine answers one request at a time, in the
order they arrive, the writer knows at every point of the stream whether the
driver runs there, and so which answer each request must get.

Checks afterwards (each prints its numbers; the first failing ones are
listed at the end):
  exit        the engine exits with status 0 once its input ends, and writes
              nothing on standard error (no crash, no diagnostic)
  answers     every request answered exactly once, in order, with the
              answer its place in the stream calls for
  releases    every driver object of the call log released exactly once
              (one Release, down to 0, then destroyed), and as many objects
              as LIST probes and STARTs made
  callbacks   the final STATE's callbacks equal the outputReady calls of the
              log (the engine calls it once per counted callback); the
              driver's buffer switches exceed them only by the few that
              arrived while a stop sequence was under way
  report      at most one report thread: LEVELS lines come at most once per
              16 ms, so no second of event time holds more than 64 of them
              (two threads would write about 125); no event line is written
              between a STOP's answer and the next START (STOP waits for the
              thread's run to end); the running engine's thread count (sampled
              from /proc) is no higher in the last quarter than in the first
  memory      resident memory (VmRSS) of the engine process flat after the
              warm-up: of the samples taken while a started driver runs, the
              median of the last ones exceeds the median of the first ones
              after the warm-up by less than the limit (512 kB), and the
              growth rate of the second half of them (the median of the
              slopes between every two samples, so that the short dips
              around a restart do not count), carried over the whole span
              compared, stays below the limit too: a growth that begins late
              in the run fails even when the windows hide it
  voices      every finished-voice event names a voice that was played, and
              no id finishes more often than it was played
  load        at least the wanted PLAY rate was sent; onsets were seen on the
              drum recording
"""
import argparse
import collections
import json
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "src"))
from varnholt_engine import (Edge, Engine, EngineDied, EngineError, Exited, Levels,  # noqa: E402
                             OtherEvent, ProtocolError, Ready, VoiceDone)
from varnholt_engine import encode as enc  # noqa: E402
from varnholt_engine.protocol import parse_devices, parse_state  # noqa: E402

from engine_process import linux_pid  # noqa: E402

NOT_RUNNING = "ASIO natif non démarré"
PING_PAYLOAD = "version=2.2.4;engine=varnholt"
READY = Ready("2.2.4", 2, "varnholt")


class Failures:
    def __init__(self):
        self.items = collections.OrderedDict()
        self.lock = threading.Lock()

    def add(self, check, text):
        with self.lock:
            self.items.setdefault(check, []).append(text)

    def ok(self):
        return not self.items


class Sampler(threading.Thread):
    """Resident memory and thread count of the engine process, once a second."""

    def __init__(self, pid, t0, settled):
        super().__init__(daemon=True)
        self.pid, self.t0, self.settled = pid, t0, settled
        # (seconds since start, VmRSS kB, threads, driver settled): only
        # samples taken while a started driver runs, with no START or STOP
        # under way, are compared; a stopped engine holds a few MB less.
        self.samples = []
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(1.0):
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    status = f.read()
            except OSError:
                return
            rss = threads = None
            for line in status.splitlines():
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
            if rss is not None:
                self.samples.append((time.monotonic() - self.t0, rss, threads, self.settled()))


class Session:
    def __init__(self, args, engine, failures):
        self.args, self.engine, self.fail = args, engine, failures
        self.rng = random.Random(args.seed)
        self.t0 = time.monotonic()
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.next_id = 0
        self.in_flight = 0
        self.wire_order = collections.deque()  # ids written and not yet answered, in order
        self.answered = set()
        self.unanswered = []  # (command, why) of requests that failed without an answer
        self.stop_ids = set()
        self.counts = collections.Counter()  # requests sent per command
        self.ok_plays = collections.Counter()  # voice id -> PLAYs answered OK
        self.done = collections.Counter()  # voice id -> finished-voice events
        self.levels_times = []  # event times (ms) of LEVELS lines
        self.edges = 0
        self.event_lines = 0
        self.events_in_gap = []  # event lines between a STOP's answer and the next START
        self.gap_open_since = None  # wall ms of the STOP answer, while no START was sent
        self.last_state = None
        self.callbacks_seen = []  # (t, callbacks) from STATE answers
        self.list_records = []
        self.starts_ok = 0
        self.lists = 0
        self.ended = False
        self.recent_ids = collections.deque(maxlen=200)
        self.device = None
        self.transitions = 0  # STARTs and STOPs sent
        self.settled = False  # the last START answered OK and nothing was sent since
        self.final_state = None
        self.sampling_end = None
        engine.on_wire(self.on_wire)
        engine.on_event(self.on_event)
        engine.on_stray(lambda line: self.fail.add(
            "answers", f"a line that is neither response nor event: {line[:200]!r}"))

    # --- the stream of lines (on the client's reader thread) -------------------------

    def on_wire(self, direction, line):
        """Order and timing on the wire: answers in the order of the
        requests, and no event line between a STOP's answer and the next
        START."""
        if direction == "->":
            f = line.split("\t", 3)
            if f[0] == "REQ":
                with self.lock:
                    self.wire_order.append(f[1])
                    if f[2] == "STOP":
                        self.stop_ids.add(f[1])
            return
        if line.startswith("EV\t"):
            self.event_lines += 1
            with self.lock:
                if self.gap_open_since is not None:
                    self.events_in_gap.append(line[:120])
        elif line.startswith("RES\t"):
            rid = line.split("\t", 2)[1]
            with self.lock:
                if rid in self.answered:
                    self.fail.add("answers", f"request {rid} answered twice: {line[:200]!r}")
                    return
                if rid not in self.wire_order:
                    self.fail.add("answers", f"answer to a request never sent: {line[:200]!r}")
                    return
                first = self.wire_order[0]
                if first != rid:
                    self.fail.add("answers", f"answer to {rid} came before the answer to {first}")
                self.wire_order.remove(rid)
                self.answered.add(rid)
                if rid in self.stop_ids:
                    # From here to the next START no report thread may write.
                    self.stop_ids.discard(rid)
                    self.gap_open_since = time.time()

    def on_event(self, ev):
        if isinstance(ev, Levels):
            if len(ev.levels) != 8:
                self.fail.add("report", f"LEVELS with {len(ev.levels)} items at {ev.time}")
            self.levels_times.append(ev.time)
        elif isinstance(ev, Edge):
            self.edges += 1
        elif isinstance(ev, VoiceDone):
            with self.lock:
                self.done[ev.voice] += 1
        elif isinstance(ev, OtherEvent):
            self.fail.add("report", f"unknown event kind: {ev.kind} {ev.payload[:200]!r}")
        elif isinstance(ev, Exited):
            with self.cond:
                self.ended = True
                self.cond.notify_all()

    def on_answer(self, command, check, future):
        with self.cond:
            self.in_flight -= 1
            self.cond.notify_all()
        try:
            r = future.result()
        except EngineError as e:
            with self.lock:
                self.unanswered.append((command, str(e)))
            return
        try:
            problem = check(r)
        except Exception as e:  # a check that cannot read the answer
            problem = f"unreadable answer ({e!r})"
        if problem:
            self.fail.add("answers", f"{command} {r.id}: {problem}: "
                          f"{'OK' if r.ok else 'ERR'} {r.kind} {r.payload[:300]!r}")

    # --- requests ----------------------------------------------------------------

    def send(self, command, args, check, wait=False, in_flight=512):
        """Sends a request with its fields as they are; check(response)
        tells what is wrong with its answer, or None."""
        with self.cond:
            while self.in_flight >= in_flight and not self.ended:
                self.cond.wait(1.0)
            if self.ended:
                raise EngineDied("the engine ended during the soak")
            self.next_id += 1
            self.in_flight += 1
            self.counts[command] += 1
        future = self.engine.pipelined.request(command, *args)
        future.add_done_callback(lambda f: self.on_answer(command, check, f))
        if wait:
            try:
                future.result(120.0)
            except Exception:
                pass  # on_answer has noted it
        return future

    @staticmethod
    def expect_exact(kind, payload):
        def check(r):
            if not r.ok or r.kind != kind or r.payload != payload:
                return f"expected OK {kind} {payload}"
            return None
        return check

    def expect_play(self, running, voice):
        def check(r):
            if running:
                if not (r.ok and r.kind == "PLAY" and r.payload == "1"):
                    return "expected OK PLAY 1 with the driver running"
                with self.lock:
                    self.ok_plays[voice] += 1
            elif r.ok or r.kind != NOT_RUNNING or r.payload != "":
                return f"expected ERR {NOT_RUNNING} with the driver stopped"
            return None
        return check

    def expect_state(self, running, extra=None):
        def check(r):
            if not r.ok or r.kind != "STATE":
                return "expected OK STATE"
            try:
                s = parse_state(r.payload)
            except ProtocolError as e:
                return str(e)
            if s.running != running:
                return f"expected running={int(running)}"
            with self.lock:
                if self.callbacks_seen and s.callbacks < self.callbacks_seen[-1][1]:
                    return f"callbacks went down from {self.callbacks_seen[-1][1]}"
                self.callbacks_seen.append((time.monotonic() - self.t0, s.callbacks))
                self.last_state = s
            if extra:
                return extra(s)
            return None
        return check

    def expect_started(self):
        generation = self.transitions

        def extra(s):
            want = {"actual_buffer": self.args.buffer, "channels": 2, "output_channels": 2,
                    "device_name": self.args.device_name}
            for k, v in want.items():
                if getattr(s, k) != v:
                    return f"expected {k}={v}"
            with self.lock:
                self.starts_ok += 1
                self.settled = self.transitions == generation
            return None
        return self.expect_state(True, extra)

    def expect_list(self):
        def check(r):
            if not r.ok or r.kind != "DEVICES":
                return "expected OK DEVICES"
            try:
                devices = parse_devices(r.payload)
            except ProtocolError as e:
                return str(e)
            with self.lock:
                self.list_records.append(len(devices))
            for d in devices:
                if d.backend != "ASIO":
                    return f"malformed device record {d!r}"
            mine = [d.index for d in devices if d.name == self.args.device_name]
            if not mine:
                return f"{self.args.device_name} not listed"
            with self.lock:
                if self.device is None:
                    self.device = mine[0]
            return None
        return check

    # --- the load ------------------------------------------------------------------

    def random_id(self):
        r = self.rng.random()
        if r < 0.15 and self.recent_ids:
            return self.rng.choice(self.recent_ids)  # the same id twice: both voices sound
        n = self.args.first_id + self.next_id
        if r < 0.25:
            return f"pad {n}"  # a blank inside
        if r < 0.32:
            return f"caisse-é-{n}"  # UTF-8
        if r < 0.36:
            return f"100%/{n};x"  # bytes that must be escaped
        if r < 0.38:
            return ""  # an empty id
        return f"v{n}"

    def random_gain(self):
        r = self.rng.random()
        if r < 0.05:
            return "0"
        if r < 0.10:
            return f"{-self.rng.uniform(0, 1.5):.3f}"
        if r < 0.12:
            return self.rng.choice(["", "x", "1e-300", "2.5", "nan"])
        return f"{self.rng.uniform(0.05, 1.2):.4f}"

    def random_triggers(self):
        entries = []
        # Input 1 carries the drum recording; a trigger on it keeps onsets coming.
        entries.append(f"1,1,{self.rng.choice([20, 40, 60, 200])},{self.rng.choice([4000, 8000, 20000])},"
                       f"{self.rng.choice([35, 45, 55, 60])},{self.rng.choice([60, 120, 180, 350])},1")
        for i in range(self.rng.randint(0, 8)):
            entries.append(",".join([
                str(i + 2), str(self.rng.randint(0, 3)),
                self.rng.choice(["20", "80", "1000", "x", "-5", "30000"]),
                self.rng.choice(["20000", "15", "3000", "nan", "25000"]),
                self.rng.choice(["0", "35", "60", "250", "-5"]),
                self.rng.choice(["0", "-1", "180", "1000"]),
                self.rng.choice(["1", "0", "2"]),
            ]))
        if self.rng.random() < 0.2:
            entries.append("")  # an empty entry in the list
        return ";".join(entries)

    def run(self):
        a = self.args
        if self.engine.ready != READY:
            self.fail.add("answers", f"READY line {self.engine.ready}, expected {READY}")
            return

        self.send("PING", [], self.expect_exact("PING", PING_PAYLOAD))
        self.send("CAPS", [], lambda r: None if r.ok and r.kind == "CAPS" else "expected OK CAPS")
        self.lists += 1
        self.send("LIST", [], self.expect_list(), wait=True)
        if self.device is None:
            self.fail.add("answers", f"{a.device_name} is not in the device list")
            return
        for clip in a.clip:
            self.send("PRELOAD", [enc(clip)], self.expect_exact("PRELOAD", "1"))
        self.send("TRIGGERS", [self.random_triggers()], self.expect_exact("TRIGGERS", "1"))
        start_fields = ["asio", str(self.device), "48000", str(a.buffer), "0", "2", "0", "2", "0"]

        running = False

        def start():
            nonlocal running
            with self.lock:
                self.gap_open_since = None
                self.settled = False
                self.transitions += 1
            self.send("START", start_fields, self.expect_started())
            running = True

        def stop():
            nonlocal running
            with self.lock:
                self.settled = False
                self.transitions += 1
            self.send("STOP", [], self.expect_state(False), wait=True)
            running = False

        start()
        end = self.t0 + a.seconds
        next_play = time.monotonic()
        play_gap = 1.0 / a.play_rate
        next_gain = next_stopvoice = time.monotonic()
        next_state = time.monotonic() + 1.0
        next_list = time.monotonic() + 30.0
        next_triggers = time.monotonic() + self.rng.uniform(2, 5)
        next_stopall = time.monotonic() + self.rng.uniform(8, 15)
        next_cycle = time.monotonic() + self.rng.uniform(3, 8)
        restart_at = None
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if running and now >= next_cycle:
                if self.rng.random() < 0.3:
                    start()  # straight over the running driver
                    next_cycle = now + self.rng.uniform(3, 8)
                else:
                    stop()
                    restart_at = time.monotonic() + self.rng.uniform(0.3, 1.2)
            if not running and restart_at is not None and time.monotonic() >= restart_at:
                restart_at = None
                start()
                next_cycle = time.monotonic() + self.rng.uniform(3, 8)
            sent = 0
            while next_play <= time.monotonic() and sent < 200:
                vid = self.random_id()
                self.recent_ids.append(vid)
                clip = self.rng.choice(a.clip)
                self.send("PLAY", [enc(vid), enc(clip), self.random_gain()],
                          self.expect_play(running, vid))
                next_play += play_gap
                sent += 1
            now = time.monotonic()
            if now >= next_gain:
                vid = self.rng.choice(self.recent_ids) if self.recent_ids else "none"
                self.send("GAIN", [enc(vid), self.random_gain()], self.expect_exact("GAIN", "1"))
                next_gain = now + 1.0 / 40
            if now >= next_stopvoice:
                vid = self.rng.choice(self.recent_ids) if self.recent_ids else "none"
                self.send("STOPVOICE", [enc(vid)], self.expect_exact("STOPVOICE", "1"))
                next_stopvoice = now + 1.0 / 15
            if now >= next_stopall:
                self.send("STOPALLVOICES", [], self.expect_exact("STOPALLVOICES", "1"))
                next_stopall = now + self.rng.uniform(8, 15)
            if now >= next_triggers:
                self.send("TRIGGERS", [self.random_triggers()], self.expect_exact("TRIGGERS", "1"))
                next_triggers = now + self.rng.uniform(2, 5)
            if now >= next_state:
                self.send("STATE", [], self.expect_state(running))
                next_state = now + 1.0
            if now >= next_list:
                self.lists += 1
                self.send("LIST", [], self.expect_list())
                next_list = now + 30.0
            time.sleep(0.002)

        # The end: memory is sampled up to here, with the driver running.
        self.sampling_end = time.monotonic() - self.t0
        if not running:
            start()
        self.send("PING", [], self.expect_exact("PING", PING_PAYLOAD), wait=True)
        stop()
        self.send("STATE", [], self.expect_state(False), wait=True)
        self.final_state = self.last_state


def parse_log(path):
    """Objects of the driver's call log: per object its lines' calls, and
    the buffer-switch and outputReady counts."""
    objects = []  # dicts, in creation order
    current = {}  # object number -> its dict (latest creation)
    switches = ready = late = 0
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("#"):
                continue
            num, _, rest = line[1:].partition(" ")
            call = rest.split(" ", 1)[0].rstrip("\n")
            if call == ">bufferSwitchTimeInfo" or call == ">bufferSwitch":
                switches += 1
                if rest.rstrip().endswith(" late"):
                    late += 1
                continue
            if call == "outputReady":
                ready += 1
                continue
            if call == "created" or num not in current:
                obj = {"number": num, "calls": collections.Counter(), "releases": []}
                objects.append(obj)
                current[num] = obj
            obj = current[num]
            obj["calls"][call] += 1
            if call == "Release":
                obj["releases"].append(rest.strip())
    return objects, switches, ready, late


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", nargs="+", required=True, help="command that starts the engine")
    ap.add_argument("--log", required=True, help="the driver's call log (emptied first)")
    ap.add_argument("--device-name", required=True)
    ap.add_argument("--clip", action="append", required=True, help="clip path as the engine sees it")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--warmup", type=float, default=None, help="seconds before memory must be flat")
    ap.add_argument("--buffer", type=int, default=32)
    ap.add_argument("--play-rate", type=float, default=300.0, help="PLAY requests per second")
    ap.add_argument("--min-play-rate", type=float, default=200.0)
    ap.add_argument("--memory-limit-kb", type=int, default=512)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--first-id", type=int, default=0,
                    help="number the voice ids from here (longer ids from the start)")
    ap.add_argument("--report", help="write the figures here as JSON")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if args.warmup is None:
        args.warmup = min(60.0, max(20.0, args.seconds * 0.25))

    if os.path.exists(args.log):
        os.remove(args.log)
    failures = Failures()
    print(f"soak: {args.seconds:.0f} s, {args.play_rate:.0f} PLAY/s, {args.buffer}-frame buffers, "
          f"seed {args.seed}", flush=True)
    try:
        engine = Engine(args.engine, ready_timeout=120.0, request_timeout=None,
                        queue_events=False)
    except EngineError as e:
        print(f"soak: the engine did not start: {e}", file=sys.stderr)
        return 1
    session = Session(args, engine, failures)

    time.sleep(0.5)
    sampler = Sampler(linux_pid(engine.pid), session.t0, lambda: session.settled)
    sampler.start()

    def progress():
        while not session.ended:
            time.sleep(30)
            if session.ended:
                return
            with session.lock:
                plays = session.counts["PLAY"]
                last = sampler.samples[-1] if sampler.samples else (0, 0, 0, False)
            print(f"soak: {time.monotonic() - session.t0:6.0f} s  requests {session.next_id}  "
                  f"PLAY {plays}  rss {last[1]} kB  threads {last[2]}", flush=True)
    threading.Thread(target=progress, daemon=True).start()

    try:
        session.run()
    except EngineDied as e:
        failures.add("exit", f"the engine ended early (it crashed, or closed its input): {e}")
    sampler.stopped.set()
    try:
        code = engine.close(timeout=60)
    except EngineError as e:
        failures.add("exit", str(e))
        code = None
    elapsed = time.monotonic() - session.t0

    # --- checks -----------------------------------------------------------------
    fig = {"seconds": round(elapsed, 1), "seed": args.seed}

    # exit
    fig["exit_status"] = code
    if code != 0:
        failures.add("exit", f"exit status {code}, expected 0")
    err = engine.stderr
    fig["stderr_bytes"] = len(err.encode("utf-8"))
    if err:
        failures.add("exit", f"standard error not empty: {err[:500]!r}")

    # answers
    fig["requests"] = session.next_id
    fig["requests_by_command"] = dict(session.counts)
    fig["answered"] = len(session.answered)
    if session.unanswered or session.wire_order:
        n = max(len(session.unanswered), len(session.wire_order))
        failures.add("answers", f"{n} requests never answered, first: "
                     + "; ".join(f"{c} ({why})" for c, why in session.unanswered[:5]))
    plays = session.counts["PLAY"]
    duration = session.sampling_end or elapsed
    fig["play_per_second"] = round(plays / duration, 1)
    fig["plays_ok"] = sum(session.ok_plays.values())
    fig["requests_per_second"] = round(session.next_id / duration, 1)

    # releases
    objects, switches, ready, late = parse_log(args.log)
    fig["driver_objects"] = len(objects)
    expected_objects = session.lists + session.counts["START"]
    fig["lists"] = session.lists
    fig["starts"] = session.counts["START"]
    fig["starts_ok"] = session.starts_ok
    bad = []
    for o in objects:
        c = o["calls"]
        if (c["created"] != 1 or c["destroyed"] != 1 or len(o["releases"]) != 1
                or o["releases"][0] != "Release -> 0"):
            bad.append(f"#{o['number']}: created {c['created']}, Release {o['releases']}, "
                       f"destroyed {c['destroyed']}")
    fig["objects_released_once"] = len(objects) - len(bad)
    if bad:
        failures.add("releases", f"{len(bad)} objects not released exactly once: " + "; ".join(bad[:5]))
    if len(objects) != expected_objects:
        failures.add("releases", f"{len(objects)} driver objects in the log, expected {expected_objects} "
                     f"({session.lists} LIST probes + {session.counts['START']} STARTs)")

    # callbacks
    final = session.final_state
    counted = final.callbacks if final else -1
    fig["callbacks_engine"] = counted
    fig["output_ready_calls"] = ready
    fig["buffer_switches_driver"] = switches
    fig["late_callbacks"] = late
    fig["xruns"] = final.xruns if final else None
    if counted != ready:
        failures.add("callbacks", f"engine counted {counted} callbacks, the driver logged {ready} "
                     "outputReady calls")
    runs = max(1, session.counts["START"])
    # A stop sequence clears the flag, pauses 2 ms and then stops the driver:
    # callbacks in that moment are the driver's but not counted.
    allowance = runs * 40
    if not (0 <= switches - counted <= allowance):
        failures.add("callbacks", f"driver delivered {switches} buffer switches, engine counted {counted} "
                     f"(difference {switches - counted}, allowed 0..{allowance} for {runs} runs)")
    expected_callbacks = duration * 48000 / args.buffer
    fig["callbacks_per_second"] = round(counted / duration, 1) if duration > 0 else 0

    # report thread
    times = sorted(session.levels_times)
    worst, j = 0, 0
    for i in range(len(times)):
        while times[j] <= times[i] - 1000:
            j += 1
        worst = max(worst, i - j + 1)
    gaps = [b - a for a, b in zip(times, times[1:])]
    fig["levels_lines"] = len(times)
    fig["levels_max_per_second"] = worst
    fig["levels_min_gap_ms"] = min(gaps) if gaps else None
    fig["event_lines"] = session.event_lines
    if worst > 64:
        failures.add("report", f"{worst} LEVELS lines within one second of event time (at most 64 "
                     "with one report thread)")
    if session.events_in_gap:
        failures.add("report", f"{len(session.events_in_gap)} event lines after a STOP's answer and "
                     f"before the next START, first: {session.events_in_gap[0]!r}")
    # Threads while a driver runs: the command thread, the driver's and one
    # report thread. A thread left behind by each run would raise the count
    # from the first quarter of the session to the last.
    running_samples = [s for s in sampler.samples if s[3] and s[0] <= duration]
    threads = [s[2] for s in running_samples if s[2] is not None]
    quarter = max(1, len(threads) // 4)
    if threads:
        early = collections.Counter(threads[:quarter]).most_common(1)[0][0]
        late = collections.Counter(threads[-quarter:]).most_common(1)[0][0]
        fig["threads_running_first"] = early
        fig["threads_running_last"] = late
        fig["threads_running_max"] = max(threads)
        if late > early:
            failures.add("report", f"threads of the running engine grew from {early} (first quarter) "
                         f"to {late} (last quarter)")

    # memory
    samples = [s for s in sampler.samples if s[0] <= duration]
    after = [s for s in running_samples if s[0] >= args.warmup]
    window = max(5, min(30, len(after) // 6))
    fig["memory_samples"] = len(samples)
    fig["memory_samples_compared"] = len(after)
    fig["warmup_seconds"] = args.warmup
    if len(after) >= 2 * window:
        first = statistics.median(s[1] for s in after[:window])
        last = statistics.median(s[1] for s in after[-window:])
        fig["rss_start_kb"] = samples[0][1]
        fig["rss_after_warmup_kb"] = round(first)
        fig["rss_end_kb"] = round(last)
        fig["rss_growth_kb"] = round(last - first)
        fig["rss_peak_kb"] = max(s[1] for s in samples)
        if last - first >= args.memory_limit_kb:
            failures.add("memory", f"resident memory grew by {last - first:.0f} kB after the warm-up "
                         f"({first:.0f} -> {last:.0f} kB; limit {args.memory_limit_kb} kB)")
        # The growth rate of the second half (Theil-Sen: the median slope
        # between every two samples), carried over the whole span compared.
        half = after[len(after) // 2:]
        slopes = [(b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(half) for b in half[i + 1:]
                  if b[0] > a[0]]
        slope = statistics.median(slopes) if slopes else 0.0
        trend = slope * (after[-1][0] - after[0][0])
        fig["rss_trend_kb"] = round(trend)
        fig["rss_trend_kb_per_minute"] = round(slope * 60, 1)
        if trend >= args.memory_limit_kb:
            failures.add("memory", f"resident memory keeps growing: {slope * 60:.0f} kB a minute in "
                         f"the second half, {trend:.0f} kB over the "
                         f"{after[-1][0] - after[0][0]:.0f} s compared "
                         f"(limit {args.memory_limit_kb} kB)")
    else:
        failures.add("memory", f"only {len(after)} memory samples after the {args.warmup:.0f} s warm-up")

    # voices
    fig["voices_finished"] = sum(session.done.values())
    strangers = [i for i in session.done if i not in session.ok_plays]
    too_often = [i for i, n in session.done.items() if i in session.ok_plays and n > session.ok_plays[i]]
    if strangers:
        failures.add("voices", f"{len(strangers)} finished ids never played, first {strangers[0]!r}")
    if too_often:
        i = too_often[0]
        failures.add("voices", f"{len(too_often)} ids finished more often than played, first {i!r}: "
                     f"{session.done[i]} finished, {session.ok_plays[i]} played")

    # load
    fig["edges"] = session.edges
    if fig["play_per_second"] < args.min_play_rate:
        failures.add("load", f"{fig['play_per_second']} PLAY/s sent, wanted at least {args.min_play_rate}")
    if session.edges == 0:
        failures.add("load", "no onset seen on the drum recording")
    if counted < 0.5 * expected_callbacks:
        failures.add("load", f"{counted} callbacks in {duration:.0f} s, far below real time "
                     f"({expected_callbacks:.0f})")

    print("\nsoak figures")
    for k, v in fig.items():
        print(f"  {k:26s} {v}")
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"figures": fig, "failures": failures.items, "memory": sampler.samples}, f)
    if failures.ok():
        print("\nsoak: all checks passed")
        return 0
    print("\nsoak: FAILED")
    for check, texts in failures.items.items():
        print(f"  [{check}] {len(texts)} problem(s)")
        for t in texts[:5]:
            print(f"    - {t}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
