"""The engine's line protocol: percent-encoding, request lines, and the typed
values read from responses and events. No I/O here."""
from __future__ import annotations

import enum
import math
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple, Union

MAX_TRIGGERS = 8
LEVEL_MODE = 0
DRUM_MODE = 1
# Drum mode's settings (fields 9 to 12 of a trigger entry) with their ranges.
DRUM_SETTINGS = (("margin_db", 1, 30), ("mask_ms", 2, 500), ("scan_ms", 0.3, 2),
                 ("decay_ms", 5, 2000))

# Bytes a request field may carry unencoded. The engine writes a few more
# unencoded ($ & + : = @); encoding them too is harmless.
_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
_ESCAPE = re.compile(r"%([0-9A-Fa-f]{2})")


def encode(text: str) -> str:
    """Percent-encodes text for a request field: UTF-8, every byte outside
    A-Z a-z 0-9 - _ . ~ as %XX."""
    if not isinstance(text, str):
        raise TypeError(f"text to encode must be str, not {type(text).__name__}")
    return "".join(chr(b) if b in _SAFE else f"%{b:02X}" for b in text.encode("utf-8"))


def decode(text: str) -> str:
    """Decodes a percent-encoded field as the engine does: if any % is not
    followed by two hexadecimal digits, the text is taken as it is."""
    if "%" not in text:
        return text
    if text.count("%") != len(_ESCAPE.findall(text)):
        return text
    raw = bytearray()
    i = 0
    data = text.encode("utf-8", "surrogateescape")
    while i < len(data):
        if data[i] == 0x25:
            raw.append(int(data[i + 1:i + 3], 16))
            i += 3
        else:
            raw.append(data[i])
            i += 1
    return raw.decode("utf-8", "replace")


def check_field(text: str, what: str) -> str:
    """A field written as it is must not break the line apart."""
    if any(c in text for c in "\t\n\r"):
        raise ValueError(f"{what} may not hold a TAB, CR or LF: {text!r}")
    return text


def number(value: Union[int, float]) -> str:
    """A number as a request field: whole numbers without a fraction, others
    with every digit Python needs to read them back."""
    if isinstance(value, bool):
        raise TypeError("a number is expected, not a bool")
    if isinstance(value, int):
        return str(value)
    v = float(value)
    if math.isnan(v) or math.isinf(v):
        raise ValueError(f"a finite number is expected, not {value!r}")
    return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)


def request_line(rid: str, command: str, fields: Sequence[str]) -> str:
    for f in (rid, command, *fields):
        check_field(f, "a request field")
    return "\t".join(("REQ", rid, command, *fields))


# --------------------------------------------------------------- triggers

