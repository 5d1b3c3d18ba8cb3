// The engine's line protocol: percent-encoding, request lines, and the typed
// values read from responses and events. No I/O here.

import { explainEngineMessage } from "./errors.js";

export const MAX_TRIGGERS = 8;

/** Base of every error this library raises about the engine. */
export class EngineError extends Error {
  constructor(message: string) {
    super(message);
    this.name = new.target.name;
  }
}

/** The engine wrote something this library cannot read. */
export class ProtocolError extends EngineError {}

/**
 * The engine answered ERR. `engineMessage` is the engine's message as it
 * wrote it ("panic" for a fault caught inside the engine; `detail` then
 * describes it); `code` and `explanation` say what it means in English
 * (ENGINE_ERRORS; "unknown" and "" for a message the table does not know).
 * The error's message holds all of them: "START: Impossible d'ouvrir Sim
 * Drums: CoCreate 0x80040111 [driver-unconfigured: the driver's DLL ...]".
 */
export class CommandError extends EngineError {
  readonly command: string;
  readonly engineMessage: string;
  readonly detail: string;
  readonly code: string;
  readonly explanation: string;

  constructor(command: string, engineMessage: string, detail = "") {
    const info = explainEngineMessage(engineMessage);
    super(
      `${command}: ${engineMessage}` + (detail ? `: ${detail}` : "") + (info ? ` [${info.code}: ${info.explanation}]` : ""),
    );
    this.command = command;
    this.engineMessage = engineMessage;
    this.detail = detail;
    this.code = info?.code ?? "unknown";
    this.explanation = info?.explanation ?? "";
  }
}

// Bytes a request field may carry unencoded. The engine writes a few more
// unencoded ($ & + : = @); encoding them too is harmless.
const SAFE = /^[A-Za-z0-9\-_.~]$/;

/** Percent-encodes text for a request field: UTF-8, every byte outside A-Z a-z 0-9 - _ . ~ as %XX. */
export function encode(text: string): string {
  let out = "";
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    out += SAFE.test(c) ? c : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

/**
 * Decodes a percent-encoded field as the engine does: if any % is not
 * followed by two hexadecimal digits, the text is taken as it is.
 */
export function decode(text: string): string {
  if (!text.includes("%")) return text;
  const escapes = text.match(/%[0-9A-Fa-f]{2}/g) ?? [];
  if (escapes.length !== text.split("%").length - 1) return text;
  const bytes: number[] = [];
  const raw = Buffer.from(text, "utf8");
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 0x25) {
      bytes.push(parseInt(raw.subarray(i + 1, i + 3).toString("latin1"), 16));
      i += 2;
    } else {
      bytes.push(raw[i]);
    }
  }
  return Buffer.from(bytes).toString("utf8");
}

export function checkField(text: string, what: string): string {
  if (/[\t\n\r]/.test(text)) throw new RangeError(`${what} may not hold a TAB, CR or LF: ${JSON.stringify(text)}`);
  return text;
}

/**
 * A number as a request field: the shortest digits that read back as the
 * same number, never in exponent form (the Python client writes the same
 * bytes for any number below 1e15 in size).
 */
export function numberField(value: number, what: string): string {
  if (typeof value !== "number" || !Number.isFinite(value)) {
    throw new RangeError(`${what} must be a finite number, not ${String(value)}`);
  }
  const text = String(value);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const [, sign, first, fraction = "", expText] = m;
  const exp = Number(expText);
  const digits = first + fraction;
  return exp < 0 ? `${sign}0.${"0".repeat(-exp - 1)}${digits}` : sign + digits + "0".repeat(exp - fraction.length);
}

export function requestLine(id: string, command: string, fields: readonly string[]): string {
  for (const f of [id, command, ...fields]) checkField(f, "a request field");
  return ["REQ", id, command, ...fields].join("\t");
}

// ------------------------------------------------------------------ triggers

export const LEVEL_MODE = 0;
export const DRUM_MODE = 1;
export type TriggerMode = typeof LEVEL_MODE | typeof DRUM_MODE;

/**
 * One trigger: an onset detector on one input of the opened driver. Only
 * input is required; a setting left out takes the engine's default. Every
 * setting is checked against its range before anything is sent, and a key
 * that is not one of these is refused (plain JavaScript included).
 */
