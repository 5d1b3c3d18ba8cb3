// What a new user meets first: the package loaded with require and with
// import, the error codes beside the engine's messages, a Wine prefix made
// with progress lines, and the simulated driver registered in one. Wine
// itself is stood in for by a small script (the release check runs the real
// one); the error table is held to clients/tests and docs/protocol.md.
import assert from "node:assert/strict";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import * as esm from "../dist/index.js";

const { CommandError, ENGINE_ERRORS, WineError, ensureWinePrefix, explainEngineMessage, registerSimdriver, simdriverDevices } = esm;
const here = fileURLToPath(new URL("..", import.meta.url));
const root = join(here, "../..");
const scratch = mkdtempSync(join(tmpdir(), "varnholt-package-test-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

test("the error table is the shared one, entry for entry and in order", () => {
  const shared = JSON.parse(readFileSync(join(root, "clients/tests/engine_errors.json"), "utf8")).errors;
  assert.deepEqual(
    ENGINE_ERRORS.map((e) => ({ code: e.code, messages: [...e.messages], explanation: e.explanation })),
    shared,
  );
  assert.equal(new Set(ENGINE_ERRORS.map((e) => e.code)).size, ENGINE_ERRORS.length, "codes are unique");
});

// The first column of docs/protocol.md's Messages table: each quoted text, or the `panic` word.
function protocolMessages() {
  const doc = readFileSync(join(root, "docs/protocol.md"), "utf8");
  const section = doc.slice(doc.indexOf("\n## Messages\n"), doc.indexOf("\n## A whole session\n"));
  const rows = section.split("\n").filter((l) => l.startsWith("| ") && !l.startsWith("| message") && !l.startsWith("|---"));
  return rows.flatMap((row) => {
    const cell = row.split(" | ")[0].slice(2);
    const quoted = [...cell.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    return quoted.length > 0 ? quoted : [...cell.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
  });
}
const sample = (template) => template.replace(/<[^>]*>/g, "Sim Drums");

test("every message of the protocol's table has a code, and every code a message there", () => {
  const documented = protocolMessages();
  assert.ok(documented.length >= 25, `the table was read: ${documented.length} messages`);
  for (const m of documented) assert.ok(explainEngineMessage(sample(m)), `no code for "${m}"`);
  // Either form may be the more particular one (a CoCreate result; the version in the text).
  const pattern = (m) => new RegExp("^" + m.split(/<[^>]*>/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".*") + "$");
  const same = (a, b) => pattern(a).test(sample(b)) || pattern(b).test(sample(a));
  for (const e of ENGINE_ERRORS) {
    for (const m of e.messages) assert.ok(documented.some((d) => same(d, m)), `${e.code}: "${m}" is no message of docs/protocol.md`);
  }
});

test("the engine's exact message, with its code and explanation beside it", () => {
  const cases = [
    ["START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80040111", "", "driver-unconfigured"],
    ["START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80040154", "", "driver-unregistered"],
    ["START", "Impossible d'ouvrir Sim Drums: CoCreate 0x8007007E", "", "driver-file-missing"],
    ["START", "Impossible d'ouvrir Sim Drums: CoCreate 0x80004005", "", "driver-not-created"],
    ["START", "Ce moteur natif V2.2.4 est dédié à ASIO", "", "not-asio"],
    ["START", "ASIO createBuffers a échoué (-997)", "", "driver-buffers-refused"],
    ["PLAY", "open C:\\kick.wav: File not found.", "", "clip-open-failed"],
    ["PLAY", "EOF", "", "clip-truncated"],
    ["PLAY", "unexpected EOF", "", "clip-truncated"],
    ["PRELOAD", "WAV 12-bit non supporté", "", "clip-sample-size"],
    ["TRIGGERS", "réglage de trigger invalide", "3", "bad-trigger-setting"],
    ["PLAY", "panic", "WAV sample past the end", "panic"],
    ["PING", "something new", "", "unknown"],
    ["PLAY", "open x: a", "", "clip-open-failed"],
  ];
  for (const [command, message, detail, code] of cases) {
    const e = new CommandError(command, message, detail);
    assert.equal(e.code, code, message);
    assert.equal(e.engineMessage, message);
    const known = ENGINE_ERRORS.find((x) => x.code === code);
    assert.equal(e.explanation, known?.explanation ?? "");
    const head = `${command}: ${message}` + (detail ? `: ${detail}` : "");
    assert.equal(e.message, known ? `${head} [${code}: ${known.explanation}]` : head);
  }
});

// The package as npm lays it out: package.json, dist/ (both forms) and
// engine/ with stand-ins for the engine, the driver and its example devices.
let installed;
function installedPackage() {
  if (installed) return installed;
  const pkg = join(scratch, "installed/node_modules/varnholt-engine");
  mkdirSync(join(pkg, "engine"), { recursive: true });
  cpSync(join(here, "dist"), join(pkg, "dist"), { recursive: true });
  cpSync(join(here, "package.json"), join(pkg, "package.json"));
  writeFileSync(join(pkg, "engine/engine.exe"), "MZ");
  writeFileSync(join(pkg, "engine/simdriver.dll"), "driver");
  writeFileSync(join(pkg, "engine/simdriver.conf"), "[device]\nname = Sim Drums\nclsid = {6A1E0D52-3C4B-4F7A-8E11-00000000A001}\n");
  installed = pkg;
  return pkg;
}

test("require and import give the same library, from a package folder as npm installs it", async () => {
  const pkg = installedPackage();
  const app = join(scratch, "installed/app.cjs");
  const required = createRequire(app)("varnholt-engine");
  const imported = await import(pathToFileURL(join(pkg, "dist/index.js")).href);
  assert.deepEqual(Object.keys(required).sort(), Object.keys(imported).sort());
  assert.equal(required.bundledEngine(), join(pkg, "engine/engine.exe"));
  assert.equal(imported.bundledEngine(), join(pkg, "engine/engine.exe"));
  assert.equal(required.triggerList([{ input: 1, mode: 1 }]), "1,1,20,20000,35,180,1,1,3,18,1,50");
  assert.equal(new required.CommandError("PLAY", "table des voix pleine").code, "voice-table-full");
  // Both forms declare their types.
  const manifest = JSON.parse(readFileSync(join(pkg, "package.json"), "utf8"));
  for (const form of ["import", "require"]) {
    for (const key of ["types", "default"]) assert.ok(existsSync(join(pkg, manifest.exports["."][form][key])), `${form} ${key}`);
  }
  assert.equal(JSON.parse(readFileSync(join(pkg, "dist/cjs/package.json"), "utf8")).type, "commonjs");
});

test("a configuration's registered devices, by the name LIST shows", () => {
  const cases = [
    ["[device]\nname = Sim Drums\nclsid = {X}\n", ["Sim Drums"]],
    ["[device]\nname = A   # a comment\ndescription = The A card\n[device]\nname = B\n", ["The A card", "B"]],
    ["[device]\nname = Hidden\nregistered = no\n[device]\nname = Shown\nregistered = yes\n", ["Shown"]],
    ["# only comments\n; and these\n[registry]\nkey = Odd Driver\nname = not a device\n", []],
    ["[device]\nclsid = {no name}\n[device]\r\nname = Crlf\r\n", ["Crlf"]],
  ];
  for (const [text, names] of cases) assert.deepEqual(simdriverDevices(text), names, text);
});

// A stand-in for wine: records each call (argv and the variables that matter)
// and acts like wineboot -i (makes system.reg) and regsvr32 (succeeds), or fails.
function fakeWine(name, behaviour) {
  const dir = join(scratch, name);
  mkdirSync(dir, { recursive: true });
  const script = join(dir, "wine");
  writeFileSync(
    script,
    `#!${process.execPath}
const fs = require("fs");
fs.appendFileSync(${JSON.stringify(join(dir, "calls"))}, JSON.stringify({ argv: process.argv.slice(2), prefix: process.env.WINEPREFIX, config: process.env.SIMDRIVER_CONFIG ?? null, arch: process.env.WINEARCH }) + "\\n");
const behaviour = ${JSON.stringify(behaviour)};
if (behaviour === "fail") { console.error("wine: cannot do that"); process.exit(3); }
if (process.argv[2] === "wineboot") {
  fs.mkdirSync(process.env.WINEPREFIX, { recursive: true });
  if (behaviour !== "no-prefix") fs.writeFileSync(process.env.WINEPREFIX + "/system.reg", "");
}
`,
  );
  chmodSync(script, 0o755);
  const calls = () =>
    existsSync(join(dir, "calls"))
      ? readFileSync(join(dir, "calls"), "utf8").trim().split("\n").map((l) => JSON.parse(l))
      : [];
  return { wine: script, calls };
}

test("a Wine prefix is made once, with progress lines; a failure says what wine said", async () => {
  const cases = [
    { name: "new", behaviour: "ok", exists: false, made: true, calls: 1 },
    { name: "existing", behaviour: "fail", exists: true, made: false, calls: 0 },
    { name: "wine fails", behaviour: "fail", exists: false, error: /status 3.*cannot do that/ },
    { name: "no prefix made", behaviour: "no-prefix", exists: false, error: /could not make the Wine prefix/ },
  ];
  for (const c of cases) {
    const { wine, calls } = fakeWine(`prefix-${c.name.replace(/ /g, "-")}`, c.behaviour);
    const prefix = join(scratch, `prefix-${c.name.replace(/ /g, "-")}/p`);
    if (c.exists) {
      mkdirSync(prefix, { recursive: true });
      writeFileSync(join(prefix, "system.reg"), "");
    }
    const lines = [];
    const made = ensureWinePrefix(prefix, { wine, onProgress: (m) => lines.push(m) });
    if (c.error) {
      await assert.rejects(made, (e) => e instanceof WineError && c.error.test(e.message), c.name);
      continue;
    }
    assert.equal(await made, c.made, c.name);
    assert.equal(calls().length, c.calls, c.name);
    if (c.made) {
      assert.deepEqual(calls()[0].argv, ["wineboot", "-i"]);
      assert.equal(calls()[0].prefix, prefix);
      assert.equal(calls()[0].arch, "win64");
      assert.match(lines[0], /^creating the Wine prefix .* \(once: about 15 s\)$/);
      assert.match(lines.at(-1), /^the Wine prefix .* is ready \([0-9.]+ s\)$/);
    } else {
      assert.deepEqual(lines, []);
    }
  }
});

test("the simulated driver registered in a new prefix: copied in, its configuration given to regsvr32", async () => {
  const { wine, calls } = fakeWine("register", "ok");
  const dll = join(scratch, "simdriver.dll");
  writeFileSync(dll, "driver v1");
  const prefix = join(scratch, "register/p");
  const lines = [];
  const onProgress = (m) => lines.push(m);
  // Given a configuration: used where it is.
  const own = join(scratch, "my devices.conf");
  writeFileSync(own, "[device]\nname = Mine\nclsid = {1}\n");
  const reg = await registerSimdriver(prefix, { wine, dll, config: own, onProgress });
  assert.deepEqual(reg, { prefix, dll: join(prefix, "drive_c/varnholt-engine/simdriver.dll"), config: own, devices: ["Mine"] });
  assert.equal(readFileSync(reg.dll, "utf8"), "driver v1");
  const [boot, regsvr] = calls();
  assert.deepEqual(boot.argv, ["wineboot", "-i"]);
  assert.deepEqual(regsvr.argv, ["regsvr32", "/s", "C:\\varnholt-engine\\simdriver.dll"]);
  assert.equal(regsvr.config, own);
  assert.ok(lines.some((l) => l.startsWith("creating the Wine prefix")) && lines.some((l) => l.startsWith("registering")));

  // No configuration: the package's example, which a checkout does not carry.
  await assert.rejects(registerSimdriver(prefix, { wine, dll, onProgress }), /carries no example configuration/);
  // Unregistering: regsvr32 /u with the same configuration, the DLL left.
  await registerSimdriver(prefix, { wine, dll, config: own, unregister: true, onProgress });
  assert.deepEqual(calls().at(-1).argv, ["regsvr32", "/s", "/u", "C:\\varnholt-engine\\simdriver.dll"]);

  // A newer DLL replaces the one in the prefix; the prefix is not made again.
  writeFileSync(dll, "driver v2");
  await registerSimdriver(prefix, { wine, dll, config: own, onProgress: null });
  assert.equal(readFileSync(reg.dll, "utf8"), "driver v2");
  assert.equal(calls().filter((c) => c.argv[0] === "wineboot").length, 1);

  const refusals = [
    [{ dll: join(scratch, "none.dll"), config: own }, /no simulated driver at/],
    [{ dll, config: join(scratch, "none.conf") }, /no configuration at/],
  ];
  for (const [options, error] of refusals) {
    await assert.rejects(registerSimdriver(prefix, { wine, onProgress: null, ...options }), error);
  }
  const failing = fakeWine("register-fails", "fail");
  await assert.rejects(
    registerSimdriver(join(scratch, "register/p"), { wine: failing.wine, dll, config: own, onProgress: null }),
    (e) => e instanceof WineError && /regsvr32 could not register .*status 3/.test(e.message),
  );
});

test("without a configuration, the package's example is copied into the prefix, and an edited copy kept", async () => {
  const pkg = installedPackage();
  const { registerSimdriver: register } = createRequire(join(scratch, "installed/app.cjs"))("varnholt-engine");
  const { wine, calls } = fakeWine("example", "ok");
  const prefix = join(scratch, "example/p");
  const reg = await register(prefix, { wine, onProgress: null });
  const copy = join(prefix, "drive_c/varnholt-engine/simdriver.conf");
  assert.deepEqual(reg, { prefix, dll: join(prefix, "drive_c/varnholt-engine/simdriver.dll"), config: copy, devices: ["Sim Drums"] });
  assert.equal(readFileSync(copy, "utf8"), readFileSync(join(pkg, "engine/simdriver.conf"), "utf8"));
  assert.equal(readFileSync(reg.dll, "utf8"), "driver");
  assert.equal(calls().at(-1).config, copy);
  writeFileSync(copy, "[device]\nname = Edited\nclsid = {2}\n");
  assert.deepEqual((await register(prefix, { wine, onProgress: null })).devices, ["Edited"]);
});

test("the command registers, says how to start the engine, and refuses a bad call with its usage", () => {
  const { wine } = fakeWine("command", "ok");
  const dll = join(scratch, "command-simdriver.dll");
  writeFileSync(dll, "driver");
  const own = join(scratch, "command-devices.conf");
  writeFileSync(own, "[device]\nname = Mine\nclsid = {1}\n");
  const prefix = join(scratch, "command/p");
  // The command runs "wine" from the PATH: the stand-in comes first.
  const env = { ...process.env, PATH: `${join(scratch, "command")}:${process.env.PATH}` };
  const run = (...args) => spawnSync(process.execPath, [join(here, "dist/cli.js"), ...args], { env, encoding: "utf8" });
  const ok = run("simdriver", "--prefix", prefix, "--dll", dll, "--config", own);
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, new RegExp(`registered in ${prefix} with the devices of ${own}\\n`));
  assert.ok(ok.stdout.includes(`await Engine.wine(undefined, ${JSON.stringify(prefix)})`), ok.stdout);
  assert.match(ok.stderr, /^varnholt-engine: creating the Wine prefix /m);
  const refusals = [
    [["simdriver"], 2, /--prefix is required/],
    [["simdriver", "--prefix"], 2, /--prefix needs a value/],
    [["simdriver", "--prefix", prefix, "--colour", "red"], 2, /unknown argument '--colour'/],
    [["frobnicate"], 2, /unknown command 'frobnicate'/],
    [["simdriver", "--prefix", prefix, "--dll", join(scratch, "none.dll")], 1, /no simulated driver at/],
  ];
  for (const [args, status, error] of refusals) {
    const r = run(...args);
    assert.equal(r.status, status, args.join(" "));
    assert.match(r.stderr, error, args.join(" "));
  }
});
