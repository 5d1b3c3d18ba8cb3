// The engine as a child process: start it, wait for READY, send requests
// (one method per command; every call returns a promise, so requests are
// pipelined by nature), read responses and events, notice its end.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { EventEmitter } from "node:events";
import * as path from "node:path";
import { StringDecoder } from "node:string_decoder";

import {
  CommandError,
  EngineError,
  ProtocolError,
  checkField,
  encode,
  numberField,
  parseCaps,
  parseClock,
  parseDevices,
  parseEvent,
  parsePing,
  parseReady,
  parseRecording,
  parseState,
  recordSources,
  requestLine,
  triggerList,
  type Caps,
  type Clock,
  type Device,
  type DriverEvent,
  type EdgeEvent,
  type EngineEvent,
  type ExitEvent,
  type LevelsEvent,
  type OtherEvent,
  type PingInfo,
  type Ready,
  type RecordDoneEvent,
  type RecordFailedEvent,
  type RecordFormat,
  type Recording,
  type RecordSource,
  type State,
  type Trigger,
  type VoiceDoneEvent,
} from "./protocol.js";
import { packageFile } from "./package_root.cjs";
import { ensureWinePrefix, wineEnvironment, type Progress } from "./wine.js";

/** The engine did not get as far as its READY line. */
export class EngineStartError extends EngineError {}

/** The engine ended, or its input broke, before the request was answered. */
export class EngineDied extends EngineError {}

/** No answer within the request timeout. */
export class RequestTimeout extends EngineError {}

/**
 * The engine.exe that a released package carries (engine/engine.exe in the
 * package), or null when there is none (a package built from a checkout).
 */
export function bundledEngine(): string | null {
  return packageFile("engine", "engine.exe");
}

function engineExe(exe: string | undefined): string {
  if (exe !== undefined) return exe;
  const bundled = bundledEngine();
  if (bundled === null) {
    throw new EngineStartError(
      "no engine.exe is bundled with this package (a package built from a checkout carries none): give its path",
    );
  }
  return bundled;
}

export interface LaunchOptions {
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** How long to wait for READY (default 30000 ms). */
  readyTimeoutMs?: number;
  /** How long a call waits for its answer (default 60000 ms; 0: no limit). */
  requestTimeoutMs?: number;
  /** "wine": absolute Unix clip paths become the Windows paths Wine maps them to. */
  pathStyle?: "native" | "wine";
}

export interface NativeOptions extends LaunchOptions {
  /** The simulated driver's configuration file (SIMDRIVER_CONFIG). */
  simdriverConfig?: string;
}

export interface WineOptions extends NativeOptions {
  /** The wine command (default "wine"). */
  wine?: string;
  /**
   * Progress lines while a prefix that does not exist yet is made (about
   * 15 s, once); default: "varnholt-engine: ..." lines on standard error;
   * null: none.
   */
  onProgress?: Progress;
}

export interface StartOptions {
  /** Frames per buffer half that the parent wishes (default 64). */
  buffer?: number;
  /** Used only if the driver reports no rate (default 48000). */
  sampleRate?: number;
  /** Raise a wish below 64 frames to 64 (default true). */
  floor?: boolean;
  inputs?: number;
  firstInput?: number;
  /** At most 2; -1 opens none (default 2). */
  outputs?: number;
  firstOutput?: number;
  /** "asio" (default) or "auto". */
  backend?: string;
}

/** A raw answer (request()). For ERR, ok is false and kind holds the message. */
export interface Response {
  id: string;
  ok: boolean;
  kind: string;
  payload: string;
}

type Parse = (command: string, kind: string, payload: string) => unknown;

interface Pending {
  id: string;
  command: string;
  parse: Parse | "raw" | "raw-checked";
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer?: NodeJS.Timeout;
}

function expect(kind: string, payload?: string): Parse {
  return (command, gotKind, gotPayload) => {
    if (gotKind !== kind || (payload !== undefined && gotPayload !== payload)) {
      throw new ProtocolError(`${command} answered OK ${gotKind} ${JSON.stringify(gotPayload)}, expected ${kind}`);
    }
    return undefined;
  };
}

function typed<T>(kind: string, read: (payload: string) => T): Parse {
  return (command, gotKind, payload) => {
    if (gotKind !== kind) throw new ProtocolError(`${command} answered OK ${gotKind}, expected ${kind}`);
    return read(payload);
  };
}

