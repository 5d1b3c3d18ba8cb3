// Wine prefixes for the engine: made on first use (wineboot, about 15 s,
// with progress lines), and the simulated driver this package carries
// registered in one with a device configuration.

import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync } from "node:fs";
import * as path from "node:path";

import { packageFile } from "./package_root.cjs";
import { EngineError } from "./protocol.js";

/**
 * The run-time environment of a program under Wine, as the project's
 * scripts/wine-env sets it: 64-bit prefix, no debug channels, no Mono or Gecko
 * installer, and no winedbg (a crash would write its dump into the program's
 * standard output, the protocol's channel).
 */
export const WINE_ENVIRONMENT: Readonly<Record<string, string>> = {
  WINEARCH: "win64",
  WINEDEBUG: "-all",
  WINEDLLOVERRIDES: "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d",
};

/** The environment for a program under Wine in the given prefix. */
export function wineEnvironment(prefix: string, base: NodeJS.ProcessEnv = process.env): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...base, ...WINE_ENVIRONMENT, WINEPREFIX: path.resolve(prefix) };
  delete env.DISPLAY;
  return env;
}

/** Receives progress lines (a Wine prefix being made, a driver registered); null: none. */
export type Progress = ((message: string) => void) | null;

/** The default: a line on standard error, "varnholt-engine: ...". */
export const progressOnStderr = (message: string): void => {
  process.stderr.write(`varnholt-engine: ${message}\n`);
};

/** Wine or one of its tools failed. */
export class WineError extends EngineError {}

export interface PrefixOptions {
  /** The wine command (default "wine"). */
  wine?: string;
  /** The environment to start from (default process.env). */
  env?: NodeJS.ProcessEnv;
  /** Progress lines (default: on standard error; null: none). */
  onProgress?: Progress;
}

interface Ran {
  status: number | null;
  output: string;
}

function run(argv: readonly string[], env: NodeJS.ProcessEnv): Promise<Ran> {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    const take = (chunk: Buffer) => {
      if (output.length < 1 << 16) output += chunk.toString("utf8");
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("error", (error: NodeJS.ErrnoException) => {
      const hint = error.code === "ENOENT" ? " (is Wine installed? On Debian: apt-get install wine wine64)" : "";
      reject(new WineError(`cannot run ${argv[0]}: ${error.message}${hint}`));
    });
    child.on("close", (status) => resolve({ status, output }));
  });
}

/**
 * Makes the Wine prefix if it does not exist yet (wineboot: about 15 s, once),
 * reporting progress; resolves with true when it made one. A folder that
 * holds a prefix (its system.reg) is left as it is.
 */
export async function ensureWinePrefix(prefix: string, options: PrefixOptions = {}): Promise<boolean> {
  const dir = path.resolve(prefix);
  if (existsSync(path.join(dir, "system.reg"))) return false;
  const progress = options.onProgress === undefined ? progressOnStderr : options.onProgress;
  const started = Date.now();
  const seconds = () => ((Date.now() - started) / 1000).toFixed(1);
  progress?.(`creating the Wine prefix ${dir} (once: about 15 s)`);
  const ticker = progress ? setInterval(() => progress(`still creating the Wine prefix (${seconds()} s)`), 5000) : undefined;
  try {
    const env = wineEnvironment(dir, options.env ?? process.env);
    const ran = await run([options.wine ?? "wine", "wineboot", "-i"], env);
    if (ran.status !== 0 || !existsSync(path.join(dir, "system.reg"))) {
      throw new WineError(`wineboot could not make the Wine prefix ${dir} (status ${ran.status}): ${ran.output.trim().slice(-1000)}`);
    }
  } finally {
    clearInterval(ticker);
  }
  progress?.(`the Wine prefix ${dir} is ready (${seconds()} s)`);
  return true;
}

/** Where the simdriver command puts the driver inside a prefix (C:\varnholt-engine). */
export const SIMDRIVER_FOLDER = "varnholt-engine";

export interface SimdriverOptions extends PrefixOptions {
  /** The device configuration (default: the example this package carries, copied into the prefix). */
  config?: string;
  /** The driver DLL (default: the simdriver.dll this package carries). */
  dll?: string;
  /** Remove the configuration's devices instead. */
  unregister?: boolean;
}

