"""The engine as a child process: start it, wait for READY, send requests
(one call per command, pipelined when wanted), read responses and events on
a thread of its own, notice its end."""
from __future__ import annotations

import collections
import concurrent.futures
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
from typing import Callable, Deque, Dict, Iterator, List, Mapping, Optional, Sequence, Union

from . import protocol as p
from .protocol import (Caps, Clock, CommandError, Device, EngineError, Event, Exited, PingInfo,
                       ProtocolError, Ready, State, Trigger)
from .wine import Progress, ensure_wine_prefix, package_file, progress_on_stderr, wine_environment

PathArg = Union[str, "os.PathLike[str]"]

def bundled_engine() -> Optional[str]:
    """The engine.exe that a released wheel carries (bin/engine.exe in the
    package), or None when there is none (the package run from a checkout)."""
    return package_file("bin", "engine.exe")


def _engine_exe(exe: Optional[PathArg]) -> str:
    if exe is not None:
        return os.fspath(exe)
    bundled = bundled_engine()
    if bundled is None:
        raise EngineStartError("no engine.exe is bundled with this package (the package run "
                               "from a checkout carries none): give its path")
    return bundled


class EngineStartError(EngineError):
    """The engine did not get as far as its READY line."""


class EngineDied(EngineError):
    """The engine ended, or its input broke, before the request was answered."""


def _signal_name(status: Optional[int]) -> Optional[str]:
    """The signal that ended a process, from its status (negative on POSIX)."""
    if status is None or status >= 0 or os.name == "nt":
        return None
    try:
        return signal.Signals(-status).name
    except ValueError:
        return f"signal {-status}"


def _settle(future, result=None, error=None):
    """Completes a call's future; one the caller has cancelled stays so."""
    try:
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(result)
    except concurrent.futures.InvalidStateError:
        pass


class _Pending:
    __slots__ = ("rid", "command", "parse", "future")

    def __init__(self, rid, command, parse, future):
        self.rid, self.command, self.parse, self.future = rid, command, parse, future


def _expect(kind: str, payload: Optional[str] = None):
    def parse(command, got_kind, got_payload):
        if got_kind != kind or (payload is not None and got_payload != payload):
            raise ProtocolError(f"{command} answered OK {got_kind} {got_payload!r}, "
                                f"expected {kind}" + (f" {payload}" if payload else ""))
        return None
    return parse


def _typed(kind: str, reader):
    def parse(command, got_kind, got_payload):
        if got_kind != kind:
            raise ProtocolError(f"{command} answered OK {got_kind}, expected {kind}")
        return reader(got_payload)
    return parse


_RAW = "raw"  # parse markers of request(): any answer, or OK only
_RAW_CHECKED = "raw-checked"


class Response:
    """A raw answer (request()): ok, kind and payload as on the wire."""

    __slots__ = ("id", "ok", "kind", "payload")

    def __init__(self, rid, ok, kind, payload):
        self.id, self.ok, self.kind, self.payload = rid, ok, kind, payload

    def __repr__(self):
        return f"Response({self.id!r}, {'OK' if self.ok else 'ERR'}, {self.kind!r}, {self.payload!r})"