@dataclass(frozen=True)
class Trigger:
    """One trigger: an onset detector on one input of the opened driver.

    input counts the driver's inputs from 1 (START's first input + 1 is the
    first opened one). number is stored by the engine only; events name a
    trigger by its position in the list (1 to 8), never by this number.
    """

    input: int
    low_hz: float = 20.0
    high_hz: float = 20000.0
    threshold: float = 35.0
    retrigger_ms: int = 180
    enabled: bool = True
    number: Optional[int] = None
    # Field 8: 0 the level detector, 1 drum mode (one onset per hit, with its
    # velocity); fields 9 to 12 are drum mode's settings.
    mode: int = LEVEL_MODE
    margin_db: float = 3.0
    mask_ms: float = 18.0
    scan_ms: float = 1.0
    decay_ms: float = 50.0

    def __post_init__(self):
        if isinstance(self.input, bool) or not isinstance(self.input, int) or self.input < 1:
            raise ValueError(f"trigger input must be a whole number from 1, not {self.input!r}")
        if not (20 <= self.low_hz <= 19999):
            raise ValueError(f"trigger low_hz must be 20 to 19999, not {self.low_hz!r}")
        if not (self.low_hz < self.high_hz <= 20000):
            raise ValueError(f"trigger high_hz must be above low_hz and at most 20000, "
                             f"not {self.high_hz!r}")
        if not (0 <= self.threshold <= 100):
            raise ValueError(f"trigger threshold must be 0 to 100, not {self.threshold!r}")
        if isinstance(self.retrigger_ms, bool) or not isinstance(self.retrigger_ms, int):
            raise ValueError(f"trigger retrigger_ms must be a whole number, not "
                             f"{self.retrigger_ms!r}")
        if self.mode not in (LEVEL_MODE, DRUM_MODE):
            raise ValueError(f"trigger mode must be 0 (level) or 1 (drum), not {self.mode!r}")
        for name, lo, hi in DRUM_SETTINGS:
            if not (lo <= getattr(self, name) <= hi):
                raise ValueError(f"trigger {name} must be {lo:g} to {hi:g}, "
                                 f"not {getattr(self, name)!r}")
        if self.number is not None and (isinstance(self.number, bool)
                                        or not isinstance(self.number, int)):
            raise ValueError(f"trigger number must be a whole number, not {self.number!r}")

    @property
    def release_level(self) -> float:
        """The level at or below which an on trigger turns off."""
        return max(0.0, self.threshold - 6)

    def drum_mask(self, velocity: float, seconds: float) -> float:
        """In drum mode, about the level a new hit must rise above, seconds
        after an onset of this velocity: the whole band's decaying mask plus
        the margin, and never below the threshold (1 dB is 1.85 points)."""
        mask = velocity - 8.04 * seconds * 1000 / self.decay_ms + self.margin_db * 100 / 54
        return max(self.threshold, min(100.0, mask))

    def entry(self, position: int) -> str:
        fields = [
            str(position if self.number is None else self.number),
            str(self.input),
            number(self.low_hz),
            number(self.high_hz),
            number(self.threshold),
            str(self.retrigger_ms),
            "1" if self.enabled else "0",
        ]
        if self.mode == DRUM_MODE:
            fields += ["1"] + [number(getattr(self, name)) for name, _, _ in DRUM_SETTINGS]
        return ",".join(fields)

    @staticmethod
    def parse_list(text: str) -> List["Trigger"]:
        """Reads a trigger list in the wire's form (entries of seven fields
        number,input,low,high,threshold,retrigger,enabled joined by ';',
        optionally followed by the mode and drum mode's settings).
        Unlike the engine, which takes defaults for what it cannot read,
        this raises ValueError naming the entry."""
        out = []
        for n, entry in enumerate(e for e in text.split(";") if e.strip()):
            f = [x.strip() for x in entry.split(",")]
            if not 7 <= len(f) <= 8 + len(DRUM_SETTINGS):
                raise ValueError(f"trigger {n + 1}: seven values are needed "
                                 "(number,input,low Hz,high Hz,threshold,retrigger ms,enabled), "
                                 "then optionally the mode (0 level, 1 drum) and drum mode's "
                                 f"margin dB,mask ms,scan ms,decay ms; got {entry!r}")
            try:
                drum = {name: float(v) for (name, _, _), v in zip(DRUM_SETTINGS, f[8:]) if v}
                out.append(Trigger(number=int(f[0]), input=int(f[1]), low_hz=float(f[2]),
                                   high_hz=float(f[3]), threshold=float(f[4]),
                                   retrigger_ms=int(f[5]), enabled=int(f[6]) != 0,
                                   mode=int(f[7]) if len(f) > 7 and f[7] else LEVEL_MODE,
                                   **drum))
            except ValueError as e:
                raise ValueError(f"trigger {n + 1} ({entry!r}): {e}") from None
        return out


def trigger_list(triggers: Sequence[Trigger]) -> str:
    if len(triggers) > MAX_TRIGGERS:
        raise ValueError(f"at most {MAX_TRIGGERS} triggers, not {len(triggers)}")
    for t in triggers:
        if not isinstance(t, Trigger):
            raise TypeError(f"triggers must be Trigger values, not {type(t).__name__}")
    return ";".join(t.entry(i + 1) for i, t in enumerate(triggers))


# ---------------------------------------------------------------- results

def _pairs(payload: str) -> Dict[str, str]:
    out = {}
    for item in payload.split(";"):
        if item:
            k, _, v = item.partition("=")
            out[k] = v
    return out