export interface Trigger {
  /** The driver's input, counted from 1 (START's firstInput + 1 is the first opened one). */
  input: number;
  /** High-pass corner, 20 to 19999 Hz (default 20). */
  lowHz?: number;
  /** Low-pass corner, 21 to 20000 Hz and above lowHz (default 20000). */
  highHz?: number;
  /** Level 0 to 100 that a hit must reach (default 35); the trigger turns off at threshold - 6. */
  threshold?: number;
  /** Level mode: ms after a firing before the next, 0 or more (default 180). */
  retriggerMs?: number;
  /** Default true. */
  enabled?: boolean;
  /** Stored by the engine only: events name a trigger by its position in the list (default: the position). */
  number?: number;
  /** LEVEL_MODE (default) or DRUM_MODE: one onset per hit, its level the hit's velocity. */
  mode?: TriggerMode;
  /** Drum mode: how far a hit must rise above the decaying mask, 1 to 30 dB (default 3). */
  marginDb?: number;
  /** Drum mode: no new hit this soon after one, 2 to 500 ms (default 18). */
  maskMs?: number;
  /** Drum mode: how long the velocity peak is looked for, 0.3 to 2 ms (default 1). */
  scanMs?: number;
  /** Drum mode: how fast the mask falls, 5 to 2000 ms (default 50). */
  decayMs?: number;
  /** Drum mode: crosstalk rejection, 0 to 40 dB (default 0: off). */
  crosstalkDb?: number;
  /** Drum mode: the input level that reads velocity 100, -40 to 0 dBFS (default -6). */
  velocityTopDb?: number;
}

/**
 * How a setting is written: "whole" and "float" numbers, "flag" a boolean
 * (1 or 0), "mode" LEVEL_MODE or DRUM_MODE.
 */
export type TriggerFieldKind = "whole" | "float" | "flag" | "mode";

/** One field of a TRIGGERS entry. */
export interface TriggerField {
  /** Its place in the entry, from 1. */
  readonly position: number;
  readonly key: keyof Trigger;
  readonly kind: TriggerFieldKind;
  /** Left out: required (input), or the entry's position (number). */
  readonly default?: number | boolean;
  readonly min?: number;
  readonly max?: number;
  /** Written only in drum mode (checked in both modes). */
  readonly drum?: boolean;
  /** Written only when it, or a field after it, is not at its default. */
  readonly optional?: boolean;
}

const SAFE_MAX = Number.MAX_SAFE_INTEGER;

/**
 * The fields of a TRIGGERS entry in wire order (docs/protocol.md, TRIGGERS):
 * a new engine field is one row here (and its key in Trigger). The Python
 * client has the same rows.
 */
export const TRIGGER_FIELDS = [
  { position: 1, key: "number", kind: "whole", min: -SAFE_MAX, max: SAFE_MAX },
  { position: 2, key: "input", kind: "whole", min: 1, max: SAFE_MAX },
  { position: 3, key: "lowHz", kind: "float", default: 20, min: 20, max: 19999 },
  { position: 4, key: "highHz", kind: "float", default: 20000, min: 21, max: 20000 },
  { position: 5, key: "threshold", kind: "float", default: 35, min: 0, max: 100 },
  { position: 6, key: "retriggerMs", kind: "whole", default: 180, min: 0, max: SAFE_MAX },
  { position: 7, key: "enabled", kind: "flag", default: true },
  { position: 8, key: "mode", kind: "mode", default: LEVEL_MODE },
  { position: 9, key: "marginDb", kind: "float", default: 3, min: 1, max: 30, drum: true },
  { position: 10, key: "maskMs", kind: "float", default: 18, min: 2, max: 500, drum: true },
  { position: 11, key: "scanMs", kind: "float", default: 1, min: 0.3, max: 2, drum: true },
  { position: 12, key: "decayMs", kind: "float", default: 50, min: 5, max: 2000, drum: true },
  { position: 13, key: "crosstalkDb", kind: "float", default: 0, min: 0, max: 40, drum: true, optional: true },
  { position: 14, key: "velocityTopDb", kind: "float", default: -6, min: -40, max: 0, drum: true, optional: true },
] as const satisfies readonly TriggerField[];

