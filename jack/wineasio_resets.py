#!/usr/bin/env python3
"""Many JACK period changes in a row under a running engine on WineASIO,
while jack_rig plays a drum recording into the engine's input 1 without a
pause (scripts/wineasio-resets runs it). Each change is what a user does
from a JACK control panel: jack_bufsize, WineASIO asks the engine for a
reset, the engine restarts the driver with its last START and writes a
DRIVER reset event; its new JACK client is connected again at once, as a
patchbay does.

After each reset event, checked:
  reset    the event comes (within --reset-timeout s), with running=1 and
           actualBuffer the new period
  hits     every hit that went out of the rig after the new client was
           connected, and ended its spacing before the next change, gives
           its onset (an EDGES onset at position 1, read between the hit and
           the next hit); hits JACK lost cycles around (an xrun from 50 ms
           before to 150 ms after) are counted apart, not judged
  state    STATE at the end of the change's window: running, actualBuffer
           the new period, callbacks moving on since the reset
  levels   LEVELS lines kept coming (the report thread runs)
  alive    the engine did not die; at the end of the run it exits 0

When a check fails, what each side shows is written at once (the
"diagnosis" lines): whether the engine's cycle still runs (STATE's callbacks
moving over one second), whether its report thread still writes (LEVELS in
that second), whether the engine's JACK client and its connections exist
(jack_lsp), whether JACK itself still runs cycles (the rig's frame clock)
and the tail of the server's log. A lost hit comes with the engine's LEVELS
around it. Every change is kept in <work>/run-N.json, the engine's standard
error in <work>/run-N-stderr.txt.

Timing is judged on CLOCK_MONOTONIC, to the JACK cycle: the rig plays each
hit as a file of its own and says in which cycle (and at what monotonic
time) its first audible frame went out; the Python client stamps each event
line with the monotonic time it was read. Nothing waits a fixed time for a
result; each wait has a deadline.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig_session import (JackServer, Rig, collect, end_engine, first_nonzero,  # noqa: E402
                         read_wav, save_stderr, wine_engine, write_wav16)
from wineasio_stage import KIT, sox, start, state_text, wineasio  # noqa: E402
from varnholt_engine import (DriverEvent, Edge, Engine, EngineDied, Exited, Levels,  # noqa: E402
                            Trigger, wine_environment)


RATE, PERIOD = 48000, 64
# A drummer's round that a drum input (60-4000 Hz, threshold 60) takes hit
# by hit at this spacing with no reset: no long tom or cymbal tail.
HITS = ["Kick-Hard", "Snare-Hard", "Kick-Med", "Snare-Med", "HatClosed-Hard",
        "SnareRimshot-Hard", "HatPedal-Hard", "Cowbell-Hard"]
TRIGGERS = "1,1,60,4000,60,250,1"  # as the stage's


def make_hits(work, spacing):
    """One file per drum, each starting at the hit's first audible frame and
    `spacing` seconds long."""
    paths = []
    for i, name in enumerate(HITS):
        p = os.path.join(work, f"hit{i}.wav")
        sox(os.path.join(KIT, name + ".wav"), "-r", str(RATE), "-b", "24", "-c", "1", p, "pad",
            "0", str(spacing), "trim", "0", str(spacing))
        _, (d,) = read_wav(p)
        start = first_nonzero(d, 0, 0.01)
        if start is None:
            raise RuntimeError(f"{name} is silent")
        cut = os.path.join(work, f"hit{i}-cut.wav")
        write_wav16(cut, RATE, d[start:])
        paths.append(cut)
    return paths


class Drums:
    """The drum recording as the rig plays it: one hit every `spacing`
    frames on JACK's frame line, each its own file so that the rig says in
    which cycle (CLOCK_MONOTONIC) its first audible frame went out. Hits
    are scheduled `ahead` in advance."""

    def __init__(self, rig, paths, spacing, ahead):
        self.rig, self.paths, self.spacing, self.ahead = rig, paths, spacing, ahead
        self.base = None
        self.count = 0

    def top_up(self):
        self.rig.drain()
        while self.count - len(self.rig.played) - len(self.rig.late) < self.ahead:
            at = "+4800" if self.base is None else str(
                (self.base + self.count * self.spacing) % 2**32)
            due = self.rig.play(f"h{self.count}", 1, self.paths[self.count % len(self.paths)], at)
            if self.base is None:
                self.base = due
            self.count += 1

    def played_between(self, lo_us, hi_us):
        """(monotonic us, drum) of the hits that went out in [lo_us, hi_us),
        and the count of hits the rig had to start late."""
        self.rig.drain()
        hits = []
        for n in range(self.count):
            p = self.rig.played.get(f"h{n}")
            if p is not None and lo_us <= p[2] < hi_us:
                hits.append((p[2], HITS[n % len(HITS)]))
        return hits, len(self.rig.late)


class XrunRig(Rig):
    """The rig, with the moment (monotonic us) each XRUNS line arrived: the
    rig says a new count within a few milliseconds of JACK's xrun."""

    def __init__(self, *args, **kwargs):
        self.xrun_times = []
        super().__init__(*args, **kwargs)

    def next(self, timeout):
        line, t = super().next(timeout)
        if line is not None and line.startswith("XRUNS"):
            self.xrun_times.append(t)
        return line, t

    def xrun_near(self, at_us, before_us=50_000, after_us=150_000):
        return any(at_us - before_us <= t <= at_us + after_us for t in self.xrun_times)


