#!/usr/bin/env python3
"""Drives one engine session the way a drum application does, and prints the
requests, responses and events as they happen.

The engine is started as a child process (engine.exe under Wine, or the
native build). The session starts the driver, sets triggers, preloads a clip,
plays it on every onset it sees, stops, and prints a summary.
"""
import argparse
import json
import queue
import subprocess
import sys
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", nargs="+", required=True, help="command that starts the engine")
    ap.add_argument("--start", default="asio\t0\t48000\t64\t1\t2\t0\t2\t0")
    ap.add_argument("--triggers", default="1,1,40,8000,35,180,1")
    ap.add_argument("--clip", required=True, help="clip path as the engine sees it")
    ap.add_argument("--seconds", type=float, default=6.0, help="how long to listen")
    ap.add_argument("--hits", type=int, default=0, help="hits in the input recording")
    ap.add_argument("--levels-every", type=int, default=25, help="print every Nth LEVELS line")
    ap.add_argument("--events-out", help="write every event line here (for the picture)")
    ap.add_argument("--summary-out", help="write the summary as JSON here")
    args = ap.parse_args()

    t0 = time.monotonic()
    proc = subprocess.Popen(args.engine, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = queue.Queue()

    def reader():
        for raw in proc.stdout:
            lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()

    def stamp():
        return f"{(time.monotonic() - t0) * 1000:8.1f} ms"

    events = []
    levels_seen = 0
    onsets = 0
    done_ids = []
    plays = 0

    def show_event(line):
        nonlocal levels_seen, onsets
        events.append((time.monotonic() - t0, line))
        kind = line.split("\t")[1] if "\t" in line else ""
        if kind == "LEVELS":
            levels_seen += 1
            if levels_seen % args.levels_every != 1:
                return []
        print(f"{stamp()}  <- {line}", flush=True)
        fired = []
        if kind == "EDGES":
            for item in line.split("\t")[3].split(","):
                pos, code, level = item.split(":")
                if code == "1":
                    onsets += 1
                    fired.append((pos, level))
        elif kind == "TAVRI_DONE":
            done_ids.append(line.split("\t")[3])
        return fired

    pending_plays = []

    def pump(until_prefix=None, timeout=30.0):
        """Reads lines until one starts with until_prefix (returned) or the time runs out."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith("EV\t"):
                pending_plays.extend(show_event(line))
                continue
            print(f"{stamp()}  <- {line}", flush=True)
            if until_prefix is None or line.startswith(until_prefix):
                return line

    def request(rid, command, *fields):
        line = "\t".join(("REQ", rid, command) + fields)
        print(f"{stamp()}  -> {line}", flush=True)
        proc.stdin.write((line + "\n").encode())
        proc.stdin.flush()
        return pump(f"RES\t{rid}\t")

    if pump("READY") is None:
        print("the engine did not start", file=sys.stderr)
        return 1
    request("1", "PING")
    request("2", "CAPS")
    request("3", "LIST")
    start = request("4", "START", *args.start.split("\t"))
    # The driver delivers the input from here on: the picture's time zero.
    start_at = time.monotonic() - t0
    if not start or "\tOK\t" not in start:
        print("START failed", file=sys.stderr)
        return 1
    request("5", "TRIGGERS", args.triggers)
    # Paths travel percent-encoded.
    clip = urllib.parse.quote(args.clip, safe="-_.~$&+:=@")
    request("6", "PRELOAD", clip)

    rid = 7
    listen_end = time.monotonic() + args.seconds
    while time.monotonic() < listen_end:
        pump(timeout=0.05)
        while pending_plays:
            pos, level = pending_plays.pop(0)
            gain = max(0.1, min(1.0, int(level) / 100))
            plays += 1
            request(str(rid), "PLAY", f"hit{plays}", clip, f"{gain:.2f}")
            rid += 1
    # Let the last clips ring out, then stop.
    pump(timeout=1.0)
    request(str(rid), "STATE")
    request(str(rid + 1), "STOP")
    proc.stdin.close()
    pump(timeout=5.0)
    code = proc.wait(timeout=30)

    summary = {
        "hits_played": args.hits,
        "onsets_seen": onsets,
        "clips_played": plays,
        "voices_finished": len(done_ids),
        "exit_status": code,
        "start_at": round(start_at, 4),
    }
    print("\nSummary")
    print(f"  hits in the recording : {args.hits}")
    print(f"  onsets seen           : {onsets}")
    print(f"  clips played          : {plays}")
    print(f"  voices finished       : {len(done_ids)}")
    print(f"  engine exit status    : {code}")
    if args.events_out:
        with open(args.events_out, "w") as f:
            for t, line in events:
                f.write(f"{t:.4f}\t{line}\n")
    if args.summary_out:
        with open(args.summary_out, "w") as f:
            json.dump(summary, f)
    ok = code == 0 and (args.hits == 0 or onsets == args.hits) and len(done_ids) == plays
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