// Fails to compile when Trigger has a key without a row.
type Exactly<T extends never> = T;
export type TriggerFieldsComplete = Exactly<Exclude<keyof Trigger, (typeof TRIGGER_FIELDS)[number]["key"]>>;

const FIELD_KEYS: ReadonlySet<string> = new Set(TRIGGER_FIELDS.map((f) => f.key));

function describe(value: unknown): string {
  return typeof value === "string" ? JSON.stringify(value) : String(value);
}

function checkSetting(f: TriggerField, value: unknown, where: string): void {
  const fail = (what: string) => {
    throw new RangeError(`${where}: ${f.key} must be ${what}, not ${describe(value)}`);
  };
  const range = () => `${f.min} to ${f.max}`;
  switch (f.kind) {
    case "flag":
      if (typeof value !== "boolean") fail("true or false");
      return;
    case "mode":
      if (value !== LEVEL_MODE && value !== DRUM_MODE) fail("LEVEL_MODE (0) or DRUM_MODE (1)");
      return;
    case "whole":
      if (typeof value !== "number" || !Number.isSafeInteger(value)) fail(`a whole number, ${range()}`);
      break;
    case "float":
      if (typeof value !== "number" || !Number.isFinite(value)) fail(`a number, ${range()}`);
      break;
  }
  if ((value as number) < (f.min as number) || (value as number) > (f.max as number)) fail(range());
}

/** One entry of the TRIGGERS list, at position (1 to 8); throws RangeError for a setting out of its range. */
export function triggerEntry(trigger: Trigger, position: number): string {
  const where = `trigger ${position}`;
  if (trigger === null || typeof trigger !== "object" || Array.isArray(trigger)) {
    throw new TypeError(`${where} must be an object of settings, not ${describe(trigger)}`);
  }
  for (const key of Object.keys(trigger)) {
    if (!FIELD_KEYS.has(key)) {
      throw new RangeError(`${where}: unknown setting ${JSON.stringify(key)} (the settings: ${[...FIELD_KEYS].join(", ")})`);
    }
  }
  const settings = trigger as unknown as Record<string, unknown>;
  const values = TRIGGER_FIELDS.map((f: TriggerField) => {
    let value = settings[f.key];
    if (value === undefined) value = f.key === "number" ? position : f.default;
    if (value === undefined) throw new RangeError(`${where}: ${f.key} is required`);
    checkSetting(f, value, where);
    return value as number | boolean;
  });
  const at = (key: keyof Trigger) => values[TRIGGER_FIELDS.findIndex((f) => f.key === key)];
  if (!((at("highHz") as number) > (at("lowHz") as number))) {
    throw new RangeError(`${where}: highHz must be above lowHz (${at("lowHz")}), not ${at("highHz")}`);
  }
  const drum = at("mode") === DRUM_MODE;
  let count = 0;
  TRIGGER_FIELDS.forEach((f: TriggerField, i) => {
    const isDefault = values[i] === f.default;
    if ((!f.drum || drum) && (f.position <= 7 || (drum && (!f.optional || !isDefault)))) count = i + 1;
  });
  return values
    .slice(0, count)
    .map((v, i) => (typeof v === "boolean" ? (v ? "1" : "0") : numberField(v, `${where}: ${TRIGGER_FIELDS[i].key}`)))
    .join(",");
}

/** The TRIGGERS list for the wire; throws RangeError for a setting out of its range or an unknown one. */
export function triggerList(triggers: readonly Trigger[]): string {
  if (!Array.isArray(triggers)) throw new TypeError("the triggers must be an array");
  if (triggers.length > MAX_TRIGGERS) throw new RangeError(`at most ${MAX_TRIGGERS} triggers, not ${triggers.length}`);
  return triggers.map((t, i) => triggerEntry(t, i + 1)).join(";");
}

/**
 * In drum mode, about the level a new hit must rise above, seconds after an
 * onset of this velocity: the whole band's decaying mask plus the margin,
 * and never below the threshold (1 dB is 1.85 points). For a meter.
 */
