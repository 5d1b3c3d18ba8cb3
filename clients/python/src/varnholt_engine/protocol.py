"""The engine's line protocol: percent-encoding, request lines, and the typed
values read from responses and events. No I/O here."""
from __future__ import annotations

import decimal
import enum
import math
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple, Union

from .errors import explain_engine_message

MAX_TRIGGERS = 8
LEVEL_MODE = 0
DRUM_MODE = 1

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
    with the shortest digits that read back as the same number, never in
    exponent form below 1e15 in size (the Node client writes the same
    bytes)."""
    if isinstance(value, bool):
        raise TypeError("a number is expected, not a bool")
    if isinstance(value, int):
        return str(value)
    v = float(value)
    if math.isnan(v) or math.isinf(v):
        raise ValueError(f"a finite number is expected, not {value!r}")
    if abs(v) >= 1e15:
        return repr(v)
    if v.is_integer():
        return str(int(v))
    return format(decimal.Decimal(repr(v)), "f")


def request_line(rid: str, command: str, fields: Sequence[str]) -> str:
    for f in (rid, command, *fields):
        check_field(f, "a request field")
    return "\t".join(("REQ", rid, command, *fields))


# --------------------------------------------------------------- triggers

_SAFE_MAX = 2**53 - 1


@dataclass(frozen=True)
class TriggerField:
    """One field of a TRIGGERS entry. kind: "whole" or "float" numbers,
    "flag" a bool (1 or 0), "mode" LEVEL_MODE or DRUM_MODE. default None:
    required (input) or the entry's position (number). drum: written only in
    drum mode (checked in both modes); optional: written only when it, or a
    field after it, is not at its default."""

    position: int
    name: str
    kind: str
    default: Union[int, float, bool, None] = None
    low: Optional[float] = None
    high: Optional[float] = None
    drum: bool = False
    optional: bool = False


# The fields of a TRIGGERS entry in wire order (docs/protocol.md, TRIGGERS):
# a new engine field is one row here (and its attribute in Trigger). The
# Node client has the same rows.
TRIGGER_FIELDS = (
    TriggerField(1, "number", "whole", None, -_SAFE_MAX, _SAFE_MAX),
    TriggerField(2, "input", "whole", None, 1, _SAFE_MAX),
    TriggerField(3, "low_hz", "float", 20, 20, 19999),
    TriggerField(4, "high_hz", "float", 20000, 21, 20000),
    TriggerField(5, "threshold", "float", 35, 0, 100),
    TriggerField(6, "retrigger_ms", "whole", 180, 0, _SAFE_MAX),
    TriggerField(7, "enabled", "flag", True),
    TriggerField(8, "mode", "mode", LEVEL_MODE),
    TriggerField(9, "margin_db", "float", 3, 1, 30, drum=True),
    TriggerField(10, "mask_ms", "float", 18, 2, 500, drum=True),
    TriggerField(11, "scan_ms", "float", 1, 0.3, 2, drum=True),
    TriggerField(12, "decay_ms", "float", 50, 5, 2000, drum=True),
    TriggerField(13, "crosstalk_db", "float", 0, 0, 40, drum=True, optional=True),
    TriggerField(14, "velocity_top_db", "float", -6, -40, 0, drum=True, optional=True),
)
# Drum mode's settings (fields 9 on) with their ranges.
DRUM_SETTINGS = tuple((f.name, f.low, f.high) for f in TRIGGER_FIELDS if f.drum)


def _check_setting(f: TriggerField, value, where: str) -> None:
    def fail(what):
        raise ValueError(f"{where}: {f.name} must be {what}, not {value!r}")
    span = f"{f.low:g} to {f.high:g}" if f.low is not None else ""
    if f.kind == "flag":
        if not isinstance(value, bool):
            fail("True or False")
        return
    if f.kind == "mode":
        if isinstance(value, bool) or value not in (LEVEL_MODE, DRUM_MODE):
            fail("LEVEL_MODE (0) or DRUM_MODE (1)")
        return
    if f.kind == "whole":
        if isinstance(value, bool) or not isinstance(value, int):
            fail(f"a whole number, {span}")
    elif isinstance(value, bool) or not isinstance(value, (int, float)) \
            or math.isnan(value) or math.isinf(value):
        fail(f"a number, {span}")
    if not f.low <= value <= f.high:
        fail(span)


@dataclass(frozen=True)
class Trigger:
    """One trigger: an onset detector on one input of the opened driver.
    Only input is required; every setting is checked against its range (the
    rows of TRIGGER_FIELDS) when the Trigger is made.

    input counts the driver's inputs from 1 (START's first input + 1 is the
    first opened one). number is stored by the engine only; events name a
    trigger by its position in the list (1 to 8), never by this number.
    mode DRUM_MODE fires once per hit, the onset's level the hit's velocity;
    the settings from margin_db on are drum mode's.
    """

    input: int
    low_hz: float = 20.0
    high_hz: float = 20000.0
    threshold: float = 35.0
    retrigger_ms: int = 180
    enabled: bool = True
    number: Optional[int] = None
    mode: int = LEVEL_MODE
    margin_db: float = 3.0
    mask_ms: float = 18.0
    scan_ms: float = 1.0
    decay_ms: float = 50.0
    crosstalk_db: float = 0.0
    velocity_top_db: float = -6.0

    def __post_init__(self):
        for f in TRIGGER_FIELDS:
            value = getattr(self, f.name)
            if f.name == "number" and value is None:
                continue
            _check_setting(f, value, "trigger")
        if not self.high_hz > self.low_hz:
            raise ValueError(f"trigger: high_hz must be above low_hz ({self.low_hz!r}), "
                             f"not {self.high_hz!r}")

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
        """This trigger's entry in the TRIGGERS list, at position (1 to 8)."""
        values = [position if f.name == "number" and self.number is None
                  else getattr(self, f.name) for f in TRIGGER_FIELDS]
        drum = self.mode == DRUM_MODE
        count = 0
        for i, (f, v) in enumerate(zip(TRIGGER_FIELDS, values)):
            if f.position <= 7 or (drum and (not f.optional or v != f.default)):
                count = i + 1
        return ",".join(("1" if v else "0") if isinstance(v, bool) else number(v)
                        for v in values[:count])

    @staticmethod
    def parse_list(text: str) -> List["Trigger"]:
        """Reads a trigger list in the wire's form (entries of seven fields
        number,input,low,high,threshold,retrigger,enabled joined by ';',
        optionally followed by the mode and drum mode's settings; empty
        fields take their defaults). Unlike the engine, which takes defaults
        for what it cannot read, this raises ValueError naming the entry."""
        out = []
        for n, entry in enumerate(e for e in text.split(";") if e.strip()):
            f = [x.strip() for x in entry.split(",")]
            if not 7 <= len(f) <= len(TRIGGER_FIELDS):
                raise ValueError(f"trigger {n + 1}: seven values are needed "
                                 "(number,input,low Hz,high Hz,threshold,retrigger ms,enabled), "
                                 "then optionally the mode (0 level, 1 drum) and drum mode's "
                                 f"settings ({', '.join(name for name, _, _ in DRUM_SETTINGS)}); "
                                 f"got {entry!r}")
            try:
                values = {}
                for field_, text_ in zip(TRIGGER_FIELDS, f):
                    if not text_:
                        continue
                    if field_.kind == "flag":
                        values[field_.name] = int(text_) != 0
                    elif field_.kind in ("whole", "mode"):
                        values[field_.name] = int(text_)
                    else:
                        values[field_.name] = float(text_)
                if values.get("mode", LEVEL_MODE) != DRUM_MODE:
                    # The engine reads drum settings only in drum mode.
                    values = {k: v for k, v in values.items()
                              if k not in {name for name, _, _ in DRUM_SETTINGS}}
                values.setdefault("input", n + 1)
                out.append(Trigger(**values))
            except (ValueError, TypeError) as e:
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
    """The engine answered ERR. message is the engine's message as it wrote
    it ("panic" for a fault caught inside the engine, then detail describes
    it); code and explanation say what it means in English (ENGINE_ERRORS;
    "unknown" and "" for a message the table does not know). str() holds all
    of them: "START: Impossible d'ouvrir Sim Drums: CoCreate 0x80040111
    [driver-unconfigured: the driver's DLL ...]"."""

    def __init__(self, command: str, message: str, detail: str = ""):
        self.command, self.message, self.detail = command, message, detail
        info = explain_engine_message(message)
        self.code = info.code if info else "unknown"
        self.explanation = info.explanation if info else ""
        super().__init__(f"{command}: {message}" + (f": {detail}" if detail else "")
                         + (f" [{info.code}: {info.explanation}]" if info else ""))