def _int(text: str, what: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ProtocolError(f"{what} is not a whole number: {text!r}") from None


class EngineError(Exception):
    """Base of every error this library raises about the engine."""


class ProtocolError(EngineError):
    """The engine wrote something this library cannot read."""


class CommandError(EngineError):
    """The engine answered ERR. message is the engine's message ("panic" for
    a fault caught inside the engine, then detail describes it)."""

    def __init__(self, command: str, message: str, detail: str = ""):
        self.command, self.message, self.detail = command, message, detail
        super().__init__(f"{command}: {message}" + (f": {detail}" if detail else ""))


@dataclass(frozen=True)
class Ready:
    """The READY line: engine version, protocol number and engine name."""

    version: str
    protocol: int
    name: str


@dataclass(frozen=True)
class PingInfo:
    version: str
    engine: str


@dataclass(frozen=True)
class Caps:
    version: str
    native_asio: bool
    portaudio: bool
    platform: str
    arch: str
    protocol: int
    asio_drivers: int
    raw: Dict[str, str] = field(default_factory=dict, compare=False, repr=False)


@dataclass(frozen=True)
class Device:
    """One record of LIST. A driver that cannot be opened is listed with no
    channels and buffer sizes 0: show it, but START on it fails."""

    index: int
    name: str
    inputs: int
    outputs: int
    sample_rate: int
    backend: str
    min_buffer: int
    max_buffer: int
    preferred_buffer: int
    granularity: int

    @property
    def usable(self) -> bool:
        return self.inputs > 0 and self.max_buffer > 0


@dataclass(frozen=True)
class State:
    """The state line (STATE, START and STOP answer with it)."""

    running: bool
    sample_rate: int
    requested_buffer: int
    actual_buffer: int
    channels: int
    output_channels: int
    first_output_channel: int
    device: int
    device_name: str
    latency_frames: int
    output_latency_frames: int
    min_buffer: int
    max_buffer: int
    preferred_buffer: int
    granularity: int
    callbacks: int
    xruns: int
    errors: int
    voices: int
    # Keys of newer engines: 0 when the line does not have them.
    resyncs: int = 0
    raw: Dict[str, str] = field(default_factory=dict, compare=False, repr=False)


_STATE_KEYS = {
    "sample_rate": "sampleRate", "requested_buffer": "requestedBuffer",
    "actual_buffer": "actualBuffer", "channels": "channels",
    "output_channels": "outputChannels", "first_output_channel": "firstOutputChannel",
    "device": "device", "latency_frames": "latencyFrames",
    "output_latency_frames": "outputLatencyFrames", "min_buffer": "minBuffer",
    "max_buffer": "maxBuffer", "preferred_buffer": "preferredBuffer",
    "granularity": "granularity", "callbacks": "callbacks", "xruns": "xruns",
    "errors": "errors", "voices": "voices",
}
_OPTIONAL_STATE_KEYS = {"resyncs": "resyncs"}


def parse_ready(line: str) -> Optional[Ready]:
    f = line.split("\t")
    if len(f) != 4 or f[0] != "READY":
        return None
    try:
        return Ready(f[1], int(f[2]), f[3])
    except ValueError:
        return None


def parse_ping(payload: str) -> PingInfo:
    p = _pairs(payload)
    return PingInfo(p.get("version", ""), p.get("engine", ""))


def parse_caps(payload: str) -> Caps:
    p = _pairs(payload)
    return Caps(version=p.get("version", ""), native_asio=p.get("nativeAsio") == "1",
                portaudio=p.get("portaudio") == "1", platform=p.get("platform", ""),
                arch=p.get("arch", ""), protocol=_int(p.get("protocol", "0"), "protocol"),
                asio_drivers=_int(p.get("asioDrivers", "0"), "asioDrivers"), raw=p)


def parse_devices(payload: str) -> List[Device]:
    out = []
    for record in payload.split("|") if payload else []:
        f = record.split(",")
        if len(f) != 10:
            raise ProtocolError(f"a device record has {len(f)} fields, not 10: {record!r}")
        n = [_int(f[i], "a device field") for i in (0, 2, 3, 4, 6, 7, 8, 9)]
        out.append(Device(index=n[0], name=decode(f[1]), inputs=n[1], outputs=n[2],
                          sample_rate=n[3], backend=f[5], min_buffer=n[4], max_buffer=n[5],
                          preferred_buffer=n[6], granularity=n[7]))
    return out


def parse_state(payload: str) -> State:
    p = _pairs(payload)
    values = {}
    for attr, key in _STATE_KEYS.items():
        if key not in p:
            raise ProtocolError(f"the state line has no {key}: {payload!r}")
        values[attr] = _int(p[key], key)
    for attr, key in _OPTIONAL_STATE_KEYS.items():
        if key in p:
            values[attr] = _int(p[key], key)
    if "running" not in p:
        raise ProtocolError(f"the state line has no running: {payload!r}")
    return State(running=p["running"] == "1", device_name=decode(p.get("deviceName", "")),
                 raw=p, **values)


# ----------------------------------------------------------------- events

class EdgeCode(enum.IntEnum):
    ONSET = 1
    RETRIGGER = 2
    RELEASE = -1


@dataclass(frozen=True)
class Edge:
    """A trigger changed state. position is the trigger's place in the
    TRIGGERS list (1 to 8); level is its level (0 to 100) when the line was
    written. One Edge per position of an EDGES line, in position order."""

    time: int
    position: int
    code: EdgeCode
    level: int
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)

    @property
    def onset(self) -> bool:
        return self.code == EdgeCode.ONSET


