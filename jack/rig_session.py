"""What the WineASIO stage, its benchmark and the JACK demo share: the
engine under Wine on WineASIO (through the project's Python client), our
JACK client (jack_rig), our private JACK server, WAV files, and the mapping
between JACK time and this process's monotonic clock.

Everything runs in the environment of scripts/wine-env and
scripts/wineasio-env (the callers' bash wrappers source them): the Wine
prefix, the server name, JACK_NO_START_SERVER=1, WINEDLLPATH and the
driver's settings come from there.
"""
import array
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "src"))
from varnholt_engine import Engine, EngineError, Exited  # noqa: E402
# One WAV reader for the demos and the rig: the demo session's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from demo_session import read_wav  # noqa: E402,F401


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class LineProcess:
    """jack_rig's side: a child process speaking lines, every line kept with
    the monotonic moment (microseconds) its reader thread received it."""

    def __init__(self, argv, env=None, stderr_path=None):
        # Without a file the child's standard error is ours.
        self.stderr_file = open(stderr_path, "wb") if stderr_path else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=env, bufsize=0)
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._reader, daemon=True)
        self.thread.start()

    def _reader(self):
        for raw in self.proc.stdout:
            self.lines.put((raw.decode("utf-8", "replace").rstrip("\r\n"), monotonic_us()))
        self.lines.put((None, monotonic_us()))

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def next(self, timeout):
        """(line, arrival us), or (None, None) on timeout, (None, t) at the end."""
        try:
            return self.lines.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None, None

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wine_engine(exe, env=None, **kw):
    """engine.exe under Wine through the project's client
    (clients/python), in the WineASIO prefix, with the environment the
    wrappers set (WINEDLLPATH, the JACK server's name, the driver's
    settings); env replaces that environment."""
    kw.setdefault("ready_timeout", 120.0)
    return Engine.wine(exe, os.environ["WINEPREFIX"], env=env, **kw)


def end_engine(engine, stderr_path=None, timeout=60, queued=True):
    """Ends the input and waits for the exit status (None when the engine
    had to be killed); the queued events left (queued=False for an engine
    started without its queue), and the engine's standard error saved to
    stderr_path."""
    try:
        code = engine.close(timeout)
    except EngineError:
        code = None
    left = list(engine.events(timeout=0)) if queued else []
    save_stderr(engine, stderr_path)
    return code, left


def save_stderr(engine, path):
    if path:
        with open(path, "w") as f:
            f.write(engine.stderr)


def collect(engine, seconds, into=None, until=None):
    """Reads the queued events for that long (0: those already queued), or
    until until(events) holds; the list of events."""
    into = [] if into is None else into
    end = time.monotonic() + seconds
    while until is None or not until(into):
        left = max(0.0, end - time.monotonic())
        ev = engine.next_event(min(left, 0.05) if until else left)
        if ev is None:
            if left <= 0:
                break
            continue
        into.append(ev)
        if isinstance(ev, Exited):
            break
    return into