@dataclass(frozen=True)
class Clock:
    """A CLOCK reading: frame, the stream frame of the latest buffer's first
    frame; time, the wall clock when that buffer's callback began, in
    microseconds since 1970 (time.time() * 1e6 on this machine's clock);
    rate in Hz; buffer in frames. The conversions map frames to seconds and
    to the parent's clock and back, from this reading."""

    frame: int
    time: int
    rate: int
    buffer: int

    def seconds(self, frames: int) -> float:
        """A number of frames as seconds."""
        return frames / self.rate

    def frames(self, seconds: float) -> int:
        """A duration in seconds as whole frames (rounded)."""
        return round(seconds * self.rate)

    def time_of(self, frame: int) -> float:
        """When stream frame `frame` is (was) at the engine, on the parent's
        wall clock: seconds since 1970, as time.time() gives them."""
        return self.time / 1e6 + (frame - self.frame) / self.rate

    def frame_at(self, when: float) -> int:
        """The stream frame at wall-clock time `when` (seconds since 1970,
        as time.time() gives them), rounded."""
        return self.frame + round((when - self.time / 1e6) * self.rate)


def parse_clock(payload: str) -> Clock:
    p = _pairs(payload)
    return Clock(*(_int(p.get(k, ""), k) for k in ("frame", "time", "rate", "buffer")))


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
    # Onsets dropped as crosstalk per trigger position (1 to 8 in order);
    # empty from an engine that does not report them.
    crosstalk: Tuple[int, ...] = ()
    raw: Dict[str, str] = field(default_factory=dict, compare=False, repr=False)
    # Keys added later (0 from an engine that has none): the stream frame of
    # the latest buffer, frames the driver skipped, PLAYs at a frame that
    # came late.
    frame: int = 0
    skipped: int = 0
    late: int = 0
    resyncs: int = 0  # the driver's resync requests
    # Once the engine made a RECORD take: whether one is being recorded, and
    # the frames the live (else the last) take wrote as silence.
    recording: bool = False
    record_dropped: int = 0