export function drumMask(trigger: Trigger, velocity: number, seconds: number): number {
  const threshold = trigger.threshold ?? 35;
  const mask = velocity - (8.04 * seconds * 1000) / (trigger.decayMs ?? 50) + ((trigger.marginDb ?? 3) * 100) / 54;
  return Math.max(threshold, Math.min(100, mask));
}

// ------------------------------------------------------------------- results

/** The READY line. */
export interface Ready {
  version: string;
  protocol: number;
  name: string;
}

export interface PingInfo {
  version: string;
  engine: string;
}

export interface Caps {
  version: string;
  nativeAsio: boolean;
  portaudio: boolean;
  platform: string;
  arch: string;
  protocol: number;
  asioDrivers: number;
  raw: Record<string, string>;
}

/** One record of LIST. A driver that cannot be opened is listed with no channels: `usable` is false. */
export interface Device {
  index: number;
  name: string;
  inputs: number;
  outputs: number;
  sampleRate: number;
  backend: string;
  minBuffer: number;
  maxBuffer: number;
  preferredBuffer: number;
  granularity: number;
  usable: boolean;
}

/** The state line (STATE, START and STOP answer with it). */
export interface State {
  running: boolean;
  sampleRate: number;
  requestedBuffer: number;
  actualBuffer: number;
  channels: number;
  outputChannels: number;
  firstOutputChannel: number;
  device: number;
  deviceName: string;
  latencyFrames: number;
  outputLatencyFrames: number;
  minBuffer: number;
  maxBuffer: number;
  preferredBuffer: number;
  granularity: number;
  callbacks: number;
  xruns: number;
  errors: number;
  voices: number;
  /** Keys added later (0 from an engine that has none): the stream frame of the latest buffer. */
  frame: number;
  /** Frames the driver skipped since START. */
  skipped: number;
  /** PLAYs at a frame that had gone by when their buffer came. */
  late: number;
  /** Driver resync requests (0 from an engine without the key). */
  resyncs: number;
  /** Onsets dropped as crosstalk per trigger position, 1 to 8 in order (empty from an engine without them). */
  crosstalk: number[];
  /** Once the engine made a RECORD take: whether one is being recorded (false before). */
  recording: boolean;
  /** Frames the live (else the last) take wrote as silence because the disk fell behind. */
  recordDropped: number;
  raw: Record<string, string>;
}

function pairs(payload: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const item of payload.split(";")) {
    if (!item) continue;
    const eq = item.indexOf("=");
    if (eq < 0) out[item] = "";
    else out[item.slice(0, eq)] = item.slice(eq + 1);
  }
  return out;
}

function int(text: string | undefined, what: string): number {
  if (text === undefined || !/^[+-]?\d+$/.test(text)) {
    throw new ProtocolError(`${what} is not a whole number: ${JSON.stringify(text)}`);
  }
  return Number(text);
}

export function parseReady(line: string): Ready | null {
  const f = line.split("\t");
  if (f.length !== 4 || f[0] !== "READY" || !/^\d+$/.test(f[2])) return null;
  return { version: f[1], protocol: Number(f[2]), name: f[3] };
}

export function parsePing(payload: string): PingInfo {
  const p = pairs(payload);
  return { version: p.version ?? "", engine: p.engine ?? "" };
}

export function parseCaps(payload: string): Caps {
  const p = pairs(payload);
  return {
    version: p.version ?? "",
    nativeAsio: p.nativeAsio === "1",
    portaudio: p.portaudio === "1",
    platform: p.platform ?? "",
    arch: p.arch ?? "",
    protocol: int(p.protocol ?? "0", "protocol"),
    asioDrivers: int(p.asioDrivers ?? "0", "asioDrivers"),
    raw: p,
  };
}

export function parseDevices(payload: string): Device[] {
  if (!payload) return [];
  return payload.split("|").map((record) => {
    const f = record.split(",");
    if (f.length !== 10) throw new ProtocolError(`a device record has ${f.length} fields, not 10: ${JSON.stringify(record)}`);
    const n = (i: number) => int(f[i], "a device field");
    const d = {
      index: n(0),
      name: decode(f[1]),
      inputs: n(2),
      outputs: n(3),
      sampleRate: n(4),
      backend: f[5],
      minBuffer: n(6),
      maxBuffer: n(7),
      preferredBuffer: n(8),
      granularity: n(9),
    };
    return { ...d, usable: d.inputs > 0 && d.maxBuffer > 0 };
  });
}