function whole(value: number, what: string): string {
  if (!Number.isSafeInteger(value)) throw new TypeError(`${what} must be a whole number, not ${String(value)}`);
  return String(value);
}

export interface EngineEvents {
  event: [EngineEvent];
  edge: [EdgeEvent];
  levels: [LevelsEvent];
  voiceDone: [VoiceDoneEvent];
  driver: [DriverEvent];
  recordDone: [RecordDoneEvent];
  recordFailed: [RecordFailedEvent];
  other: [OtherEvent];
  exit: [ExitEvent];
  stray: [string];
  wire: ["->" | "<-", string];
  stderr: [string];
}

/**
 * A running engine process. Start one with Engine.native(), Engine.wine(),
 * Engine.windows() or Engine.spawn(); each resolves once READY has come.
 *
 * Events are emitted in the engine's order, none dropped: "event" for every
 * one, and "edge", "levels", "voiceDone", "exit" by type; events() gives an
 * async iterator. When the engine ends, every pending call rejects at once
 * with EngineDied and an "exit" event comes last.
 */
export class Engine extends EventEmitter {
  readonly argv: readonly string[];
  readonly pid: number;
  readonly pathStyle: "native" | "wine";
  ready!: Ready;
  strayLines = 0;
  readonly recentStray: string[] = [];
  exitStatus: number | null = null;
  requestTimeoutMs: number;

  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending: Pending[] = [];
  private nextId = 1;
  private dead: string | null = null;
  private closing = false;
  private ended = false;
  private stderrText = "";
  private outputEndedAt: number | null = null;
  private readonly endedPromise: Promise<void>;

  private constructor(argv: readonly string[], options: LaunchOptions) {
    super();
    this.argv = argv;
    this.pathStyle = options.pathStyle ?? "native";
    this.requestTimeoutMs = options.requestTimeoutMs ?? 60000;
    this.child = spawn(argv[0], argv.slice(1), {
      env: options.env ?? process.env,
      cwd: options.cwd,
      stdio: ["pipe", "pipe", "pipe"],
      windowsHide: true,
    });
    this.pid = this.child.pid ?? -1;
    // A write to a dead engine fails through this event, not a throw.
    this.child.stdin.on("error", (error) => this.markDead(`the engine's input is broken (${error.message})`));
    const out = new StringDecoder("utf8");
    let partial = "";
    this.child.stdout.on("data", (chunk: Buffer) => {
      // Taken first: the moment the lines of this chunk reached the parent.
      const received = Number(process.hrtime.bigint());
      const lines = (partial + out.write(chunk)).split("\n");
      partial = lines.pop() ?? "";
      for (const line of lines) this.take(line.endsWith("\r") ? line.slice(0, -1) : line, received);
    });
    this.child.stdout.on("end", () => {
      this.outputEndedAt = Number(process.hrtime.bigint());
      const rest = partial + out.end();
      if (rest) this.stray(rest);
      this.outputEnded();
    });
    const err = new StringDecoder("utf8");
    let errPartial = "";
    this.child.stderr.on("data", (chunk: Buffer) => {
      const text = err.write(chunk);
      if (this.stderrText.length < 1 << 20) this.stderrText += text;
      const lines = (errPartial + text).split("\n");
      errPartial = lines.pop() ?? "";
      for (const line of lines) this.emit("stderr", line.replace(/\r$/, ""));
    });
    this.endedPromise = new Promise((resolve) => {
      this.child.on("close", (code, signal) => {
        this.outputEnded();
        this.exitStatus = code;
        const expected = this.closing;
        const reason = expected
          ? "the engine's input was closed"
          : `the engine ended (its output closed), exit status ${code ?? signal}`;
        this.ended = true;
        const received = this.outputEndedAt ?? Number(process.hrtime.bigint());
        this.emitEvent({ type: "exit", status: code, signal, expected, reason, received });
        resolve();
      });
    });
  }

  // ------------------------------------------------------------- launching