class Commands:
    """One method per command. On Engine each call waits for its answer and
    returns the typed result (raising CommandError for an ERR answer); on
    engine.pipelined the same calls return at once with a
    concurrent.futures.Future of that result."""

    def _call(self, command: str, fields: Sequence[str], parse):  # pragma: no cover
        raise NotImplementedError

    def _path(self, path: PathArg) -> str:  # pragma: no cover
        raise NotImplementedError

    def ping(self) -> PingInfo:
        return self._call("PING", (), _typed("PING", p.parse_ping))

    def caps(self) -> Caps:
        return self._call("CAPS", (), _typed("CAPS", p.parse_caps))

    def list_devices(self) -> List[Device]:
        return self._call("LIST", (), _typed("DEVICES", p.parse_devices))

    def state(self) -> State:
        return self._call("STATE", (), _typed("STATE", p.parse_state))

    def start(self, device: Union[int, Device] = -1, *, buffer: int = 64, sample_rate: int = 48000,
              floor: bool = True, inputs: int = 2, first_input: int = 0, outputs: int = 2,
              first_output: int = 0, backend: str = "asio") -> State:
        """Opens and starts a driver (LIST's device index, or a Device);
        answers the state line. outputs=-1 opens no output."""
        index = device.index if isinstance(device, Device) else device
        values = (index, sample_rate, buffer, inputs, first_input, outputs, first_output)
        for v in values:
            if isinstance(v, bool) or not isinstance(v, int):
                raise TypeError(f"START values are whole numbers, not {v!r}")
        fields = (p.check_field(backend, "the back end"), str(index), str(sample_rate),
                  str(buffer), "1" if floor else "0", str(inputs), str(first_input),
                  str(outputs), str(first_output))
        return self._call("START", fields, _typed("STATE", p.parse_state))

    def stop(self) -> State:
        """Stops the driver (the STOP command); the engine goes on."""
        return self._call("STOP", (), _typed("STATE", p.parse_state))

    def set_triggers(self, triggers: Sequence[Trigger]) -> None:
        """Replaces the whole trigger table (at most 8; an empty list empties it)."""
        return self._call("TRIGGERS", (p.trigger_list(list(triggers)),), _expect("TRIGGERS", "1"))

    def preload(self, clip: PathArg) -> None:
        return self._call("PRELOAD", (p.encode(self._path(clip)),), _expect("PRELOAD", "1"))

    def play(self, voice: str, clip: PathArg, gain: Optional[float] = None,
             frame: Optional[int] = None) -> None:
        """Starts a voice with the next buffer, or at stream frame `frame`
        exactly (see clock()); a frame already gone by starts it at once and
        counts in State.late. More than 64 voices waiting for their frame:
        CommandError "table des voix pleine"."""
        fields = [p.encode(voice), p.encode(self._path(clip))]
        if gain is not None or frame is not None:
            fields.append(p.number(1.0 if gain is None else gain))
        if frame is not None:
            if isinstance(frame, bool) or not isinstance(frame, int) or frame < 0:
                raise ValueError(f"frame: a whole number from 0, not {frame!r}")
            fields.append(str(frame))
        return self._call("PLAY", fields, _expect("PLAY", "1"))

    def timeline(self, on: bool = True) -> None:
        """With the timeline on, every Edge and VoiceDone carries its stream
        frame (held across stop and start)."""
        return self._call("TIMELINE", ("1" if on else "0",), _expect("TIMELINE", "1"))

    def clock(self) -> Clock:
        """The stream's clock: the latest buffer's frame and when its
        callback began (needs a running driver)."""
        return self._call("CLOCK", (), _typed("CLOCK", p.parse_clock))

    def set_gain(self, voice: str, gain: float) -> None:
        return self._call("GAIN", (p.encode(voice), p.number(gain)), _expect("GAIN", "1"))

    def stop_voice(self, voice: str) -> None:
        return self._call("STOPVOICE", (p.encode(voice),), _expect("STOPVOICE", "1"))

    def stop_all_voices(self) -> None:
        return self._call("STOPALLVOICES", (), _expect("STOPALLVOICES", "1"))

    def record(self, path: PathArg, sources: Union[str, Sequence[Union[int, str]]], *,
               format: str = "24", frame: Optional[int] = None) -> p.Recording:
        """Records a take into the WAV file at path (replaced if there): one
        channel per source, in order, input numbers as TRIGGERS counts them
        and "mix" for the two outputs as the driver plays them (two
        channels). format "24" (PCM) or "32f" (float); frame the stream
        frame of the file's first frame (None: the next buffer). The answer
        gives the first frame, which the file also holds (its bext time
        reference): an onset at frame E is the file's frame E - first. One
        take at a time ("enregistrement déjà en cours"); RecordDone comes
        when it ends, RecordFailed if a write fails."""
        if format not in p.RECORD_FORMATS:
            raise ValueError(f"format must be '24' or '32f', not {format!r}")
        fields = [p.encode(self._path(path)), p.record_sources(sources), format]
        if frame is not None:
            if isinstance(frame, bool) or not isinstance(frame, int) or frame < 0:
                raise ValueError(f"frame: a whole number from 0, not {frame!r}")
            fields.append(str(frame))
        return self._call("RECORD", fields, _typed("RECORD", p.parse_recording))

    def stop_recording(self) -> p.Recording:
        """Ends the take being recorded; its RecordDone event comes before
        this returns, and the file is then complete. Returns the take that
        ended (path "" when none was being recorded)."""
        return self._call("RECORD", ("",), _typed("RECORD", p.parse_recording))

    # BIND and UNBIND need an engine that has them (others answer
    # "unknown-command", raised as CommandError).
    def bind(self, position: int, voice: str, clip: PathArg, gain: float = 1.0,
             curve: float = 1.0, choke: int = 0) -> None:
        """Plays the clip on every onset and every retrigger of the trigger at
        position (1 to 8), inside the engine, in the buffer cycle that
        detected the hit: gain * (level / 100) ** curve; choke (not 0) first
        silences the voices that this position started before."""
        if isinstance(position, bool) or not isinstance(position, int) or not 1 <= position <= 8:
            raise ValueError(f"bind position must be 1 to 8, not {position!r}")
        if isinstance(choke, bool) or not isinstance(choke, int):
            raise TypeError(f"choke must be a whole number, not {choke!r}")
        fields = (str(position), p.encode(voice), p.encode(self._path(clip)), p.number(gain),
                  p.number(curve), str(choke))
        return self._call("BIND", fields, _expect("BIND", "1"))

    def unbind(self, position: Optional[int] = None) -> None:
        """Removes the binding at position (1 to 8), or every binding."""
        if position is not None and (isinstance(position, bool) or not isinstance(position, int)
                                     or not 1 <= position <= 8):
            raise ValueError(f"unbind position must be 1 to 8 or None, not {position!r}")
        return self._call("UNBIND", ("0" if position is None else str(position),),
                          _expect("UNBIND", "1"))

    def request(self, command: str, *fields: str, check: bool = False) -> Response:
        """Any command, its fields sent as they are (not encoded): the raw
        Response, ok False for an ERR answer (kind is then the message). With
        check=True an ERR answer raises CommandError instead."""
        return self._call(p.check_field(command, "the command"), fields,
                          _RAW_CHECKED if check else _RAW)