const STATE_KEYS = [
  "sampleRate",
  "requestedBuffer",
  "actualBuffer",
  "channels",
  "outputChannels",
  "firstOutputChannel",
  "device",
  "latencyFrames",
  "outputLatencyFrames",
  "minBuffer",
  "maxBuffer",
  "preferredBuffer",
  "granularity",
  "callbacks",
  "xruns",
  "errors",
  "voices",
] as const;

// Optional keys of the state line: an older engine leaves them out.
const STATE_LATER_KEYS = ["frame", "skipped", "late", "resyncs"] as const;

export function parseState(payload: string): State {
  const p = pairs(payload);
  if (!("running" in p)) throw new ProtocolError(`the state line has no running: ${JSON.stringify(payload)}`);
  const numbers = {} as Record<(typeof STATE_KEYS)[number] | (typeof STATE_LATER_KEYS)[number], number>;
  for (const key of STATE_KEYS) numbers[key] = int(p[key], key);
  for (const key of STATE_LATER_KEYS) numbers[key] = key in p ? int(p[key], key) : 0;
  const crosstalk = p.crosstalk ? p.crosstalk.split(",").map((v) => int(v, "crosstalk")) : [];
  const recording = p.recording === "1";
  const recordDropped = "recordDropped" in p ? int(p.recordDropped, "recordDropped") : 0;
  return { running: p.running === "1", deviceName: decode(p.deviceName ?? ""), ...numbers, crosstalk, recording, recordDropped, raw: p };
}

/**
 * A RECORD take: the file (as the engine names it), the stream frame of its
 * first frame (its bext time reference) and its channel count. Ending a take
 * answers with the take that ended (path "" when none was being recorded).
 */
export interface Recording {
  path: string;
  first: number;
  channels: number;
}

export function parseRecording(payload: string): Recording {
  const p = pairs(payload);
  if (!("path" in p)) throw new ProtocolError(`the RECORD answer has no path: ${JSON.stringify(payload)}`);
  return { path: decode(p.path), first: int(p.first, "first"), channels: int(p.channels, "channels") };
}

export type RecordFormat = "24" | "32f";
export type RecordSource = number | "mix";

/**
 * RECORD's source list: input numbers (1 = the first opened input, as
 * TRIGGERS counts them) and "mix" (the two outputs as the driver plays
 * them), as an array or the text "1,2,mix". Throws RangeError for anything
 * else, an empty list or a source named twice.
 */
export function recordSources(sources: readonly RecordSource[] | string): string {
  const items: unknown[] = typeof sources === "string" ? sources.split(",") : [...sources];
  const out: string[] = [];
  for (const item of items) {
    let text: string;
    if (typeof item === "string" && item.trim().toLowerCase() === "mix") text = "mix";
    else if (typeof item === "number" && Number.isSafeInteger(item) && item >= 1) text = String(item);
    else if (typeof item === "string" && /^\s*\d+\s*$/.test(item) && Number(item) >= 1) text = String(Number(item));
    else throw new RangeError(`a recording source is an input number from 1 or "mix", not ${JSON.stringify(item)}`);
    if (out.includes(text)) throw new RangeError(`the recording source ${text} is named twice`);
    out.push(text);
  }
  if (out.length === 0) throw new RangeError("a recording needs at least one source");
  return out.join(",");
}

/**
 * A CLOCK reading: frame, the stream frame of the latest buffer's first
 * frame; time, the wall clock when that buffer's callback began, in
 * microseconds since 1970 (Date.now() * 1000 on this machine's clock); rate
 * in Hz; buffer in frames. The methods map frames to seconds and to the
 * parent's clock (Date.now(), ms since 1970) and back, from this reading.
 */
export class Clock {
  constructor(
    readonly frame: number,
    readonly time: number,
    readonly rate: number,
    readonly buffer: number,
  ) {}

  /** A number of frames as seconds. */
  seconds(frames: number): number {
    return frames / this.rate;
  }

  /** A duration in seconds as whole frames (rounded). */
  frames(seconds: number): number {
    return Math.round(seconds * this.rate);
  }