  /** Any command line; resolves once READY has come (EngineStartError otherwise). */
  static spawn(argv: readonly string[], options: LaunchOptions = {}): Promise<Engine> {
    const engine = new Engine(argv, options);
    const timeoutMs = options.readyTimeoutMs ?? 30000;
    return new Promise<Engine>((resolve, reject) => {
      const fail = (message: string) => {
        cleanup();
        const tail = engine.stderr.trim().slice(-2000);
        reject(new EngineStartError(message + (tail ? `; its standard error: ${tail}` : "")));
      };
      const onReady = () => {
        cleanup();
        resolve(engine);
      };
      const onError = (error: Error) => fail(`cannot start ${argv[0]}: ${error.message}`);
      const onExit = (ev: ExitEvent) => fail(`the engine ended before its READY line (exit status ${ev.status ?? ev.signal})`);
      const timer = setTimeout(() => {
        engine.kill();
        fail(`no READY line from the engine within ${timeoutMs} ms`);
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        engine.off("ready", onReady);
        engine.off("exit", onExit);
        engine.child.off("error", onError);
      };
      engine.once("ready", onReady);
      engine.once("exit", onExit);
      engine.child.once("error", onError);
    });
  }

  /** The native build (Linux; the simulated driver linked in, its devices from simdriverConfig). */
  static native(enginePath: string, options: NativeOptions = {}): Promise<Engine> {
    const env = { ...(options.env ?? process.env) };
    if (options.simdriverConfig) env.SIMDRIVER_CONFIG = path.resolve(options.simdriverConfig);
    return Engine.spawn([enginePath], { ...options, env });
  }

  /**
   * engine.exe under Wine in the given prefix; exe undefined: the one
   * bundled with the package. A prefix that does not exist yet is made
   * first (about 15 s, reported through onProgress; readyTimeoutMs counts
   * from after it). The ASIO drivers must be registered in it: for the
   * simulated driver, registerSimdriver() (the simdriver command), with
   * simdriverConfig naming the same configuration.
   */
  static async wine(exe: string | undefined, prefix: string, options: WineOptions = {}): Promise<Engine> {
    const exePath = engineExe(exe);
    await ensureWinePrefix(prefix, options);
    const env = wineEnvironment(prefix, options.env ?? process.env);
    if (options.simdriverConfig) env.SIMDRIVER_CONFIG = path.resolve(options.simdriverConfig);
    return Engine.spawn([options.wine ?? "wine", exePath], { pathStyle: "wine", ...options, env });
  }

  /** engine.exe itself, on Windows; exe left out: the one bundled with the package. */
  static windows(exe?: string, options: LaunchOptions = {}): Promise<Engine> {
    try {
      return Engine.spawn([engineExe(exe)], options);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** The text the engine must receive for a clip: under Wine an absolute Unix path becomes Z:\... */
  clipPath(clip: string): string {
    if (this.pathStyle === "wine" && clip.startsWith("/")) return "Z:" + path.posix.normalize(clip).replaceAll("/", "\\");
    return clip;
  }

  get version(): string {
    return this.ready?.version ?? "";
  }

  /** False once the engine has ended or its input was closed. */
  get alive(): boolean {
    return this.dead === null;
  }

  /** What the engine wrote on standard error (the first MB). */
  get stderr(): string {
    return this.stderrText;
  }

  // --------------------------------------------------------------- commands

  ping(): Promise<PingInfo> {
    return this.call("PING", [], typed("PING", parsePing));
  }

  caps(): Promise<Caps> {
    return this.call("CAPS", [], typed("CAPS", parseCaps));
  }

  listDevices(): Promise<Device[]> {
    return this.call("LIST", [], typed("DEVICES", parseDevices));
  }

  state(): Promise<State> {
    return this.call("STATE", [], typed("STATE", parseState));
  }

  /** Opens and starts a driver (LIST's device index, or a Device); resolves with the state line. */
  start(device: number | Device = -1, options: StartOptions = {}): Promise<State> {
    return this.attempt(() => {
      const index = typeof device === "number" ? device : device.index;
      const fields = [
        checkField(options.backend ?? "asio", "the back end"),
        whole(index, "device"),
        whole(options.sampleRate ?? 48000, "sampleRate"),
        whole(options.buffer ?? 64, "buffer"),
        options.floor === false ? "0" : "1",
        whole(options.inputs ?? 2, "inputs"),
        whole(options.firstInput ?? 0, "firstInput"),
        whole(options.outputs ?? 2, "outputs"),
        whole(options.firstOutput ?? 0, "firstOutput"),
      ];
      return this.call("START", fields, typed("STATE", parseState));
    });
  }

  /** Stops the driver (the STOP command); the engine goes on. */
  stop(): Promise<State> {
    return this.call("STOP", [], typed("STATE", parseState));
  }

  /** Replaces the whole trigger table (at most 8; an empty list empties it). */
  setTriggers(triggers: readonly Trigger[]): Promise<void> {
    return this.attempt(() => this.call("TRIGGERS", [triggerList(triggers)], expect("TRIGGERS", "1")));
  }

  preload(clip: string): Promise<void> {
    return this.attempt(() => this.call("PRELOAD", [encode(this.clipPath(clip))], expect("PRELOAD", "1")));
  }

  /**
   * Starts a voice with the next buffer, or at stream frame `frame` exactly
   * (see clock()); a frame already gone by starts it at once and counts in
   * State.late. More than 64 voices waiting for their frame: CommandError
   * "table des voix pleine".
   */
  play(voice: string, clip: string, gain?: number, frame?: number): Promise<void> {
    return this.attempt(() => {
      const fields = [encode(voice), encode(this.clipPath(clip))];
      if (gain !== undefined || frame !== undefined) fields.push(numberField(gain ?? 1, "gain"));
      if (frame !== undefined) {
        if (!Number.isSafeInteger(frame) || frame < 0) throw new RangeError(`frame: a whole number from 0, not ${frame}`);
        fields.push(String(frame));
      }
      return this.call("PLAY", fields, expect("PLAY", "1"));
    });
  }

  /**
   * Records a take into the WAV file at path (replaced if there): one
   * channel per source, in order, input numbers as TRIGGERS counts them and
   * "mix" for the two outputs as the driver plays them (two channels).
   * format "24" (PCM, the default) or "32f" (float); frame, the stream frame
   * of the file's first frame (default: the next buffer). The answer gives
   * the first frame, which the file also holds (its bext time reference): an
   * onset at frame E is the file's frame E - first. One take at a time
   * ("enregistrement déjà en cours"); "recordDone" comes when it ends,
   * "recordFailed" if a write fails.
   */
  record(
    path: string,
    sources: readonly RecordSource[] | string,
    options: { format?: RecordFormat; frame?: number } = {},
  ): Promise<Recording> {
    return this.attempt(() => {
      const format = options.format ?? "24";
      if (format !== "24" && format !== "32f") throw new RangeError(`format must be "24" or "32f", not ${JSON.stringify(format)}`);
      const fields = [encode(this.clipPath(path)), recordSources(sources), format];
      if (options.frame !== undefined) {
        if (!Number.isSafeInteger(options.frame) || options.frame < 0)
          throw new RangeError(`frame: a whole number from 0, not ${options.frame}`);
        fields.push(String(options.frame));
      }
      return this.call("RECORD", fields, typed("RECORD", parseRecording));
    });
  }

  /**
   * Ends the take being recorded; its "recordDone" event comes before this
   * resolves, and the file is then complete. Resolves with the take that
   * ended (path "" when none was being recorded).
   */
  stopRecording(): Promise<Recording> {
    return this.call("RECORD", [""], typed("RECORD", parseRecording));
  }

  /** With the timeline on, every edge and voiceDone event carries its stream frame (held across stop and start). */
  timeline(on = true): Promise<void> {
    return this.call("TIMELINE", [on ? "1" : "0"], expect("TIMELINE", "1"));
  }

  /** The stream's clock: the latest buffer's frame and when its callback began (needs a running driver). */
  clock(): Promise<Clock> {
    return this.call("CLOCK", [], typed("CLOCK", parseClock));
  }

  setGain(voice: string, gain: number): Promise<void> {
    return this.attempt(() => this.call("GAIN", [encode(voice), numberField(gain, "gain")], expect("GAIN", "1")));
  }

  stopVoice(voice: string): Promise<void> {
    return this.call("STOPVOICE", [encode(voice)], expect("STOPVOICE", "1"));
  }

  stopAllVoices(): Promise<void> {
    return this.call("STOPALLVOICES", [], expect("STOPALLVOICES", "1"));
  }

  /**
   * Plays the clip on every onset and every retrigger of the trigger at
   * position (1 to 8), inside the engine, in the buffer cycle that detected
   * the hit: gain x (level / 100) ^ curve; choke (not 0) first silences the
   * voices that this position started before. Needs an engine that has BIND
   * (others answer "unknown-command").
   */
  bind(position: number, voice: string, clip: string, options: { gain?: number; curve?: number; choke?: number } = {}): Promise<void> {
    return this.attempt(() => {
      if (!Number.isInteger(position) || position < 1 || position > 8) {
        throw new RangeError(`bind position must be 1 to 8, not ${position}`);
      }
      const fields = [
        String(position),
        encode(voice),
        encode(this.clipPath(clip)),
        numberField(options.gain ?? 1, "gain"),
        numberField(options.curve ?? 1, "curve"),
        whole(options.choke ?? 0, "choke"),
      ];
      return this.call("BIND", fields, expect("BIND", "1"));
    });
  }

  /** Removes the binding at position (1 to 8), or every binding. Needs an engine that has UNBIND. */
  unbind(position?: number): Promise<void> {
    return this.attempt(() => {
      if (position !== undefined && (!Number.isInteger(position) || position < 1 || position > 8)) {
        throw new RangeError(`unbind position must be 1 to 8 or none, not ${position}`);
      }
      return this.call("UNBIND", [position === undefined ? "0" : String(position)], expect("UNBIND", "1"));
    });
  }

  /**
   * Any command, its fields sent as they are (not encoded): the raw answer.
   * With check, an ERR answer rejects with CommandError instead.
   */
  request(command: string, fields: readonly string[] = [], options: { check?: boolean } = {}): Promise<Response> {
    return this.attempt(() => this.call(checkField(command, "the command"), fields, options.check ? "raw-checked" : "raw"));
  }

  /** Writes a line as it is (for tools that let a person type the wire); its answer is seen on "wire" only. */
  sendLine(line: string): void {
    if (this.dead !== null) throw new EngineDied(this.dead);
    if (line.includes("\n")) throw new RangeError("one line at a time");
    this.emit("wire", "->", line);
    this.child.stdin.write(line + "\n");
  }

  private attempt<T>(build: () => Promise<T>): Promise<T> {
    try {
      return build();
    } catch (error) {
      return Promise.reject(error);
    }
  }

  private call<T>(command: string, fields: readonly string[], parse: Pending["parse"]): Promise<T> {
    if (this.dead !== null) return Promise.reject(new EngineDied(`${command}: ${this.dead}`));
    const id = String(this.nextId++);
    const line = requestLine(id, command, fields);
    return new Promise<T>((resolve, reject) => {
      const item: Pending = { id, command, parse, resolve: resolve as (v: unknown) => void, reject };
      if (this.requestTimeoutMs > 0) {
        item.timer = setTimeout(() => {
          const at = this.pending.indexOf(item);
          // The request stays in the list so that its late answer is matched and dropped.
          if (at >= 0) item.reject(new RequestTimeout(`${command}: no answer within ${this.requestTimeoutMs} ms`));
        }, this.requestTimeoutMs);
        item.timer.unref();
      }
      this.pending.push(item);
      this.emit("wire", "->", line);
      this.child.stdin.write(line + "\n");
    });
  }

  // ------------------------------------------------------------------ the end

  /**
   * Closes the engine's input (it stops its driver and exits) and resolves
   * with the exit status, 0 for a clean end. If it has not ended within the
   * timeout it is killed and the promise rejects.
   */
  async close(timeoutMs = 15000): Promise<number | null> {
    this.closing = true;
    if (this.dead === null) this.dead = "the engine's input was closed";
    this.child.stdin.end();
    if (!this.ended) {
      let timer: NodeJS.Timeout | undefined;
      const timedOut = await Promise.race([
        this.endedPromise.then(() => false),
        new Promise<boolean>((resolve) => {
          timer = setTimeout(() => resolve(true), timeoutMs);
        }),
      ]);
      clearTimeout(timer);
      if (timedOut) {
        this.kill();
        await this.endedPromise;
        throw new EngineError(`the engine did not exit within ${timeoutMs} ms of its input's end; killed`);
      }
    }
    return this.exitStatus;
  }

  /** Ends the engine at once (pending calls reject with EngineDied). */
  kill(signal: NodeJS.Signals = "SIGKILL"): void {
    this.child.kill(signal);
  }

  /** Resolves when the engine has ended (its output closed and its status known). */
  async wait(): Promise<number | null> {
    await this.endedPromise;
    return this.exitStatus;
  }

  // ----------------------------------------------------------------- events

  /**
   * The events from now on, in order, as an async iterator that ends after
   * the "exit" event, or when none comes within timeoutMs (if given). Events
   * are buffered until read: none is dropped.
   */
  events(options: { timeoutMs?: number } = {}): AsyncIterableIterator<EngineEvent> {
    const timeoutMs = options.timeoutMs;
    if (timeoutMs !== undefined && !(timeoutMs >= 0)) throw new RangeError(`timeoutMs must be 0 or more, not ${timeoutMs}`);
    const queue: EngineEvent[] = [];
    let wake: (() => void) | null = null;
    let done = this.ended;
    const listener = (ev: EngineEvent) => {
      queue.push(ev);
      if (ev.type === "exit") this.off("event", listener);
      wake?.();
    };
    if (!done) this.on("event", listener);
    const iterator: AsyncIterableIterator<EngineEvent> = {
      next: async (): Promise<IteratorResult<EngineEvent>> => {
        while (queue.length === 0) {
          if (done) return { value: undefined, done: true };
          let timer: NodeJS.Timeout | undefined;
          const timedOut = await new Promise<boolean>((resolve) => {
            wake = () => resolve(false);
            if (timeoutMs !== undefined) timer = setTimeout(() => resolve(true), timeoutMs);
          });
          clearTimeout(timer);
          wake = null;
          if (timedOut && queue.length === 0) {
            done = true;
            this.off("event", listener);
            return { value: undefined, done: true };
          }
        }
        const value = queue.shift() as EngineEvent;
        if (value.type === "exit") done = true;
        return { value, done: false };
      },
      return: async (): Promise<IteratorResult<EngineEvent>> => {
        done = true;
        queue.length = 0;
        this.off("event", listener);
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return iterator;
      },
    };
    return iterator;
  }

  // ---------------------------------------------------------------- reading

  private emitEvent(ev: EngineEvent): void {
    this.emit("event", ev);
    this.emit(ev.type, ev);
  }

  private stray(line: string): void {
    this.strayLines++;
    this.recentStray.push(line);
    if (this.recentStray.length > 20) this.recentStray.shift();
    this.emit("stray", line);
  }

  private take(line: string, received: number): void {
    this.emit("wire", "<-", line);
    if (line.startsWith("EV\t")) {
      let events: EngineEvent[];
      try {
        events = parseEvent(line, received);
      } catch {
        this.stray(line);
        return;
      }
      for (const ev of events) this.emitEvent(ev);
    } else if (line.startsWith("RES\t")) {
      const f = line.split("\t");
      if (f.length !== 5 || (f[2] !== "OK" && f[2] !== "ERR")) this.stray(line);
      else this.answer(f);
    } else if (line.startsWith("READY\t") && this.ready === undefined) {
      const ready = parseReady(line);
      if (ready === null) {
        this.stray(line);
        return;
      }
      this.ready = ready;
      this.emit("ready", ready);
    } else {
      this.stray(line);
    }
  }

  private answer(f: string[]): void {
    const at = this.pending.length > 0 && this.pending[0].id === f[1] ? 0 : this.pending.findIndex((p) => p.id === f[1]);
    if (at < 0) return; // the answer to a line written with sendLine
    const [item] = this.pending.splice(at, 1);
    clearTimeout(item.timer);
    const [, id, status, kind, payload] = f;
    if (item.parse === "raw" || (item.parse === "raw-checked" && status === "OK")) {
      item.resolve({ id, ok: status === "OK", kind, payload });
    } else if (status === "ERR") {
      item.reject(new CommandError(item.command, kind, payload));
    } else {
      try {
        item.resolve((item.parse as Parse)(item.command, kind, payload));
      } catch (error) {
        item.reject(error as Error);
      }
    }
  }

  private markDead(reason: string): void {
    if (this.dead === null) this.dead = reason;
  }

  private outputEnded(): void {
    if (this.pending.length === 0 && this.dead !== null && this.closing) return;
    const reason = this.closing ? "the engine's input was closed" : "the engine ended (its output closed)";
    if (this.dead === null || !this.closing) this.dead = reason;
    // Pending calls fail before the exit status is known.
    for (const item of this.pending.splice(0)) {
      clearTimeout(item.timer);
      item.reject(new EngineDied(`${item.command}: ${reason} before answering`));
    }
  }
}

export interface Engine {
  on<K extends keyof EngineEvents>(event: K, listener: (...args: EngineEvents[K]) => void): this;
  on(event: "ready", listener: (ready: Ready) => void): this;
  once<K extends keyof EngineEvents>(event: K, listener: (...args: EngineEvents[K]) => void): this;
  once(event: "ready", listener: (ready: Ready) => void): this;
  off<K extends keyof EngineEvents>(event: K, listener: (...args: EngineEvents[K]) => void): this;
  off(event: "ready", listener: (ready: Ready) => void): this;
}
