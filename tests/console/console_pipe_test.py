#!/usr/bin/env python3
"""The console with its output going to a pipe (scripts/console ... | tee log)
while a person types at a terminal: it must use line mode, answer what is
typed with the lines on the wire (an ERR answer with its code and English
explanation below it), and end cleanly, not try its full screen on the pipe. Standard input is a pseudo-terminal here, standard output a pipe.

    tests/console/console_pipe_test.py [ENGINE]     (default: build/asan/engine)
"""
import os
import pty
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    engine = argv[0] if argv else os.path.join(ROOT, "build", "asan", "engine")
    if not os.access(engine, os.X_OK):
        print(f"console pipe test: no engine at {engine}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="xterm")
        proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "scripts", "console"), "--native", "--engine", engine,
             "--workdir", work],
            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        out = bytearray()
        seen = threading.Condition()

        def read():
            for chunk in iter(lambda: proc.stdout.read1(4096), b""):
                with seen:
                    out.extend(chunk)
                    seen.notify_all()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def wait_for(text, what, seconds=60):
            deadline = time.monotonic() + seconds
            with seen:
                while text.encode() not in out:
                    left = deadline - time.monotonic()
                    if left <= 0 or proc.poll() is not None and not reader.is_alive():
                        return False
                    seen.wait(min(left, 0.5))
            return True

        failure = None
        if not wait_for("<- READY", "READY"):
            failure = "no READY line on the pipe"
        else:
            os.write(master, b"list\n")
            if not wait_for("OK\u21e5DEVICES\u21e5", "the answer to list"):
                failure = "no answer to the typed list on the pipe"
            else:
                # An ERR answer, with its code and explanation below it.
                os.write(master, b"play kick /no/such/kick.wav\n")
                if not wait_for("not-started: no driver runs", "the explained ERR"):
                    failure = "no explanation below the ERR answer"
                os.write(master, b"quit\n")
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
            failure = failure or "the console did not end within 60 s of quit"
        reader.join(10)
        os.close(master)
        err = proc.stderr.read().decode("utf-8", "replace")
        text = out.decode("utf-8", "replace")
        if failure is None and status != 0:
            failure = f"the console ended with status {status}"
        if failure is None and ("Traceback" in err or "curses" in err):
            failure = "the console failed on the pipe"
        if failure is None and "-> REQ\u21e5" not in text:
            failure = "the request line is not shown on the pipe"
        if failure:
            print(f"console pipe test: {failure}\n---- stdout ----\n{text}\n---- stderr ----\n{err}",
                  file=sys.stderr)
            return 1
    print("console pipe test: line mode on a pipe, typed list answered, clean end")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