# Optional keys of the state line: an older engine leaves them out.
_STATE_LATER_KEYS = {"frame": "frame", "skipped": "skipped", "late": "late", "resyncs": "resyncs"}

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
    for attr, key in _STATE_LATER_KEYS.items():
        if key in p:
            values[attr] = _int(p[key], key)
    crosstalk = tuple(_int(v, "crosstalk") for v in p["crosstalk"].split(",")) \
        if p.get("crosstalk") else ()
    if "recordDropped" in p:
        values["record_dropped"] = _int(p["recordDropped"], "recordDropped")
    return State(running=p["running"] == "1", device_name=decode(p.get("deviceName", "")),
                 crosstalk=crosstalk, raw=p, recording=p.get("recording") == "1", **values)


@dataclass(frozen=True)
class Recording:
    """A RECORD take: the file (as the engine names it), the stream frame of
    its first frame (its bext time reference) and its channel count. The
    answer to ending a take names the take that ended (path "" when none
    was being recorded)."""

    path: str
    first: int
    channels: int


def parse_recording(payload: str) -> Recording:
    p = _pairs(payload)
    for key in ("path", "first", "channels"):
        if key not in p:
            raise ProtocolError(f"the RECORD answer has no {key}: {payload!r}")
    return Recording(decode(p["path"]), _int(p["first"], "first"), _int(p["channels"], "channels"))


RECORD_FORMATS = ("24", "32f")


def record_sources(sources: Union[str, Sequence[Union[int, str]]]) -> str:
    """RECORD's source list: input numbers (1 = the first opened input, as
    TRIGGERS counts them) and "mix" (the two outputs as the driver plays
    them), as a sequence or as the text "1,2,mix". Raises ValueError for
    anything else, an empty list or a source named twice."""
    items = sources.split(",") if isinstance(sources, str) else list(sources)
    out: List[str] = []
    for item in items:
        if isinstance(item, str) and item.strip().lower() == "mix":
            text = "mix"
        elif isinstance(item, int) and not isinstance(item, bool) and item >= 1:
            text = str(item)
        elif isinstance(item, str) and item.strip().isdigit() and int(item) >= 1:
            text = str(int(item))
        else:
            raise ValueError(f"a recording source is an input number from 1 or 'mix', not {item!r}")
        if text in out:
            raise ValueError(f"the recording source {text} is named twice")
        out.append(text)
    if not out:
        raise ValueError("a recording needs at least one source")
    return ",".join(out)


# ----------------------------------------------------------------- events

class EdgeCode(enum.IntEnum):
    ONSET = 1
    RETRIGGER = 2
    RELEASE = -1


