#!/usr/bin/env node
// The package's command (npx varnholt-engine ...): registers the simulated
// driver it carries in a Wine prefix, checks that the engine it carries sees
// the devices, and prints how to start the engine on them.

import { Engine, bundledEngine } from "./engine.js";
import { CommandError, EngineError } from "./protocol.js";
import { registerSimdriver } from "./wine.js";

const USAGE = `usage: varnholt-engine simdriver --prefix PREFIX [--config FILE] [--dll FILE] [--unregister]

Registers the simulated ASIO driver that this package carries in the Wine
prefix PREFIX (made first when it does not exist: about 15 s, once), with the
devices of FILE, or of the example configuration this package carries ("Sim
Drums": a drum hit on input 1 every 0.2 s), copied into the prefix. Then the
engine this package carries lists the devices (the driver finds the
configuration it was registered with), and the command prints how to start
the engine on them. --unregister removes the devices again.`;

interface Args {
  prefix?: string;
  config?: string;
  dll?: string;
  unregister: boolean;
}

function parse(argv: string[]): Args | string {
  const args: Args = { unregister: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      const v = argv[++i];
      if (v === undefined || v.startsWith("--")) throw new Error(`${a} needs a value`);
      return v;
    };
    if (a === "--prefix") args.prefix = value();
    else if (a === "--config") args.config = value();
    else if (a === "--dll") args.dll = value();
    else if (a === "--unregister") args.unregister = true;
    else return `unknown argument '${a}'`;
  }
  return args.prefix === undefined ? "--prefix is required" : args;
}

async function simdriver(argv: string[]): Promise<number> {
  let args: Args | string;
  try {
    args = parse(argv);
  } catch (error) {
    args = (error as Error).message;
  }
  if (typeof args === "string") {
    process.stderr.write(`varnholt-engine simdriver: ${args}\n${USAGE}\n`);
    return 2;
  }
  const reg = await registerSimdriver(args.prefix as string, { config: args.config, dll: args.dll, unregister: args.unregister });
  if (args.unregister) {
    console.log(`The devices of ${reg.config} are unregistered from ${reg.prefix}.`);
    return 0;
  }
  const exe = bundledEngine();
  let ok = true;
  if (exe !== null) {
    // Without simdriverConfig: the driver must find the configuration it was registered with.
    const engine = await Engine.wine(exe, reg.prefix, { onProgress: null, readyTimeoutMs: 120000 });
    try {
      const listed = await engine.listDevices();
      for (const name of reg.devices) {
        const d = listed.find((x) => x.name === name);
        if (d?.usable) {
          console.log(`${name}: usable, ${d.inputs} inputs, ${d.outputs} outputs, ${d.sampleRate} Hz (device ${d.index})`);
          continue;
        }
        ok = false;
        let why = "the engine does not list it";
        if (d !== undefined) {
          // START tells why a listed device cannot be opened.
          try {
            await engine.start(d);
            await engine.stop();
            why = "LIST could not open it, START could";
          } catch (error) {
            why = error instanceof CommandError ? error.message : String(error);
          }
        }
        console.log(`${name}: not usable: ${why}`);
      }
    } finally {
      await engine.close();
    }
    const tail = engine.stderr.trim();
    if (!ok && tail) console.log(`the engine's standard error: ${tail.slice(-2000)}`);
  } else {
    console.log(`Registered: ${reg.devices.join(", ")} (no engine.exe in this package to check them)`);
  }
  console.log(`
The simulated driver is registered in ${reg.prefix} with the devices of ${reg.config}
(read whenever the engine opens the driver: edit it, or pass simdriverConfig for another). Start the engine on it:
  await Engine.wine(undefined, ${JSON.stringify(reg.prefix)})`);
  return ok ? 0 : 1;
}

async function main(argv: string[]): Promise<number> {
  const [command, ...rest] = argv;
  if (command === "simdriver") return simdriver(rest);
  if (command === undefined || command === "--help" || command === "-h" || command === "help") {
    console.log(USAGE);
    return command === undefined ? 2 : 0;
  }
  process.stderr.write(`varnholt-engine: unknown command '${command}'\n${USAGE}\n`);
  return 2;
}

main(process.argv.slice(2)).then(
  (status) => {
    process.exitCode = status;
  },
  (error: unknown) => {
    process.stderr.write(`varnholt-engine: ${error instanceof EngineError ? error.message : String(error)}\n`);
    process.exitCode = 1;
  },
);