@dataclass(frozen=True)
class Level:
    position: int
    level: int
    on: bool


@dataclass(frozen=True)
class Levels:
    """The levels snapshot: positions 1 to 8 in order."""

    time: int
    levels: Tuple[Level, ...]
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class VoiceDone:
    """A voice played to its end (the TAVRI_DONE event); voice is decoded."""

    time: int
    voice: str
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class DriverEvent:
    """The driver changed under the engine (the DRIVER event). what is
    "reset" (the engine restarted the driver with the last START's arguments;
    state is the new state line), "failed" (the restart failed; message is
    START's error and the engine is idle) or "latency" (new latencies, in
    input_latency and output_latency frames)."""

    time: int
    what: str
    state: Optional[State] = None
    message: str = ""
    input_latency: Optional[int] = None
    output_latency: Optional[int] = None
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class OtherEvent:
    """An event kind this library does not know (a newer engine)."""

    kind: str
    time: int
    payload: str
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class Exited:
    """The engine ended: its output closed. status is the exit status (None
    if it could not be learned); expected is True when the parent closed
    the input (close()), False when the engine died or broke the pipe."""

    status: Optional[int]
    expected: bool
    reason: str
    # time.monotonic_ns() when the client found the engine's output closed.
    received: Optional[int] = field(default=None, compare=False, repr=False)


Event = Union[Edge, Levels, VoiceDone, DriverEvent, OtherEvent, Exited]


def parse_event(line: str, received: Optional[int] = None) -> List[Event]:
    """The events of one EV line, each with the given receive time; raises
    ProtocolError for a malformed one."""
    f = line.split("\t")
    if len(f) < 4 or f[0] != "EV" or (len(f) != 4 and f[1] != "DRIVER"):
        raise ProtocolError(f"not an event line: {line!r}")
    kind, time, payload = f[1], _int(f[2], "event time"), f[3]
    if kind == "DRIVER":
        return [_driver_event(f, time, line, received)]
    try:
        if kind == "EDGES":
            out = []
            for item in payload.split(","):
                pos, code, level = item.split(":")
                out.append(Edge(time, int(pos), EdgeCode(int(code)), int(level), received))
            return out
        if kind == "LEVELS":
            levels = []
            for item in payload.split(","):
                pos, level, on = item.split(":")
                levels.append(Level(int(pos), int(level), on == "1"))
            return [Levels(time, tuple(levels), received)]
    except ValueError:
        raise ProtocolError(f"malformed {kind} event: {line!r}") from None
    if kind == "TAVRI_DONE":
        return [VoiceDone(time, decode(payload), received)]
    return [OtherEvent(kind, time, payload, received)]


def _driver_event(f: List[str], time: int, line: str, received: Optional[int]) -> DriverEvent:
    what = f[3]
    if what == "reset" and len(f) == 5:
        return DriverEvent(time, what, state=parse_state(f[4]), received=received)
    if what == "failed" and len(f) == 5:
        return DriverEvent(time, what, message=f[4], received=received)
    if what == "latency" and len(f) == 6:
        return DriverEvent(time, what, input_latency=_int(f[4], "input latency"),
                           output_latency=_int(f[5], "output latency"), received=received)
    if what not in ("reset", "failed", "latency"):  # a newer engine's
        return DriverEvent(time, what, message="\t".join(f[4:]), received=received)
    raise ProtocolError(f"malformed DRIVER event: {line!r}")
