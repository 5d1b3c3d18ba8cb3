#!/usr/bin/env python3
"""Runs an engine command and passes its standard streams through, adding
lines that are not protocol lines (as a driver's own output would) right
after READY and after the answer to the request with id "stray", so that
the clients' tests can check they are skipped and counted.

    stray_wrapper.py COMMAND...
"""
import subprocess
import sys
import threading

STRAY = [b"simdriver: a driver talking on standard output", b"RES\thalf a line"]


def main():
    child = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             bufsize=0)

    def feed():
        for line in sys.stdin.buffer:
            try:
                child.stdin.write(line)
                child.stdin.flush()
            except BrokenPipeError:
                break
        child.stdin.close()

    threading.Thread(target=feed, daemon=True).start()
    out = sys.stdout.buffer
    for line in child.stdout:
        out.write(line)
        if line.startswith(b"READY\t") or line.startswith(b"RES\tstray\t"):
            for stray in STRAY:
                out.write(stray + b"\n")
        out.flush()
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())