class _Pipelined(Commands):
    def __init__(self, engine: "Engine"):
        self._engine = engine

    def _call(self, command, fields, parse):
        return self._engine._submit(command, fields, parse)

    def _path(self, path):
        return self._engine.clip_path(path)


class Engine(Commands):
    """A running engine process.

    Start one with Engine.native(), Engine.wine(), Engine.windows() or
    Engine(argv) for any command line; the constructor returns once READY
    has come (EngineStartError otherwise). Close with close(), or use it as
    a context manager.

    Events arrive as typed values, in order, none dropped: through callbacks
    (on_event, called on the reader thread: keep them short) and, unless
    queue_events is False, through the queue read by events(), next_event()
    and async_events(). When the engine ends, every pending request fails at
    once with EngineDied and an Exited event comes last.
    """

    def __init__(self, argv: Sequence[str], *, env: Optional[Mapping[str, str]] = None,
                 cwd: Optional[PathArg] = None, path_style: str = "native",
                 ready_timeout: float = 30.0, request_timeout: Optional[float] = 60.0,
                 queue_events: bool = True, stderr: str = "pipe"):
        if path_style not in ("native", "wine"):
            raise ValueError("path_style is 'native' or 'wine'")
        if stderr not in ("pipe", "inherit"):
            raise ValueError("stderr is 'pipe' or 'inherit'")
        self.argv = list(argv)
        self.path_style = path_style
        self.request_timeout = request_timeout
        self.ready: Optional[Ready] = None
        self.stray_lines = 0
        self.recent_stray: Deque[str] = collections.deque(maxlen=20)
        self.exit_status: Optional[int] = None
        self.pipelined: Commands = _Pipelined(self)

        self._lock = threading.Lock()  # writes, ids and the pending list
        self._pending: Deque[_Pending] = collections.deque()
        self._next_id = 1
        self._dead: Optional[str] = None  # why requests fail now
        self._closing = False
        self._ready_event = threading.Event()
        self._ended = threading.Event()
        self._queue_events = queue_events
        self._queue: "collections.deque[Event]" = collections.deque()
        self._queue_cond = threading.Condition()
        self._event_callbacks: List[Callable[[Event], None]] = []
        self._wire_callbacks: List[Callable[[str, str], None]] = []
        self._stray_callbacks: List[Callable[[str], None]] = []
        self._stderr_callbacks: List[Callable[[str], None]] = []
        self._stderr = bytearray()
        self._stderr_lock = threading.Lock()

        flags = 0x08000000 if os.name == "nt" else 0  # CREATE_NO_WINDOW
        try:
            self._proc = subprocess.Popen(
                self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE if stderr == "pipe" else None,
                env=None if env is None else dict(env),
                cwd=None if cwd is None else os.fspath(cwd), bufsize=0, creationflags=flags)
        except OSError as e:
            raise EngineStartError(f"cannot start {self.argv[0]}: {e}") from e
        self.pid = self._proc.pid
        self._reader = threading.Thread(target=self._read, name="engine-reader", daemon=True)
        self._reader.start()
        if stderr == "pipe":
            threading.Thread(target=self._read_stderr, name="engine-stderr", daemon=True).start()
        # The reader also sets the READY event when the output ends first.
        ended_first = self._ready_event.wait(ready_timeout)
        if self.ready is None:
            ended = ended_first and self._ended.wait(30.0)
            if not ended:
                self.kill()
            tail = self.stderr.strip()[-2000:]
            raise EngineStartError(
                ("the engine ended before its READY line" if ended else
                 f"no READY line from the engine within {ready_timeout:g} s")
                + (f" (exit status {self.exit_status})" if ended else "")
                + (f"; its standard error: {tail}" if tail else ""))

    # ---------------------------------------------------------- launching

    @classmethod
    def native(cls, path: PathArg, *, simdriver_config: Optional[PathArg] = None,
               env: Optional[Mapping[str, str]] = None, **kw) -> "Engine":
        """The native build (Linux; the simulated driver linked in, its
        devices from the simdriver_config file)."""
        env = dict(os.environ if env is None else env)
        if simdriver_config is not None:
            env["SIMDRIVER_CONFIG"] = os.path.abspath(os.fspath(simdriver_config))
        return cls([os.fspath(path)], env=env, **kw)

    @classmethod
    def wine(cls, exe: Optional[PathArg], prefix: PathArg, *, wine: str = "wine",
             simdriver_config: Optional[PathArg] = None,
             env: Optional[Mapping[str, str]] = None,
             progress: Progress = progress_on_stderr, **kw) -> "Engine":
        """engine.exe under Wine in the given prefix; exe None: the one
        bundled with the package. A prefix that does not exist yet is made
        first (about 15 s, reported through progress: "varnholt-engine: ..."
        lines on standard error by default, None for none; ready_timeout
        counts from after it). The ASIO drivers must be registered in it: for
        the simulated driver, register_simdriver() (python -m varnholt_engine
        simdriver), with simdriver_config naming the same configuration.
        Clip paths given as os.PathLike are turned into the Windows paths
        Wine maps them to (drive Z:)."""
        exe = _engine_exe(exe)
        ensure_wine_prefix(prefix, wine=wine, env=env, progress=progress)
        env = wine_environment(prefix, env)
        if simdriver_config is not None:
            env["SIMDRIVER_CONFIG"] = os.path.abspath(os.fspath(simdriver_config))
        kw.setdefault("path_style", "wine")
        return cls([wine, exe], env=env, **kw)

    @classmethod
    def windows(cls, exe: Optional[PathArg] = None, **kw) -> "Engine":
        """engine.exe itself, on Windows; exe None: the one bundled with the
        package."""
        return cls([_engine_exe(exe)], **kw)

    def clip_path(self, path: PathArg) -> str:
        """The text the engine must receive for a clip. An os.PathLike is
        made absolute; under Wine an absolute Unix path becomes the Windows
        path Wine maps it to (Z:\\...). Any other str goes as it is."""
        if isinstance(path, str) and not (self.path_style == "wine" and path.startswith("/")):
            return path
        local = os.path.abspath(os.fspath(path))
        if self.path_style == "wine":
            return "Z:" + local.replace("/", "\\")
        return local

    _path = clip_path

    # ------------------------------------------------------------ hooks

    def on_event(self, callback: Callable[[Event], None]) -> Callable[[], None]:
        """Calls callback(event) for every event, in order, on the reader
        thread. Returns a function that removes it."""
        self._event_callbacks.append(callback)
        return lambda: self._event_callbacks.remove(callback)

    def on_wire(self, callback: Callable[[str, str], None]) -> Callable[[], None]:
        """Calls callback(direction, line) for every line written ('->', just
        before it is written, on the calling thread, so always before its
        answer) and read ('<-', on the reader thread), without its LF: for
        logs and consoles. It must not call the engine."""
        self._wire_callbacks.append(callback)
        return lambda: self._wire_callbacks.remove(callback)

    def on_stray(self, callback: Callable[[str], None]) -> Callable[[], None]:
        """Calls callback(line) for every line that is not a protocol line
        (a driver's own output): such lines are skipped and counted."""
        self._stray_callbacks.append(callback)
        return lambda: self._stray_callbacks.remove(callback)

    def on_stderr(self, callback: Callable[[str], None]) -> Callable[[], None]:
        """Calls callback(line) for every line the engine (or a driver in
        it) writes on standard error, when it is a pipe (the default)."""
        self._stderr_callbacks.append(callback)
        return lambda: self._stderr_callbacks.remove(callback)

    @property
    def version(self) -> str:
        return self.ready.version if self.ready else ""

    @property
    def alive(self) -> bool:
        return self._dead is None

    @property
    def stderr(self) -> str:
        """What the engine wrote on standard error (the first MB)."""
        with self._stderr_lock:
            return self._stderr.decode("utf-8", "replace")

    # ---------------------------------------------------------- requests

    def _call(self, command, fields, parse):
        future = self._submit(command, fields, parse)
        try:
            return future.result(self.request_timeout)
        except concurrent.futures.TimeoutError:
            raise TimeoutError(f"{command}: no answer within {self.request_timeout:g} s") from None

    def _submit(self, command: str, fields: Sequence[str], parse) -> concurrent.futures.Future:
        future: concurrent.futures.Future = concurrent.futures.Future()
        with self._lock:
            if self._dead is not None:
                future.set_exception(EngineDied(f"{command}: {self._dead}"))
                return future
            rid = str(self._next_id)
            self._next_id += 1
            line = p.request_line(rid, command, fields)
            self._pending.append(_Pending(rid, command, parse, future))
            # Shown before it is written, so that it is always seen before
            # its answer.
            for cb in self._wire_callbacks:
                self._safe(cb, "->", line)
            try:
                self._proc.stdin.write(line.encode("utf-8") + b"\n")
            except (BrokenPipeError, OSError, ValueError) as e:
                self._pending.pop()
                self._dead = f"the engine's input is broken ({e.__class__.__name__})"
                future.set_exception(EngineDied(f"{command}: {self._dead}"))
                return future
        return future

    def send_line(self, line: str) -> None:
        """Writes a line as it is, for tools that let a person type the
        wire. A request line written so is answered like any other; its
        answer reaches on_wire only."""
        with self._lock:
            if self._dead is not None:
                raise EngineDied(self._dead)
            if "\n" in line:
                raise ValueError("one line at a time")
            for cb in self._wire_callbacks:
                self._safe(cb, "->", line)
            try:
                self._proc.stdin.write(line.encode("utf-8") + b"\n")
            except (BrokenPipeError, OSError, ValueError) as e:
                self._dead = f"the engine's input is broken ({e.__class__.__name__})"
                raise EngineDied(self._dead) from None

    # ------------------------------------------------------------ the end

    def close(self, timeout: float = 15.0) -> Optional[int]:
        """Closes the engine's input (it stops its driver and exits) and
        waits for the exit status, which is 0 for a clean end. If it has not
        ended within the timeout it is killed and EngineError is raised."""
        with self._lock:
            self._closing = True
            if self._dead is None:
                self._dead = "the engine's input was closed"
            try:
                self._proc.stdin.close()
            except OSError:
                pass
        if not self._ended.wait(timeout):
            self.kill()
            self._ended.wait(5.0)
            raise EngineError(f"the engine did not exit within {timeout:g} s of its input's end; "
                              "killed")
        return self.exit_status

    def kill(self) -> None:
        """Ends the engine at once (pending requests fail with EngineDied)."""
        try:
            self._proc.kill()
        except OSError:
            pass

    def wait(self, timeout: Optional[float] = None) -> Optional[int]:
        """Waits for the engine's end (its output closed and its status known)."""
        self._ended.wait(timeout)
        return self.exit_status

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        if not self._ended.is_set():
            try:
                self.close()
            except EngineError:
                if exc[0] is None:
                    raise

    # ------------------------------------------------------------ events

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next queued event, or None when none comes within the timeout."""
        if not self._queue_events:
            raise EngineError("this engine was started with queue_events=False")
        with self._queue_cond:
            if not self._queue_cond.wait_for(lambda: self._queue, timeout):
                return None
            return self._queue.popleft()

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The queued events in order, ending after Exited (or when no event
        comes within the timeout)."""
        while True:
            ev = self.next_event(timeout)
            if ev is None:
                return
            yield ev
            if isinstance(ev, Exited):
                return

    async def async_events(self):
        """events() as an async iterator, for asyncio programs."""
        import asyncio
        while True:
            ev = await asyncio.to_thread(self.next_event, 0.5)
            if ev is None:
                if self._ended.is_set() and not self._queue:
                    return
                continue
            yield ev
            if isinstance(ev, Exited):
                return

    # ------------------------------------------------------- the reading

    @staticmethod
    def _safe(cb, *args):
        try:
            cb(*args)
        except Exception:  # a parent's callback must not stop the reader
            traceback.print_exc(file=sys.stderr)

    def _emit(self, event: Event) -> None:
        if self._queue_events:
            with self._queue_cond:
                self._queue.append(event)
                self._queue_cond.notify_all()
        for cb in list(self._event_callbacks):
            self._safe(cb, event)

    def _stray(self, line: str) -> None:
        self.stray_lines += 1
        self.recent_stray.append(line)
        for cb in list(self._stray_callbacks):
            self._safe(cb, line)

    def _take(self, line: str, received: int) -> None:
        for cb in list(self._wire_callbacks):
            self._safe(cb, "<-", line)
        if line.startswith("EV\t"):
            try:
                events = p.parse_event(line, received)
            except ProtocolError:
                self._stray(line)
                return
            for ev in events:
                self._emit(ev)
        elif line.startswith("RES\t"):
            f = line.split("\t")
            if len(f) != 5 or f[2] not in ("OK", "ERR"):
                self._stray(line)
                return
            self._answer(f)
        elif line.startswith("READY\t") and self.ready is None:
            ready = p.parse_ready(line)
            if ready is None:
                self._stray(line)
                return
            self.ready = ready
            self._ready_event.set()
        else:
            self._stray(line)

    def _answer(self, f: List[str]) -> None:
        with self._lock:
            found = None
            if self._pending and self._pending[0].rid == f[1]:
                found = self._pending.popleft()
            else:
                for item in self._pending:
                    if item.rid == f[1]:
                        found = item
                        break
                if found is not None:
                    self._pending.remove(found)
        if found is None:
            return  # the answer to a line written with send_line
        if found.parse is _RAW or (found.parse is _RAW_CHECKED and f[2] == "OK"):
            _settle(found.future, Response(f[1], f[2] == "OK", f[3], f[4]))
        elif f[2] == "ERR":
            _settle(found.future, error=CommandError(found.command, f[3], f[4]))
        else:
            try:
                _settle(found.future, found.parse(found.command, f[3], f[4]))
            except ProtocolError as e:
                _settle(found.future, error=e)

    def _read(self) -> None:
        out = self._proc.stdout
        partial = b""
        while True:
            try:
                chunk = out.read(65536)
            except (OSError, ValueError):
                chunk = b""
            # Taken before anything else: the moment the lines of this read
            # reached the parent, on the clock of time.monotonic_ns().
            received = time.monotonic_ns()
            if not chunk:
                break
            partial += chunk
            *whole, partial = partial.split(b"\n")
            for raw in whole:
                self._take(raw.decode("utf-8", "replace").rstrip("\r"), received)
        if partial:
            self._stray(partial.decode("utf-8", "replace"))
        out.close()
        self._finish(received)

    def _finish(self, received: int) -> None:
        with self._lock:
            expected = self._closing
            reason = ("the engine's input was closed" if expected else
                      "the engine ended (its output closed)")
            if self._dead is None or not expected:
                self._dead = reason
            pending, self._pending = list(self._pending), collections.deque()
            try:
                self._proc.stdin.close()
            except OSError:
                pass
        # Pending requests fail before the exit status is waited for.
        for item in pending:
            _settle(item.future, error=EngineDied(f"{item.command}: {reason} before answering"))
        self._ready_event.set()
        try:
            status = self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        self.exit_status = status
        if not expected:
            reason += f", exit status {status}"
        self._emit(Exited(status, expected, reason, received, _signal_name(status)))
        self._ended.set()

    def _read_stderr(self) -> None:
        err = self._proc.stderr
        partial = b""
        while True:
            try:
                chunk = err.read(4096)
            except (OSError, ValueError):
                chunk = b""
            if not chunk:
                break
            with self._stderr_lock:
                room = (1 << 20) - len(self._stderr)
                if room > 0:
                    self._stderr += chunk[:room]
            if self._stderr_callbacks:
                partial += chunk
                *whole, partial = partial.split(b"\n")
                for raw in whole:
                    for cb in list(self._stderr_callbacks):
                        self._safe(cb, raw.decode("utf-8", "replace").rstrip("\r"))
            else:
                partial = b""
        if partial:
            for cb in list(self._stderr_callbacks):
                self._safe(cb, partial.decode("utf-8", "replace"))
        err.close()