class Rig(LineProcess):
    """jack_rig: plays files at JACK frames, records its inputs."""

    def __init__(self, exe, outputs=1, inputs=0, record=None, name="vhrig"):
        argv = [exe, "--name", name, "--outputs", str(outputs), "--inputs", str(inputs)]
        if record:
            argv += ["--record", record]
        super().__init__(argv)
        self.name = name
        self.played = {}  # id -> (frame, jack usec, monotonic usec when the cycle ran here)
        self.late = {}
        self.xruns = 0
        self.end = None
        self.shutdown = False
        line = self.expect("READY", 60)
        if line is None:
            self.kill()
            raise RuntimeError("jack_rig did not start (is the server up?)")
        f = dict(kv.split("=") for kv in line.split()[1:])
        self.rate = int(f["rate"])
        self.period = int(f["period"])
        # JACK time and CLOCK_MONOTONIC read together by the rig.
        self.jack_to_mono = int(f["monotonic"]) - int(f["usec"])

    def _note(self, line):
        w = line.split()
        if not w:
            return
        if w[0] == "PLAYED":
            self.played[w[1]] = (int(w[2]), int(w[3]), int(w[4]))
        elif w[0] == "LATE":
            self.late[w[1]] = int(w[2])
        elif w[0] == "XRUNS":
            self.xruns = int(w[1])
        elif w[0] == "SHUTDOWN":
            self.shutdown = True
        elif w[0] == "END":
            self.end = dict(kv.split("=") for kv in w[1:])
            self.xruns = int(self.end["xruns"])

    def expect(self, prefix, timeout):
        end = time.monotonic() + timeout
        while True:
            line, _ = self.next(end - time.monotonic())
            if line is None:
                return None
            self._note(line)
            if line.startswith(prefix):
                return line

    def drain(self):
        while True:
            line, t = self.next(0)
            if line is None:
                return
            self._note(line)

    def command(self, line, timeout=30):
        self.send(line)
        answer = self.expect(("OK", "ERR"), timeout)
        if answer is None or answer.startswith("ERR"):
            raise RuntimeError(f"jack_rig: {line}: {answer}")
        return answer

    def connect(self, src, dst):
        self.command(f"connect {src} {dst}")

    def play(self, vid, port, path, at):
        """Schedules a file; returns the frame it is due at."""
        return int(self.command(f"play {vid} {port} {path} {at}").split()[3])

    def wait_played(self, vid, timeout=30):
        end = time.monotonic() + timeout
        while vid not in self.played and vid not in self.late:
            if time.monotonic() > end:
                return None
            line, _ = self.next(0.05)
            if line is not None:
                self._note(line)
        return self.played.get(vid)

    def quit(self, timeout=60):
        self.send("quit")
        self.expect("END", timeout)
        self.wait(10)
        self.kill()
        return self.end


def open_rig(*args, **kwargs):
    """A Rig; on a loaded machine opening a JACK client can time out once,
    so a second try is made."""
    try:
        return Rig(*args, **kwargs)
    except RuntimeError as e:
        print(f"{e}: trying again", flush=True)
        return Rig(*args, **kwargs)


class JackServer:
    """Our private dummy-backend server (the same one scripts/wineasio-env's
    jack_up starts), with its pid in the same file so the bash wrapper's trap
    can stop it whatever happens here."""

    def __init__(self):
        self.name = os.environ["JACK_SERVER_NAME"]
        self.dir = os.environ["VH_JACK_DIR"]
        self.proc = None

    def up(self, rate=48000, period=64):
        os.makedirs(self.dir, exist_ok=True)
        log = open(os.path.join(self.dir, "jackd.log"), "ab")
        self.proc = subprocess.Popen(
            ["jackd", "-n", self.name, "-S", "-R", "-d", "dummy", "-r", str(rate), "-p",
             str(period), "-C", "2", "-P", "2"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        with open(os.path.join(self.dir, "jackd.pid"), "w") as f:
            f.write(f"{self.proc.pid}\n")
        r = subprocess.run(["jack_wait", "-s", self.name, "-w", "-t", "30"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0 or self.proc.poll() is not None:
            self.down()
            raise RuntimeError(f"the JACK server {self.name} did not come up")

    def down(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        try:
            os.remove(os.path.join(self.dir, "jackd.pid"))
        except OSError:
            pass

    def period(self):
        """The period the server runs at now (jack_bufsize)."""
        r = subprocess.run(["jack_bufsize"], capture_output=True, text=True, timeout=30)
        return int(r.stdout.strip().split()[-1])

    def reachable(self):
        r = subprocess.run(["jack_lsp", "-s", self.name], capture_output=True, timeout=30)
        return r.returncode == 0


# --- WAV files -----------------------------------------------------------------

def write_wav16(path, rate, samples):
    """A mono 16-bit PCM WAV from floats in [-1, 1)."""
    pcm = array.array("h", (max(-32768, min(32767, round(v * 32768))) for v in samples))
    body = pcm.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(body)) + body)


def first_nonzero(samples, start=0, threshold=0.0):
    for i in range(start, len(samples)):
        if abs(samples[i]) > threshold:
            return i
    return None


def correlation(a, b):
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    sab = sum(x * y for x, y in zip(a, b))
    saa = sum(x * x for x in a)
    sbb = sum(y * y for y in b)
    return sab / (saa * sbb) ** 0.5 if saa > 0 and sbb > 0 else 0.0


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)