export interface SimdriverRegistration {
  /** The prefix, absolute. */
  prefix: string;
  /** The driver DLL as registered (inside the prefix). */
  dll: string;
  /** The configuration recorded with the driver (absolute). */
  config: string;
  /** The names of the configuration's registered devices, as LIST shows them. */
  devices: string[];
}

/**
 * The devices a configuration registers, by the name LIST shows (their
 * description, else their name): its [device] sections but those with
 * registered = no.
 */
export function simdriverDevices(configText: string): string[] {
  const sections: Map<string, string>[] = [];
  let current: Map<string, string> | null = null;
  for (const raw of configText.split(/\r?\n/)) {
    const line = raw.replace(/\s+#.*$/, "").trim();
    if (line === "" || line.startsWith("#") || line.startsWith(";")) continue;
    if (line.startsWith("[")) {
      current = line === "[device]" ? new Map() : null;
      if (current) sections.push(current);
      continue;
    }
    const at = line.indexOf("=");
    if (current !== null && at > 0) current.set(line.slice(0, at).trim().toLowerCase(), line.slice(at + 1).trim());
  }
  return sections
    .filter((d) => d.has("name") && !["no", "0", "false", "off"].includes((d.get("registered") ?? "yes").toLowerCase()))
    .map((d) => d.get("description") ?? (d.get("name") as string));
}

/**
 * Registers the simulated ASIO driver in a Wine prefix (made first if need
 * be) with a device configuration, as a driver's installer would: the DLL
 * is copied to C:\varnholt-engine in the prefix and registered there with
 * regsvr32. Without a configuration the example this package carries is
 * copied beside it (an edited copy is kept). The driver records the
 * configuration's path with its registration and reads the file whenever an
 * engine opens it, so Engine.wine(undefined, prefix) needs no simdriverConfig.
 */
export async function registerSimdriver(prefix: string, options: SimdriverOptions = {}): Promise<SimdriverRegistration> {
  const dir = path.resolve(prefix);
  const progress = options.onProgress === undefined ? progressOnStderr : options.onProgress;
  const dll = options.dll ?? packageFile("engine", "simdriver.dll");
  if (dll === null || !existsSync(dll)) {
    throw new WineError(
      dll === null
        ? "this package carries no simdriver.dll (a package built from a checkout): give the DLL's path (--dll)"
        : `no simulated driver at ${dll}`,
    );
  }
  const example = packageFile("engine", "simdriver.conf");
  if (options.config !== undefined && !existsSync(options.config)) throw new WineError(`no configuration at ${options.config}`);
  if (options.config === undefined && example === null) {
    throw new WineError("this package carries no example configuration: give one (--config)");
  }
  await ensureWinePrefix(dir, { ...options, onProgress: progress });

  const folder = path.join(dir, "drive_c", SIMDRIVER_FOLDER);
  mkdirSync(folder, { recursive: true });
  let config: string;
  if (options.config !== undefined) {
    config = path.resolve(options.config);
  } else {
    config = path.join(folder, "simdriver.conf");
    if (!existsSync(config)) copyFileSync(example as string, config);
  }
  // A new file moved into place: an engine that has the old one loaded keeps it.
  const installed = path.join(folder, "simdriver.dll");
  if (!options.unregister) {
    copyFileSync(dll, installed + ".new");
    renameSync(installed + ".new", installed);
  }
  const devices = simdriverDevices(readFileSync(config, "utf8"));
  const env = { ...wineEnvironment(dir, options.env ?? process.env), SIMDRIVER_CONFIG: config };
  const windowsDll = `C:\\${SIMDRIVER_FOLDER}\\simdriver.dll`;
  const argv = [options.wine ?? "wine", "regsvr32", "/s", ...(options.unregister ? ["/u"] : []), windowsDll];
  progress?.(`${options.unregister ? "unregistering" : "registering"} the simulated driver in ${dir} with ${config}`);
  const ran = await run(argv, env);
  if (ran.status !== 0) {
    throw new WineError(
      `regsvr32 could not ${options.unregister ? "unregister" : "register"} the simulated driver (status ${ran.status}): ` +
        `is ${config} a simulated driver configuration, and is the prefix writable?` +
        (ran.output.trim() ? ` ${ran.output.trim().slice(-1000)}` : ""),
    );
  }
  return { prefix: dir, dll: installed, config, devices };
}
