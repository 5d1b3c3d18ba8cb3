#!/usr/bin/env python3
"""Draws one trigger's work in a demo run as a PNG, with gnuplot: the input
recording on top; below it the levels the engine reported, the threshold and
release lines, the time the trigger was on, and its onset, retrigger and
release edges; for a trigger in drum mode, the decaying mask after each
onset. Every hit of the recording is labelled with its name, the highest
level reported for it and whether it fired, and why not. For a practice
session (summary.json with the beats and the hits, and edges with their
stream frames) the beats are drawn across both panels, each hit's true start
and the engine's onset frame are marked, and each hit says how far off the
beat the engine heard it.

    scripts/demo_picture.py --input drums.wav --events events.tsv
        --summary summary.json --triggers 1,1,60,4000,60,250,1
        --hits Kick-Hard@0.5,Snare-Hard@1.1,... --out trigger.png

events.tsv holds the event lines with the moment each arrived (seconds, on
the session's monotonic clock); summary.json the moment START was answered
on the same clock ("start_at"), which is when the driver began to deliver
the recording.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def trigger_settings(text, position):
    """Threshold, release level, retrigger time and band of one position of a
    TRIGGERS list, with the engine's defaults and limits."""
    accepted = []
    for entry in text.split(";"):
        f = entry.split(",")
        if entry and len(f) >= 7 and len(accepted) < 8:
            accepted.append(f)
    if position > len(accepted):
        sys.exit(f"demo_picture: the trigger list has no trigger at position {position}")
    f = accepted[position - 1]

    def num(text, default):
        try:
            return float(text.strip())
        except ValueError:
            return default

    threshold = min(100.0, max(0.0, num(f[4], 35.0)))
    # Field 8, the mode (1 is drum mode), and drum mode's settings.
    drum = len(f) > 7 and num(f[7], 0) == 1
    settings = [min(hi, max(lo, num(f[8 + k], d) if len(f) > 8 + k else d))
                for k, (d, lo, hi) in enumerate(((3, 1, 30), (18, 2, 500), (1, 0.3, 2),
                                                 (50, 5, 2000)))]
    return {
        "drum": drum,
        "margin_db": settings[0],
        "mask_ms": settings[1],
        "decay_ms": settings[3],
        "input": int(num(f[1], position)),
        "low": min(19999.0, max(20.0, num(f[2], 20.0))),
        "high": min(20000.0, max(21.0, num(f[3], 20000.0))),
        "threshold": threshold,
        "release": max(0.0, threshold - 6),
        "retrig_ms": num(f[5], 180.0),
    }


def read_events(path):
    """(arrival seconds, engine milliseconds, kind, payload) per event line."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 5 and parts[1] == "EV":
                out.append((float(parts[0]), int(parts[3]), parts[2], parts[4]))
    return out


def time_reference(path):
    """The stream frame of a recording's first frame (its bext time
    reference); 0 for a file without one."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = head.find(b"bext")
    if at < 0:
        return 0
    return int.from_bytes(head[at + 8 + 338:at + 8 + 346], "little")