def open_xrun_rig(*args, **kwargs):
    """An XrunRig; on a loaded machine opening a JACK client can time out
    once, so a second try is made."""
    try:
        return XrunRig(*args, **kwargs)
    except RuntimeError as e:
        print(f"{e}: trying again", flush=True)
        return XrunRig(*args, **kwargs)


class Clock:
    """JACK's frame clock as the rig reads it, for the diagnosis."""

    def __init__(self, rig):
        self.rig = rig

    def anchor(self):
        self.rig.send("time")
        line = self.rig.expect("TIME", 30)
        if line is None:
            raise RuntimeError("jack_rig gave no TIME")
        return int(line.split()[1])


def jack_lsp():
    r = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True, timeout=30)
    return " | ".join(line.strip() for line in r.stdout.splitlines()) or r.stderr.strip()


def tail(path, n):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f.readlines()[-n:]]
    except OSError:
        return []


def diagnose(engine, rig, clock, server_log, out):
    """Which side stopped: the engine's cycle (callbacks over one second),
    its report thread (LEVELS in that second), JACK (the rig's clock),
    WineASIO's JACK client (jack_lsp). Written to out and returned."""
    d = {}
    try:
        s1 = engine.state()
        f1 = clock.anchor()
        got = collect(engine, 1.0)
        s2 = engine.state()
        f2 = clock.anchor()
        d["callbacks_per_s"] = s2.callbacks - s1.callbacks
        d["frame_moved"] = s2.frame - s1.frame
        d["levels_lines_per_s"] = sum(isinstance(ev, Levels) for ev in got)
        d["edges_lines_per_s"] = sum(isinstance(ev, Edge) for ev in got)
        d["state"] = state_text(s2)
        d["jack_frames_per_s"] = f2 - f1
    except Exception as e:  # the engine may be gone; say what is known
        d["engine"] = f"{type(e).__name__}: {e}"
    d["jack_lsp"] = jack_lsp()
    d["jackd_log_tail"] = tail(server_log, 8)
    d["engine_stderr_tail"] = engine.stderr.splitlines()[-8:] if engine else []
    for k, v in d.items():
        print(f"      diagnosis {k}: {v}", flush=True)
    out.append(d)
    return d