@dataclass(frozen=True)
class Edge:
    """A trigger changed state. position is the trigger's place in the
    TRIGGERS list (1 to 8); level is its level (0 to 100) on the buffer of
    the edge, in drum mode an onset's velocity. One Edge per position of an
    EDGES line, in position order. time is the engine's clock when it wrote
    the line (ms since 1970)."""

    time: int
    position: int
    code: EdgeCode
    level: int
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)
    # With TIMELINE on, the edge's stream frame (a drum-mode onset: the
    # hit's start); None without it.
    frame: Optional[int] = None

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
    # With TIMELINE on, the stream frame right after the voice's last
    # sample; None without it.
    frame: Optional[int] = None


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
class RecordDone:
    """A RECORD take ended and its file is complete (RECORD_DONE): path
    decoded, first the stream frame of its first frame, frames the file's
    frames, dropped the frames written as silence because the disk fell
    behind."""

    time: int
    path: str
    first: int
    frames: int
    dropped: int
    # time.monotonic_ns() when the client read the line off the engine's
    # output (None for a value not read from an engine); not compared.
    received: Optional[int] = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class RecordFailed:
    """A write to a take's file failed (RECORD_FAILED): the take is over,
    the engine goes on, the file holds what was written before. message is
    "impossible d'écrire <path>: <reason>"."""

    time: int
    path: str
    message: str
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
    if it could not be learned; negative when a signal ended it, whose name
    is then in signal); expected is True when the parent closed the input
    (close()), False when the engine died or broke the pipe."""

    status: Optional[int]
    expected: bool
    reason: str
    # time.monotonic_ns() when the client found the engine's output closed.
    received: Optional[int] = field(default=None, compare=False, repr=False)
    signal: Optional[str] = None


Event = Union[Edge, Levels, VoiceDone, DriverEvent, RecordDone, RecordFailed, OtherEvent, Exited]


def _items(payload: str, width: int, more: int = 0) -> List[List[int]]:
    """Items of `width` numbers, or of up to `more` numbers beyond (None
    where an item has fewer)."""
    out = []
    for item in payload.split(","):
        parts = item.split(":")
        if not width <= len(parts) <= width + more:
            raise ValueError(item)
        values: List = [int(x) for x in parts]
        out.append(values + [None] * (width + more - len(values)))
    return out


def _driver_event(time: int, payload: str, received: Optional[int]) -> Event:
    what, *rest = payload.split("\t")
    if what == "reset" and len(rest) == 1:
        return DriverEvent(time, what, state=parse_state(rest[0]), received=received)
    if what == "failed" and len(rest) == 1:
        return DriverEvent(time, what, message=rest[0], received=received)
    if what == "latency" and len(rest) == 2:
        return DriverEvent(time, what, input_latency=int(rest[0]), output_latency=int(rest[1]),
                           received=received)
    if what not in ("reset", "failed", "latency"):  # a newer engine's kind of change
        return OtherEvent("DRIVER", time, payload, received)
    raise ValueError(payload)


def _record_done(time: int, payload: str, received: Optional[int]) -> List[Event]:
    path, first, frames, dropped = payload.split("\t")
    return [RecordDone(time, decode(path), int(first), int(frames), int(dropped), received)]


def _record_failed(time: int, payload: str, received: Optional[int]) -> List[Event]:
    path, message = payload.split("\t")
    return [RecordFailed(time, decode(path), message, received)]


def _voice_done(time: int, payload: str, received: Optional[int]) -> List[Event]:
    voice, *rest = payload.split("\t")
    if len(rest) > 1:
        raise ValueError(payload)
    return [VoiceDone(time, decode(voice), received, int(rest[0]) if rest else None)]


# The event kinds this client reads, by the kind on the wire: a new event is
# one row here (and its class). Others come as OtherEvent.
_EVENT_READERS = {
    "EDGES": lambda time, payload, received: [
        Edge(time, pos, EdgeCode(code), level, received, frame)
        for pos, code, level, frame in _items(payload, 3, 1)],
    "LEVELS": lambda time, payload, received: [
        Levels(time, tuple(Level(pos, level, on == 1) for pos, level, on in _items(payload, 3)),
               received)],
    "TAVRI_DONE": _voice_done,
    "DRIVER": lambda time, payload, received: [_driver_event(time, payload, received)],
    "RECORD_DONE": _record_done,
    "RECORD_FAILED": _record_failed,
}


def parse_event(line: str, received: Optional[int] = None) -> List[Event]:
    """The events of one EV line, each with the given receive time; raises
    ProtocolError for a malformed one."""
    f = line.split("\t", 3)  # a payload may hold TABs (TIMELINE's fields)
    if len(f) != 4 or f[0] != "EV":
        raise ProtocolError(f"not an event line: {line!r}")
    kind, time, payload = f[1], _int(f[2], "event time"), f[3]
    read = _EVENT_READERS.get(kind)
    if read is None:
        return [OtherEvent(kind, time, payload, received)]
    try:
        return read(time, payload, received)
    except ValueError:
        raise ProtocolError(f"malformed {kind} event: {line!r}") from None