def waveform(path, bucket_s):
    """Min and max of the first channel per bucket, from sox's text dump."""
    dump = subprocess.run(["sox", path, "-t", "dat", "-"], check=True, capture_output=True,
                          text=True).stdout
    rows = []
    current, lo, hi = None, 0.0, 0.0
    for line in dump.splitlines():
        if line.startswith(";"):
            continue
        parts = line.split()
        if len(parts) < 2:
            continue
        t, v = float(parts[0]), float(parts[1])
        b = int(t / bucket_s)
        if b != current:
            if current is not None:
                rows.append((current * bucket_s, lo, hi))
            current, lo, hi = b, v, v
        else:
            lo, hi = min(lo, v), max(hi, v)
    if current is not None:
        rows.append((current * bucket_s, lo, hi))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--input", required=True, help="the engine's recording of the take (its first "
                    "channel the input), or the file the driver played on the input")
    ap.add_argument("--events", required=True)
    ap.add_argument("--summary", help="summary.json with start_at")
    ap.add_argument("--triggers", required=True, help="the TRIGGERS list of the session")
    ap.add_argument("--position", type=int, default=1, help="the trigger to draw (1 to 8)")
    ap.add_argument("--hits", default="", help="NAME@SECONDS,... the hits in the recording")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    trig = trigger_settings(args.triggers, args.position)
    events = read_events(args.events)
    if not events:
        sys.exit(f"demo_picture: no events in {args.events}")

    # The engine stamps events with its wall clock, the session with the
    # arrival on its monotonic clock. The smallest difference is the one with
    # the least delay on the way, so it ties the two clocks together.
    offset = min(arrived - ms / 1000 for arrived, ms, _, _ in events)
    start, summary = None, {}
    if args.summary and os.path.exists(args.summary):
        with open(args.summary) as f:
            summary = json.load(f)
        start = summary.get("start_at")
    if start is None:
        # Older runs: the first report pass follows the driver's start closely.
        start = min(ms / 1000 + offset for _, ms, _, _ in events)

    def when(ms):
        return ms / 1000 + offset - start

    # With the stream's timeline, an edge names its frame: its place in the
    # picture is exact (frame 0 is the driver's first buffer, the recording's
    # first frame).
    rate = summary.get("rate")
    pos = str(args.position)
    levels, edges = [], []
    for _, ms, kind, payload in events:
        for item in payload.split(","):
            parts = item.split(":")
            if len(parts) not in (3, 4) or parts[0] != pos:
                continue
            if kind == "LEVELS":
                levels.append((when(ms), int(parts[1]), int(parts[2])))
            elif kind == "EDGES":
                at = int(parts[3]) / rate if len(parts) == 4 and rate else when(ms)
                edges.append((at, int(parts[1]), int(parts[2])))
    edges.sort()
    levels.sort()

    hits, practice = [], {}
    if rate and summary.get("hits"):
        # A practice session: the true starts, the engine's onset frames and
        # the beats, from the summary.
        # A session through a loop (JACK) draws its beats where the engine
        # hears the click's time come back: picture_beats.
        beats = [b / rate for b in summary.get("picture_beats", summary.get("beats", []))]
        for h in summary["hits"]:
            at = h["frame"] / rate
            hits.append((at, h["name"]))
            beat = beats[h["beat"]]
            practice[at] = (None if h.get("engine") is None else h["engine"] / rate, beat)
    else:
        beats = []
        for item in filter(None, args.hits.split(",")):
            name, _, at = item.rpartition("@")
            hits.append((float(at), name))
    hits.sort()

    # The recording entered the engine later than its frame 0 (on JACK).
    shift = summary.get("input_offset_s", 0.0)
    # The engine's own recording begins at its bext time reference's frame.
    if rate:
        shift += time_reference(args.input) / rate
    wave = [(t + shift, lo, hi) for t, lo, hi in waveform(args.input, 0.002)]
    duration = wave[-1][0] if wave else max(t for t, _, _ in levels)

    # The time the trigger was on: from each onset to the next release.
    spans, on_at = [], None
    for t, code, _ in edges:
        if code in (1, 2) and on_at is None:
            on_at = t
        elif code == -1 and on_at is not None:
            spans.append((on_at, t))
            on_at = None
    if on_at is not None:
        spans.append((on_at, duration))

    # Each hit: the highest level reported until the next hit, and whether an
    # onset or retrigger came for it.
    verdicts = []
    fired_total = 0
    last_fire = None
    for i, (at, name) in enumerate(hits):
        # From a little before the hit (the clocks are tied to a few
        # milliseconds) to a little before the next one.
        end = hits[i + 1][0] if i + 1 < len(hits) else duration + 1
        window = (at - 0.1, end - 0.1)
        peak = max([lv for t, lv, _ in levels if window[0] <= t < window[1]] +
                   [lv for t, _, lv in edges if window[0] <= t < window[1]] + [0])
        fires = [t for t, code, _ in edges if code in (1, 2) and window[0] <= t < window[1]]
        if fires:
            fired_total += 1
            verdict = f"fired, max {peak}"
            last_fire = fires[-1]
        elif peak < trig["threshold"]:
            verdict = f"missed: {peak} < {trig['threshold']:g}"
        elif trig["drum"] and peak >= trig["threshold"]:
            verdict = f"under the mask, max {peak}"
        elif last_fire is not None and (at - last_fire) * 1000 < trig["retrig_ms"]:
            verdict = f"held back, {trig['retrig_ms']:g} ms"
        else:
            verdict = f"missed, max {peak}"
        if at in practice and beats:
            heard, beat = practice[at]

            def off(t):
                return f"{(t - beat) * 1000:+.1f} ms"
            verdict += "\\n" + (f"engine {off(heard)}" if heard is not None else "engine -")
            verdict += f"\\ntrue {off(at)}"
        verdicts.append((at, name, verdict, bool(fires), peak))

    work = tempfile.mkdtemp(prefix="demo-picture-")

    def data(name, rows):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            for r in rows:
                f.write(" ".join(str(v) for v in r) + "\n")
            if not rows:
                f.write("-1 -1 -1\n")  # gnuplot refuses an empty file
        return path

    wave_file = data("wave.dat", wave)
    level_file = data("levels.dat", [(t, lv) for t, lv, _ in levels])
    onset_file = data("onsets.dat", [(t, lv) for t, c, lv in edges if c == 1])
    retrig_file = data("retriggers.dat", [(t, lv) for t, c, lv in edges if c == 2])
    release_file = data("releases.dat", [(t, lv) for t, c, lv in edges if c == -1])
    # After each firing the retrigger time runs: no new onset or retrigger
    # before it has passed (level mode only).
    hold_file = data("holds.dat", [] if trig["drum"] else
                     [(t, 102, trig["retrig_ms"] / 1000, 0) for t, c, _ in edges if c in (1, 2)])
    # Drum mode: after each onset, the decaying mask a new hit must rise
    # above, from the onset's velocity plus the margin, falling with the decay
    # time (8 points per decay time), down to the threshold; a blank line
    # between onsets.
    mask_rows = []
    if trig["drum"]:
        onsets = [(t, lv) for t, c, lv in edges if c == 1]
        for n, (t0, velocity) in enumerate(onsets):
            end = onsets[n + 1][0] if n + 1 < len(onsets) else duration
            top = min(100.0, velocity + trig["margin_db"] * 100 / 54)
            t = t0
            while t < end:
                mask = top - 8.04 * (t - t0) * 1000 / trig["decay_ms"]
                if mask <= trig["threshold"]:
                    break
                mask_rows.append((f"{t:.4f}", f"{mask:.2f}"))
                t += 0.002
            mask_rows.append(())
    mask_file = data("mask.dat", mask_rows)

    terminals = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True,
                               text=True).stderr + subprocess.run(
        ["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stdout
    width = 1600 if len(hits) <= 10 else 2600
    terminal = (f"pngcairo size {width},900 font 'Sans,11'" if "pngcairo" in terminals
                else f"png size {width},900")
    onset_marks = data("heard.dat", [(heard, 0) for heard, _ in practice.values()
                                     if heard is not None])

    peak_amp = max([max(abs(lo), abs(hi)) for _, lo, hi in wave] + [0.01])
    lines = [
        f"set terminal {terminal}",
        f"set output '{args.out}'",
        "set multiplot",
        f"set xrange [0:{duration:.3f}]",
        "set lmargin at screen 0.07",
        "set rmargin at screen 0.97",
        "set grid xtics lc rgb '#dddddd'",
        "set xtics 0.5",
        # Top: the recording, with the hits named.
        "set origin 0,0.63",
        "set size 1,0.30",
        "set tmargin 0",
        "set bmargin 0",
        "set format x ''",
        f"set yrange [{-peak_amp * 1.15:.4f}:{peak_amp * 1.6:.4f}]",
        "set ylabel 'input (full scale)'",
        "unset key",
        f"set title 'Trigger {args.position} on input {trig['input']}: band "
        f"{trig['low']:g} to {trig['high']:g} Hz, threshold {trig['threshold']:g}, release "
        f"{trig['release']:g}, " + (
            f"drum mode (margin {trig['margin_db']:g} dB, mask time {trig['mask_ms']:g} ms, "
            f"decay time {trig['decay_ms']:g} ms)" if trig["drum"] else
            f"retrigger time {trig['retrig_ms']:g} ms") + " -- "
        f"{fired_total} of {len(hits)} hits fired" + (
            "; each hit against its beat (engine: onset frame; true: how it was recorded), "
            "- early + late" if practice else "") + "' font ',14' offset 0,1",
    ]
    for n, (at, name, verdict, fired, _) in enumerate(verdicts):
        colour = "#1a7f37" if fired else "#cf222e"
        lines.append(f"set label {n + 1} \"{name}\\n{verdict}\" at {at + 0.01:.3f},"
                     f"{peak_amp * 1.38:.4f} left font ',{9 if practice else 10}' "
                     f"tc rgb '{colour}'")
        lines.append(f"set arrow {n + 1} from {at:.3f},graph 0 to {at:.3f},graph 0.78 nohead "
                     f"dt 3 lc rgb '{colour}'")
    # The beats, across both panels: where the click sounded.
    beat_arrows = [f"set arrow {100 + k} from {b:.4f},graph 0 to {b:.4f},graph 1 nohead lw 2 "
                   "lc rgb '#9aa7b8' back" for k, b in enumerate(beats)]
    lines += beat_arrows
    lines += [
        f"plot '{wave_file}' using 1:2:3 with filledcurves lc rgb '#5b6b7f' notitle" + (
            f", '{onset_marks}' using 1:2 with points pt 9 ps 2 lc rgb '#1a7f37' notitle"
            if practice else ""),
        "unset label",
        "unset arrow",
        "unset title",
        # Bottom: the levels, the two lines and the edges.
        "set origin 0,0.13",
        "set size 1,0.49",
        "set tmargin 0",
        "set bmargin 0",
        "set format x '%g'",
        "set xlabel 'seconds since the driver started'",
        "set yrange [0:105]",
        "set ytics 10",
        "set ylabel 'level reported (0 to 100)'",
        "set key at screen 0.52,screen 0.035 center horizontal width 1 samplen 2",
    ] + beat_arrows
    for n, (a, b) in enumerate(spans):
        lines.append(f"set object {n + 1} rect from {a:.4f},0 to {b:.4f},105 fc rgb '#d8f3dc' "
                     "fs solid 0.6 noborder behind")
    lines.append(
        f"plot {trig['threshold']} with lines dt 2 lw 2 lc rgb '#1a7f37' "
        f"title 'threshold {trig['threshold']:g}', "
        f"{trig['release']} with lines dt 4 lw 2 lc rgb '#cf222e' "
        f"title 'release {trig['release']:g}', "
        f"'{level_file}' using 1:2 with steps lw 1.5 lc rgb '#0969da' title 'LEVELS', "
        f"'{onset_file}' using 1:2 with points pt 9 ps 2.2 lc rgb '#1a7f37' title 'onset', "
        f"'{retrig_file}' using 1:2 with points pt 13 ps 2.2 lc rgb '#bf8700' "
        "title 'retrigger', "
        f"'{release_file}' using 1:2 with points pt 11 ps 2.2 lc rgb '#cf222e' title 'release', "
        f"'{hold_file}' using 1:2:3:4 with vectors nohead lw 4 lc rgb '#bf8700' "
        "title 'retrigger time running', " + (
            f"'{mask_file}' using 1:2 with lines lw 2 lc rgb '#8250df' "
            "title 'drum mask (a new hit must rise above it)', " if trig["drum"] else "") +
        "NaN with boxes fs solid 0.6 lc rgb '#d8f3dc' title 'trigger on'" + (
            ", NaN with lines lw 2 lc rgb '#9aa7b8' title 'beat (click)', "
            "NaN with lines dt 3 lc rgb '#1a7f37' title 'true start of a hit (above)'"
            if beats else ""))
    lines.append("unset multiplot")
    script = os.path.join(work, "picture.gp")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["gnuplot", script], check=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)
    print(f"{args.out}: trigger {args.position}, {fired_total} of {len(hits)} hits fired")
    return 0


if __name__ == "__main__":
    sys.exit(main())