  /** When stream frame `frame` is (was) at the engine, in ms since 1970 as Date.now() gives them. */
  timeOf(frame: number): number {
    return this.time / 1000 + ((frame - this.frame) * 1000) / this.rate;
  }

  /** The stream frame at `ms` (ms since 1970, as Date.now() gives them), rounded. */
  frameAt(ms: number): number {
    return this.frame + Math.round(((ms - this.time / 1000) * this.rate) / 1000);
  }
}

export function parseClock(payload: string): Clock {
  const p = pairs(payload);
  return new Clock(int(p.frame, "frame"), int(p.time, "time"), int(p.rate, "rate"), int(p.buffer, "buffer"));
}

// -------------------------------------------------------------------- events

export const ONSET = 1;
export const RETRIGGER = 2;
export const RELEASE = -1;
export type EdgeCode = typeof ONSET | typeof RETRIGGER | typeof RELEASE;

/**
 * Every event carries time, the engine's clock when it wrote the line (ms
 * since 1970), and received, the client's monotonic clock in ns
 * (process.hrtime.bigint() as a number, the clock of Python's
 * time.monotonic_ns()) when it read the line off the engine's output (0 for
 * a value not read from an engine).
 */
interface Stamped {
  time: number;
  received: number;
}

/**
 * A trigger changed state: position is the trigger's place in the TRIGGERS
 * list (1 to 8); level its level (0 to 100) on the buffer of the edge, in
 * drum mode an onset's velocity. One per position of an EDGES line, in
 * position order. onset is code === ONSET.
 */
export interface EdgeEvent extends Stamped {
  type: "edge";
  position: number;
  code: EdgeCode;
  level: number;
  onset: boolean;
  /** With TIMELINE on, the edge's stream frame (a drum-mode onset: the hit's start); null without it. */
  frame: number | null;
}

export interface Level {
  position: number;
  level: number;
  on: boolean;
}

/** The levels snapshot: positions 1 to 8 in order. */
export interface LevelsEvent extends Stamped {
  type: "levels";
  levels: Level[];
}

/** A voice played to its end (TAVRI_DONE); voice is decoded. */
export interface VoiceDoneEvent extends Stamped {
  type: "voiceDone";
  voice: string;
  /** With TIMELINE on, the stream frame right after the voice's last sample; null without it. */
  frame: number | null;
}

/**
 * The driver changed under the engine (DRIVER). what: "reset" (the engine
 * restarted the driver with the last START's arguments; state is the new
 * state line), "failed" (the restart failed with START's message; the engine
 * is idle) or "latency" (new latencies, in frames).
 */
export type DriverEvent = Stamped &
  (
    | { type: "driver"; what: "reset"; state: State }
    | { type: "driver"; what: "failed"; message: string }
    | { type: "driver"; what: "latency"; inputLatency: number; outputLatency: number }
  );

/**
 * A RECORD take ended and its file is complete (RECORD_DONE): path decoded;
 * first, the stream frame of its first frame; frames, the file's frames;
 * dropped, the frames written as silence because the disk fell behind.
 */
export interface RecordDoneEvent extends Stamped {
  type: "recordDone";
  path: string;
  first: number;
  frames: number;
  dropped: number;
}

/**
 * A write to a take's file failed (RECORD_FAILED): the take is over, the
 * engine goes on, the file holds what was written before. message is
 * "impossible d'écrire <path>: <reason>".
 */
export interface RecordFailedEvent extends Stamped {
  type: "recordFailed";
  path: string;
  message: string;
}

/** An event kind this library does not know (a newer engine). */
export interface OtherEvent extends Stamped {
  type: "other";
  kind: string;
  payload: string;
}

/**
 * The engine ended: always the last event. status is the exit status (null
 * when a signal ended it; signal then names it); expected is true when the
 * parent closed the input (close()), false when the engine died or broke the
 * pipe. received: when the client found the engine's output closed.
 */
export interface ExitEvent {
  type: "exit";
  status: number | null;
  signal: string | null;
  expected: boolean;
  reason: string;
  received: number;
}

export type EngineEvent =
  | EdgeEvent
  | LevelsEvent
  | VoiceDoneEvent
  | DriverEvent
  | RecordDoneEvent
  | RecordFailedEvent
  | OtherEvent
  | ExitEvent;