def one_run(args, run, client, paths):  # noqa: C901
    server = JackServer()
    server_log = os.path.join(server.dir, "jackd.log")
    engine = rig = None
    records, diagnoses = [], []
    summary = {"run": run, "changes": 0, "resets": 0, "hits_judged": 0, "hits_lost": 0,
               "hits_in_xruns": 0,
               "failed_changes": 0, "exit": None, "died": False}
    stderr_path = os.path.join(args.work, f"run-{run}-stderr.txt")
    try:
        os.makedirs(server.dir, exist_ok=True)
        with open(server_log, "w"):
            pass  # each run's own server log
        server.up(RATE, PERIOD)
        if args.winedbg or args.winedebug:
            # Wine's debugger on: a crash writes its report on the engine's
            # standard output, where the client keeps it as stray lines.
            # Wine's debug channels write to the engine's standard error.
            env = wine_environment(os.environ["WINEPREFIX"])
            if args.winedbg:
                env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
            if args.winedebug:
                env["WINEDEBUG"] = args.winedebug
            engine = Engine(["wine", args.engine], env=env, path_style="wine",
                            ready_timeout=120.0)
            stray = open(os.path.join(args.work, f"run-{run}-winedbg.txt"), "w")
            engine.on_stray(lambda line: (stray.write(line + "\n"), stray.flush()))
        else:
            engine = wine_engine(args.engine)
        device = wineasio(engine)
        if device is None:
            raise RuntimeError("WineASIO is not listed")
        engine.set_triggers(Trigger.parse_list(TRIGGERS))
        st = start(engine, device)
        if st is None or not st.running:
            raise RuntimeError(f"START failed: {state_text(st)}")
        rig = open_xrun_rig(args.rig, outputs=1, name=f"vhresets{run}")

        def wire():
            try:
                rig.connect(f"{rig.name}:out_1", f"{client}:in_1")
                return True
            except RuntimeError as e:
                print(f"      {e}", flush=True)
                return False

        wire()
        clock = Clock(rig)
        spacing = int(round(args.spacing * RATE))
        # Hits for a reset that takes its whole timeout and a window.
        drums = Drums(rig, paths, spacing,
                      min(48, int((args.reset_timeout + args.window) / args.spacing) + 4))
        drums.top_up()
        sizes = [int(s) for s in args.sizes.split(",")]
        collect(engine, 0)
        wired_mono = time.monotonic_ns() / 1000
        failed_in_row = 0
        pending = []  # events of the window not judged yet

        def settle(rec, events, asked_mono):
            judge(rec, events, drums, wired_mono, asked_mono, args.spacing)
            summary["hits_judged"] += rec["hits"]
            summary["hits_lost"] += len(rec["lost"])
            summary["hits_in_xruns"] += rec["hits_in_xruns"]
            if rec["lost"]:
                rec["ok"] = False

        def changed(evs):
            return any(isinstance(ev, Exited) or
                       (isinstance(ev, DriverEvent) and ev.what in ("reset", "failed"))
                       for ev in evs)

        for k in range(args.changes):
            size = sizes[k % len(sizes)]
            rec = {"change": k + 1, "size": size}
            pending += collect(engine, 0)
            asked_mono = time.monotonic_ns() / 1000
            rig.drain()
            subprocess.run(["jack_bufsize", str(size)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            got = collect(engine, args.reset_timeout, until=changed)
            if records:  # the window of the change before this one ends here
                settle(records[-1], pending + got, asked_mono)
            pending = []
            died = next((ev for ev in got if isinstance(ev, Exited)), None)
            reset = next((ev for ev in got if isinstance(ev, DriverEvent)
                          and ev.what in ("reset", "failed")), None)
            rec["reset"] = reset.what if reset else None
            rec["reset_ms"] = round((reset.received / 1000 - asked_mono) / 1000) if reset else None
            ok = (reset is not None and reset.what == "reset" and reset.state.running
                  and reset.state.actual_buffer == size)
            rec["reset_state"] = (state_text(reset.state) if reset and reset.state else
                                  reset.message if reset else None)
            summary["changes"] += 1
            if reset is not None and reset.what == "reset":
                summary["resets"] += 1
            if died is not None:
                summary["died"] = True
                rec["ok"] = False
                rec["died"] = f"status {died.status} {died.signal or ''} {died.reason}"
                records.append(rec)
                print(f"FAIL  run {run} change {k + 1}: the engine died: {rec['died']}",
                      flush=True)
                break
            rec["ok"] = ok
            if not ok:
                print(f"FAIL  run {run} change {k + 1} to {size}: no reset event with "
                      f"actualBuffer {size}: {rec['reset_state']}", flush=True)
                diagnose(engine, rig, clock, server_log, diagnoses)
                rec["diagnosis"] = len(diagnoses) - 1
            wire()
            wired_mono = time.monotonic_ns() / 1000
            drums.top_up()
            c0 = reset.state.callbacks if ok else engine.state().callbacks
            # The window: the engine runs at the new period for this long
            # after reconnecting; its events are judged at the next change.
            pending = collect(engine, args.window)
            rec["levels_lines"] = sum(isinstance(ev, Levels) for ev in pending)
            st = engine.state()
            rec["callbacks"] = st.callbacks - c0
            rec["skipped"] = st.skipped
            rec["state_ok"] = bool(st.running and st.actual_buffer == size and st.callbacks > c0)
            if not rec["state_ok"] or rec["levels_lines"] == 0:
                rec["ok"] = False
                print(f"FAIL  run {run} change {k + 1}: after the reset {state_text(st)}; "
                      f"{rec['callbacks']} callbacks, {rec['levels_lines']} LEVELS lines in "
                      f"{args.window} s", flush=True)
                if "diagnosis" not in rec:
                    diagnose(engine, rig, clock, server_log, diagnoses)
                    rec["diagnosis"] = len(diagnoses) - 1
            records.append(rec)
            failed_in_row = failed_in_row + 1 if not rec["ok"] else 0
            if args.verbose or not rec["ok"]:
                print(f"      run {run} change {k + 1}: {size} frames, reset after "
                      f"{rec['reset_ms']} ms, {rec['callbacks']} callbacks", flush=True)
            if failed_in_row >= 3:
                print(f"      run {run}: three changes in a row failed, the run ends here",
                      flush=True)
                break
        else:
            pending += collect(engine, args.spacing * 2)
            settle(records[-1], pending, time.monotonic_ns() / 1000)
        for r in records:
            if r.get("lost"):
                print(f"FAIL  run {run} change {r['change']} ({r['size']} frames): hits without "
                      f"onset {r['lost']} of {r['hits']}; read after (ms) {r['read_after_ms']}",
                      flush=True)
                if "diagnosis" not in r:
                    print("      (found when judged, one change later: no diagnosis then)")
        summary["failed_changes"] = sum(not r["ok"] for r in records)
        end = rig.quit()
        rig = None
        summary["rig_xruns"] = end["xruns"] if end else "?"
        if not summary["died"]:
            code, _ = end_engine(engine, stderr_path)
            engine = None
            summary["exit"] = code
    except EngineDied as e:
        summary["died"] = True
        summary["error"] = f"the engine died after {summary['resets']} resets ({e})"
        print(f"FAIL  run {run}: {summary['error']}", flush=True)
    except Exception as e:
        summary["error"] = f"{type(e).__name__}: {e}"
        print(f"FAIL  run {run}: {summary['error']}", flush=True)
    finally:
        if rig is not None:
            rig.kill()
        if engine is not None:
            if summary["exit"] is None:
                summary["exit"] = engine.wait(0)
            engine.kill()
            save_stderr(engine, stderr_path)
        server.down()
    with open(os.path.join(args.work, f"run-{run}.json"), "w") as f:
        json.dump({"summary": summary, "changes": records, "diagnoses": diagnoses}, f, indent=1)
    return summary


def judge(rec, events, drums, wired_mono, asked_mono, spacing_s):
    """The change's hits: those that went out after the reconnection and
    ended their spacing before the next change was asked. A hit is reported
    when an onset at position 1 is read after it and before the next."""
    spacing_us = spacing_s * 1e6
    lo = wired_mono + 20_000  # the connection in place
    hi = asked_mono - spacing_us
    hits, late = drums.played_between(lo, hi) if hi > lo else ([], 0)
    # A hit JACK lost cycles around is not judged: the engine may never
    # have been given its attack (the stage judges timing the same way).
    rec["hits_in_xruns"] = sum(drums.rig.xrun_near(h) for h, _ in hits)
    hits = [(h, name) for h, name in hits if not drums.rig.xrun_near(h)]
    rec["window_ms"] = round((hi - lo) / 1000)
    onsets = [ev.received / 1000 for ev in events
              if isinstance(ev, Edge) and ev.position == 1 and ev.onset]
    rec["hits"] = len(hits)
    rec["lost"] = [name for h, name in hits if not any(h < o < h + spacing_us for o in onsets)]
    # Each hit's onset read this many ms after the hit's cycle ran in the rig.
    rec["read_after_ms"] = [round(min((o - h for o in onsets if h < o < h + spacing_us),
                                      default=-1000) / 1000, 1) for h, _ in hits]
    rec["onsets"] = len(onsets)
    rec["rig_late"] = late
    # For a lost hit: when it went out after the reconnection, and the
    # onsets read within a second of it (ms, negative: before it).
    # With it, what the engine's LEVELS lines showed of input 1 from just
    # before the hit to the next hit: the highest level, and whether the
    # trigger was already on before the hit.
    levels = [(ev.received / 1000, ev.levels[0]) for ev in events if isinstance(ev, Levels)]

    def seen(h):
        around = [(t, lv) for t, lv in levels if h - 50_000 <= t < h + spacing_us]
        return {"levels_lines": len(around), "max_level": max((lv.level for _, lv in around),
                                                              default=None),
                "on_before": any(lv.on for t, lv in around if t < h),
                "on_after": any(lv.on for t, lv in around if t >= h)}

    rec["lost_detail"] = [
        (name, round((h - wired_mono) / 1000, 1),
         [round((o - h) / 1000, 1) for o in onsets if abs(o - h) < 1e6], seen(h))
        for h, name in hits if not any(h < o < h + spacing_us for o in onsets)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--engine", required=True, help="engine.exe")
    ap.add_argument("--rig", required=True, help="jack_rig")
    ap.add_argument("--work", required=True, help="a folder for the runs' files")
    ap.add_argument("--changes", type=int, default=100, help="period changes per run")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--sizes", default="256,64", help="the periods, in turn")
    ap.add_argument("--spacing", type=float, default=0.4, help="seconds between hits")
    ap.add_argument("--window", type=float, default=1.7,
                    help="seconds the engine runs at each period after reconnecting")
    ap.add_argument("--reset-timeout", type=float, default=10.0)
    ap.add_argument("--verbose", action="store_true", help="a line for every change")
    ap.add_argument("--winedbg", action="store_true",
                    help="Wine's debugger on: a crash's report in <work>/run-N-winedbg.txt")
    ap.add_argument("--winedebug", metavar="CHANNELS",
                    help="Wine's debug channels for the engine (WINEDEBUG), e.g. +seh: they "
                    "go to <work>/run-N-stderr.txt")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    client = os.environ["WINEASIO_CLIENT_NAME"]
    paths = make_hits(args.work, args.spacing)

    summaries = []
    for run in range(1, args.runs + 1):
        t0 = time.monotonic()
        s = one_run(args, run, client, paths)
        s["seconds"] = round(time.monotonic() - t0)
        summaries.append(s)
        good = (s["failed_changes"] == 0 and not s["died"] and s["exit"] == 0
                and "error" not in s and s["resets"] == s["changes"] == args.changes)
        print(f"{'ok  ' if good else 'FAIL'}  run {run}: {s['resets']}/{s['changes']} resets, "
              f"{s['hits_judged']} hits judged, {s['hits_lost']} lost "
              f"({s['hits_in_xruns']} more in JACK xruns, not judged), "
              f"{s['failed_changes']} changes failed, rig xruns {s.get('rig_xruns')}, "
              f"exit status {s['exit']}" + (f", {s['error']}" if "error" in s else "") +
              f" ({s['seconds']} s)", flush=True)
    bad = [s for s in summaries if not (s["failed_changes"] == 0 and not s["died"]
                                        and s["exit"] == 0 and "error" not in s
                                        and s["resets"] == s["changes"] == args.changes)]
    total_resets = sum(s["resets"] for s in summaries)
    total_hits = sum(s["hits_judged"] for s in summaries)
    total_lost = sum(s["hits_lost"] for s in summaries)
    print(f"\nWineASIO resets: {len(summaries) - len(bad)} of {len(summaries)} runs passed; "
          f"{total_resets} resets, {total_hits} hits judged, {total_lost} lost, "
          f"{sum(s['died'] for s in summaries)} runs where the engine died")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
