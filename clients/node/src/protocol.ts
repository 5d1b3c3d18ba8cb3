// The engine's line protocol: percent-encoding, request lines, and the typed
// values read from responses and events. No I/O here.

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
 * The engine answered ERR. `engineMessage` is the engine's message ("panic"
 * for a fault caught inside the engine; `detail` then describes it).
 */
export class CommandError extends EngineError {
  readonly command: string;
  readonly engineMessage: string;
  readonly detail: string;

  constructor(command: string, engineMessage: string, detail = "") {
    super(`${command}: ${engineMessage}` + (detail ? `: ${detail}` : ""));
    this.command = command;
    this.engineMessage = engineMessage;
    this.detail = detail;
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

/** A number as a request field. */
export function numberField(value: number, what: string): string {
  if (typeof value !== "number" || !Number.isFinite(value)) {
    throw new RangeError(`${what} must be a finite number, not ${String(value)}`);
  }
  return String(value);
}

function integerField(value: number, what: string): string {
  if (!Number.isSafeInteger(value)) throw new RangeError(`${what} must be a whole number, not ${String(value)}`);
  return String(value);
}

export function requestLine(id: string, command: string, fields: readonly string[]): string {
  for (const f of [id, command, ...fields]) checkField(f, "a request field");
  return ["REQ", id, command, ...fields].join("\t");
}

// ------------------------------------------------------------------ triggers

/**
 * One trigger: an onset detector on one input of the opened driver. `input`
 * counts the driver's inputs from 1 (START's first input + 1 is the first
 * opened one). `number` is stored by the engine only: events name a trigger by
 * its position in the list (1 to 8).
 */
export interface Trigger {
  input: number;
  /** High-pass corner, 20 to 19999 Hz (default 20). */
  lowHz?: number;
  /** Low-pass corner, above lowHz, at most 20000 Hz (default 20000). */
  highHz?: number;
  /** Level 0 to 100 that turns the trigger on (default 35); it turns off at threshold - 6. */
  threshold?: number;
  /** Time after a firing before the next, in ms (default 180). */
  retriggerMs?: number;
  /** Default true. */
  enabled?: boolean;
  /** Stored only (default: the position). */
  number?: number;
}

/** The TRIGGERS list for the wire; throws RangeError for a setting out of its range. */
export function triggerList(triggers: readonly Trigger[]): string {
  if (triggers.length > MAX_TRIGGERS) throw new RangeError(`at most ${MAX_TRIGGERS} triggers, not ${triggers.length}`);
  return triggers
    .map((t, i) => {
      const where = `trigger ${i + 1}`;
      const low = t.lowHz ?? 20;
      const high = t.highHz ?? 20000;
      const threshold = t.threshold ?? 35;
      if (!Number.isSafeInteger(t.input) || t.input < 1) {
        throw new RangeError(`${where}: input must be a whole number from 1, not ${String(t.input)}`);
      }
      if (!(low >= 20 && low <= 19999)) throw new RangeError(`${where}: lowHz must be 20 to 19999, not ${low}`);
      if (!(high > low && high <= 20000)) {
        throw new RangeError(`${where}: highHz must be above lowHz and at most 20000, not ${high}`);
      }
      if (!(threshold >= 0 && threshold <= 100)) throw new RangeError(`${where}: threshold must be 0 to 100, not ${threshold}`);
      return [
        integerField(t.number ?? i + 1, `${where}: number`),
        String(t.input),
        numberField(low, `${where}: lowHz`),
        numberField(high, `${where}: highHz`),
        numberField(threshold, `${where}: threshold`),
        integerField(t.retriggerMs ?? 180, `${where}: retriggerMs`),
        t.enabled === false ? "0" : "1",
      ].join(",");
    })
    .join(";");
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
  /** Driver resync requests (0 from an engine without the key). */
  resyncs: number;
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

export function parseState(payload: string): State {
  const p = pairs(payload);
  if (!("running" in p)) throw new ProtocolError(`the state line has no running: ${JSON.stringify(payload)}`);
  const numbers = {} as Record<(typeof STATE_KEYS)[number], number>;
  for (const key of STATE_KEYS) numbers[key] = int(p[key], key);
  const resyncs = "resyncs" in p ? int(p.resyncs, "resyncs") : 0;
  return { running: p.running === "1", deviceName: decode(p.deviceName ?? ""), ...numbers, resyncs, raw: p };
}

// -------------------------------------------------------------------- events

export const ONSET = 1;
export const RETRIGGER = 2;
export const RELEASE = -1;
export type EdgeCode = typeof ONSET | typeof RETRIGGER | typeof RELEASE;

/**
 * A trigger changed state: position is the trigger's place in the TRIGGERS
 * list (1 to 8), level its level (0 to 100) when the line was written. One
 * per position of an EDGES line, in position order. time: ms since 1970.
 */
export interface EdgeEvent {
  type: "edge";
  time: number;
  position: number;
  code: EdgeCode;
  level: number;
}

export interface Level {
  position: number;
  level: number;
  on: boolean;
}

/** The levels snapshot: positions 1 to 8 in order. */
export interface LevelsEvent {
  type: "levels";
  time: number;
  levels: Level[];
}

/** A voice played to its end (TAVRI_DONE); voice is decoded. */
export interface VoiceDoneEvent {
  type: "voiceDone";
  time: number;
  voice: string;
}

/**
 * The driver changed under the engine (DRIVER). what: "reset" (the engine
 * restarted the driver with the last START's arguments; state is the new
 * state line), "failed" (the restart failed with START's message; the engine
 * is idle) or "latency" (new latencies, in frames).
 */
export type DriverEvent =
  | { type: "driver"; time: number; what: "reset"; state: State }
  | { type: "driver"; time: number; what: "failed"; message: string }
  | { type: "driver"; time: number; what: "latency"; inputLatency: number; outputLatency: number };

/** An event kind this library does not know (a newer engine). */
export interface OtherEvent {
  type: "other";
  kind: string;
  time: number;
  payload: string;
}

/**
 * The engine ended: always the last event. expected is true when the parent
 * closed the input (close()), false when the engine died or broke the pipe.
 */
export interface ExitEvent {
  type: "exit";
  status: number | null;
  signal: string | null;
  expected: boolean;
  reason: string;
}

export type EngineEvent = EdgeEvent | LevelsEvent | VoiceDoneEvent | DriverEvent | OtherEvent | ExitEvent;

/** The events of one EV line; throws ProtocolError for a malformed one. */
export function parseEvent(line: string): EngineEvent[] {
  const f = line.split("\t");
  if (f.length < 4 || f[0] !== "EV" || (f.length !== 4 && f[1] !== "DRIVER")) {
    throw new ProtocolError(`not an event line: ${JSON.stringify(line)}`);
  }
  const [, kind, timeText, payload] = f;
  const time = int(timeText, "event time");
  if (kind === "DRIVER") return [parseDriverEvent(f, time, line)];
  const items = (width: number) =>
    payload.split(",").map((item) => {
      const parts = item.split(":");
      if (parts.length !== width || !parts.every((x) => /^[+-]?\d+$/.test(x))) {
        throw new ProtocolError(`malformed ${kind} event: ${JSON.stringify(line)}`);
      }
      return parts.map(Number);
    });
  switch (kind) {
    case "EDGES":
      return items(3).map(([position, code, level]) => {
        if (code !== ONSET && code !== RETRIGGER && code !== RELEASE) {
          throw new ProtocolError(`malformed EDGES event: ${JSON.stringify(line)}`);
        }
        return { type: "edge", time, position, code, level };
      });
    case "LEVELS":
      return [{ type: "levels", time, levels: items(3).map(([position, level, on]) => ({ position, level, on: on === 1 })) }];
    case "TAVRI_DONE":
      return [{ type: "voiceDone", time, voice: decode(payload) }];
    default:
      return [{ type: "other", kind, time, payload }];
  }
}

function parseDriverEvent(f: string[], time: number, line: string): EngineEvent {
  const what = f[3];
  if (what === "reset" && f.length === 5) return { type: "driver", time, what, state: parseState(f[4]) };
  if (what === "failed" && f.length === 5) return { type: "driver", time, what, message: f[4] };
  if (what === "latency" && f.length === 6) {
    return { type: "driver", time, what, inputLatency: int(f[4], "input latency"), outputLatency: int(f[5], "output latency") };
  }
  // A newer engine's kind of driver change.
  if (what !== "reset" && what !== "failed" && what !== "latency") return { type: "other", kind: "DRIVER", time, payload: f.slice(3).join("\t") };
  throw new ProtocolError(`malformed DRIVER event: ${JSON.stringify(line)}`);
}