type EventReader = (
  time: number,
  payload: string,
  received: number,
  items: (width: number, more?: number) => (number | null)[][],
) => EngineEvent[];

/**
 * The event kinds this library reads, by the kind on the wire: a new event
 * is one row here (and its type in EngineEvent). Others come as "other".
 */
const EVENT_READERS: Readonly<Record<string, EventReader>> = {
  EDGES: (time, _payload, received, items) =>
    items(3, 1).map(([position, code, level, frame]) => {
      if (code !== ONSET && code !== RETRIGGER && code !== RELEASE) throw new RangeError("edge code");
      return { type: "edge", time, received, position: position!, code, level: level!, onset: code === ONSET, frame };
    }),
  LEVELS: (time, _payload, received, items) => [
    {
      type: "levels",
      time,
      received,
      levels: items(3).map(([position, level, on]) => ({ position: position!, level: level!, on: on === 1 })),
    },
  ],
  DRIVER: (time, payload, received) => [parseDriverEvent(time, payload, received)],
  RECORD_DONE: (time, payload, received) => {
    const f = payload.split("\t");
    if (f.length !== 4) throw new RangeError("record done");
    const [first, frames, dropped] = f.slice(1).map((x, k) => int(x, ["first", "frames", "dropped"][k]));
    return [{ type: "recordDone", time, received, path: decode(f[0]), first, frames, dropped }];
  },
  RECORD_FAILED: (time, payload, received) => {
    const f = payload.split("\t");
    if (f.length !== 2) throw new RangeError("record failed");
    return [{ type: "recordFailed", time, received, path: decode(f[0]), message: f[1] }];
  },
  TAVRI_DONE: (time, payload, received) => {
    const [voice, ...rest] = payload.split("\t");
    if (rest.length > 1 || (rest.length === 1 && !/^[+-]?\d+$/.test(rest[0]))) throw new RangeError("frame");
    return [{ type: "voiceDone", time, received, voice: decode(voice), frame: rest.length ? Number(rest[0]) : null }];
  },
};

/** The events of one EV line, each with the given receive time; throws ProtocolError for a malformed one. */
export function parseEvent(line: string, received = 0): EngineEvent[] {
  // A payload may hold TABs (TIMELINE's fields): all after the time is the payload.
  const f = line.split("\t");
  if (f.length < 4 || f[0] !== "EV") throw new ProtocolError(`not an event line: ${JSON.stringify(line)}`);
  const [, kind, timeText] = f;
  const payload = f.slice(3).join("\t");
  const time = int(timeText, "event time");
  const read = Object.hasOwn(EVENT_READERS, kind) ? EVENT_READERS[kind] : undefined;
  if (read === undefined) return [{ type: "other", kind, time, received, payload }];
  // Items of `width` numbers, or up to `more` beyond (null where an item has fewer).
  const items = (width: number, more = 0) =>
    payload.split(",").map((item) => {
      const parts = item.split(":");
      if (parts.length < width || parts.length > width + more || !parts.every((x) => /^[+-]?\d+$/.test(x)))
        throw new RangeError("item");
      const values: (number | null)[] = parts.map(Number);
      while (values.length < width + more) values.push(null);
      return values;
    });
  try {
    return read(time, payload, received, items);
  } catch {
    throw new ProtocolError(`malformed ${kind} event: ${JSON.stringify(line)}`);
  }
}

function parseDriverEvent(time: number, payload: string, received: number): EngineEvent {
  const [what, ...rest] = payload.split("\t");
  if (what === "reset" && rest.length === 1) return { type: "driver", time, received, what, state: parseState(rest[0]) };
  if (what === "failed" && rest.length === 1) return { type: "driver", time, received, what, message: rest[0] };
  if (what === "latency" && rest.length === 2) {
    return { type: "driver", time, received, what, inputLatency: int(rest[0], "input latency"), outputLatency: int(rest[1], "output latency") };
  }
  // A newer engine's kind of driver change.
  if (what !== "reset" && what !== "failed" && what !== "latency") return { type: "other", kind: "DRIVER", time, received, payload };
  throw new RangeError("driver event");
}
