// The client against the real native engine, on the simulated sound cards of
// clients/tests/devices.conf. ENGINE_CLIENT_TEST_ENGINE names the engine
// (default build/asan/engine); without one the tests are skipped.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { CommandError, DRUM_MODE, Engine, EngineDied, EngineStartError, RELEASE, ONSET } from "../dist/index.js";

const root = fileURLToPath(new URL("../../..", import.meta.url));
const enginePath = process.env.ENGINE_CLIENT_TEST_ENGINE || join(root, "build/asan/engine");
const config = join(root, "clients/tests/devices.conf");
const wrapper = join(root, "clients/tests/stray_wrapper.py");
const skip = existsSync(enginePath) ? false : `no engine at ${enginePath}`;
const DRUMS = "Client Drums";
const BROKEN = "Client Broken";
const NOT_STARTED = "ASIO natif non démarré";

let clips;
const clip = (name) => join(clips, name);

/** A mono 16-bit WAV file of a decaying 80 Hz tone. */
function writeClip(file, seconds = 0.1, rate = 44100) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(44 + frames * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + frames * 2, 4);
  data.write("WAVEfmt ", 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(frames * 2, 40);
  for (let n = 0; n < frames; n++) data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 80 * n) / rate)), 44 + 2 * n);
  writeFileSync(file, data);
}

const launch = (options = {}) => Engine.native(enginePath, { simdriverConfig: config, readyTimeoutMs: 60000, ...options });

async function drums(engine) {
  return (await engine.listDevices()).find((d) => d.name === DRUMS);
}

/** The first event that passes the test, within the time. */
// Skips the test on an engine older than BIND and UNBIND (and closes it);
// true when skipped.
async function skipWithoutBind(t, engine) {
  try {
    await engine.unbind();
    return false;
  } catch (err) {
    await engine.close();
    if (err instanceof CommandError && err.engineMessage === "unknown-command") {
      t.skip("this engine has no BIND/UNBIND");
      return true;
    }
    throw err;
  }
}

async function waitFor(events, testFn, ms = 10000) {
  const timer = setTimeout(() => events.return(), ms);
  try {
    for await (const ev of events) if (testFn(ev)) return ev;
  } finally {
    clearTimeout(timer);
  }
  assert.fail("the event did not come");
}

describe("the Node client against the native engine", { skip }, () => {
  before(() => {
    clips = mkdtempSync(join(tmpdir(), "engine-client-"));
    writeClip(clip("kick é 1.wav"));
    writeClip(clip("long.wav"), 3);
    writeFileSync(clip("readme.txt"), "This is a line of text, not a clip.\n".repeat(4));
  });
  after(() => rmSync(clips, { recursive: true, force: true }));

  test("queries, START and STOP, and START's errors", async () => {
    const e = await launch();
    assert.equal(e.ready.protocol, 2);
    assert.equal((await e.ping()).version, e.version);
    const caps = await e.caps();
    assert.deepEqual([caps.protocol, caps.version, caps.nativeAsio], [2, e.version, true]);
    const devices = Object.fromEntries((await e.listDevices()).map((d) => [d.name, d]));
    const d = devices[DRUMS];
    assert.deepEqual([d.inputs, d.outputs, d.sampleRate, d.minBuffer, d.granularity, d.usable], [2, 2, 48000, 32, -1, true]);
    assert.equal(devices[BROKEN].usable, false);
    assert.equal((await e.state()).running, false);

    await assert.rejects(e.start(devices[BROKEN]), (err) => {
      assert.ok(err instanceof CommandError);
      assert.deepEqual([err.command, err.engineMessage], ["START", "Le driver ASIO refuse l'initialisation"]);
      return true;
    });
    await assert.rejects(e.start(d, { backend: "wasapi" }), /est dédié à ASIO/);
    await assert.rejects(e.start(d, { buffer: 1.5 }), TypeError);
    const state = await e.start(d, { buffer: 100, outputs: -1 });
    assert.deepEqual(
      [state.running, state.deviceName, state.requestedBuffer, state.actualBuffer, state.outputChannels],
      [true, DRUMS, 100, 128, 0],
    );
    const stopped = await e.stop();
    assert.deepEqual([stopped.running, stopped.deviceName], [false, DRUMS]);
    assert.equal(await e.close(), 0);
  });

  test("clips and voices, with their errors", async () => {
    const e = await launch();
    const events = e.events();
    await e.preload(clip("kick é 1.wav"));
    await assert.rejects(e.play("early", clip("kick é 1.wav")), { engineMessage: NOT_STARTED });
    await assert.rejects(e.preload(clip("missing.wav")), /^CommandError: PRELOAD: open .*missing\.wav/);
    await assert.rejects(e.preload(clip("readme.txt")), /seul WAV RIFF/);
    await assert.rejects(e.play("x", clip("kick é 1.wav"), Infinity), RangeError);
    await e.setTriggers([]);
    await e.start(await drums(e));
    const voice = "kick é; 1|2";
    await e.play(voice, clip("kick é 1.wav"), 0.8);
    const done = await waitFor(events, (ev) => ev.type === "voiceDone");
    assert.equal(done.voice, voice);
    await Promise.all([e.play("ride", clip("long.wav")), e.play("ride", clip("long.wav"), 0.5)]);
    assert.equal((await e.state()).voices, 2);
    await e.setGain("ride", 0.25);
    await e.stopVoice("ride");
    await e.play("ride", clip("long.wav"));
    await e.stopAllVoices();
    assert.equal((await e.state()).voices, 0);
    await assert.rejects(e.play("x", clip("missing.wav")), /^CommandError: PLAY: open /);
    const raw = await e.request("ping");
    assert.deepEqual([raw.ok, raw.kind, raw.payload], [false, "unknown-command", ""]);
    await assert.rejects(e.request("NOSUCH", [], { check: true }), /unknown-command/);
    await events.return();
    assert.equal(await e.close(), 0);
  });

  test("the timeline, the clock and a clip played at a frame", async () => {
    const e = await launch();
    const events = e.events();
    await e.preload(clip("kick é 1.wav"));
    await e.setTriggers([]);
    await e.timeline(true);
    await assert.rejects(e.clock(), { engineMessage: NOT_STARTED });
    await e.start(await drums(e));
    const now = await e.clock();
    assert.deepEqual([now.rate, now.frame % now.buffer], [48000, 0]);
    assert.ok(Math.abs(now.timeOf(now.frame) - Date.now()) < 60000);
    const at = now.frame + now.frames(0.3);
    await e.play("beat", clip("kick é 1.wav"), 0.5, at);
    assert.equal((await e.state()).voices, 1); // counted while it waits
    const done = await waitFor(events, (ev) => ev.type === "voiceDone");
    assert.equal(done.voice, "beat");
    assert.ok(done.frame > at);
    await assert.rejects(e.play("x", clip("kick é 1.wav"), 1, -1), RangeError);
    await events.return();
    assert.equal(await e.close(), 0);
  });

  test("a take of an input and the mix, with its errors and its done event", async () => {
    const e = await launch();
    const events = e.events();
    const folder = mkdtempSync(join(tmpdir(), "engine-record-"));
    const path = join(folder, "take é.wav");
    try {
      await assert.rejects(e.record(path, [1, "mix"]), { engineMessage: NOT_STARTED });
      await assert.rejects(e.record(path, [1, 1]), RangeError);
      await assert.rejects(e.record(path, [1], { format: "16" }), RangeError);
      await assert.rejects(e.record(path, [1], { frame: -1 }), RangeError);
      await e.start(await drums(e));
      const now = await e.clock();
      const at = now.frame + now.frames(0.2);
      const take = await e.record(path, [1, "mix"], { frame: at });
      assert.deepEqual([take.first, take.channels], [at, 3]);
      await assert.rejects(e.record(join(folder, "second.wav"), "1"), { engineMessage: "enregistrement déjà en cours" });
      assert.equal((await e.state()).recording, true);
      while ((await e.clock()).frame < at + 24000) await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(await e.stopRecording(), take);
      const done = await waitFor(events, (ev) => ev.type === "recordDone");
      assert.deepEqual([done.path, done.first, done.dropped], [take.path, at, 0]);
      assert.ok(done.frames >= 24000);
      assert.equal((await e.state()).recording, false);
      // Input 1: a burst every 9600 frames from 4800, a sine from phase 0.
      const data = readFileSync(path);
      const start = data.indexOf("data") + 8;
      let sound = 0;
      while (sound < done.frames && data.readIntLE(start + 9 * sound, 3) === 0) sound++;
      assert.equal((done.first + sound) % 9600, 4801);
    } finally {
      await events.return();
      assert.equal(await e.close(), 0);
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("BIND and UNBIND, on an engine that has them", async (t) => {
    const e = await launch();
    if (await skipWithoutBind(t, e)) return;
    await e.bind(1, "kick", clip("kick é 1.wav"), { gain: 0.9 });
    await e.unbind(1);
    await assert.rejects(e.bind(9, "kick", clip("kick é 1.wav")), RangeError);
    assert.equal(await e.close(), 0);
  });

  test("the drum path: drum-mode onsets with their receive time, a bound clip with choke, a timeout on events", async (t) => {
    const e = await launch();
    if (await skipWithoutBind(t, e)) return;
    await e.setTriggers([{ input: 1, lowHz: 60, highHz: 4000, threshold: 30, mode: DRUM_MODE, maskMs: 30 }]);
    await e.bind(1, "kick", clip("kick é 1.wav"), { gain: 0.9, curve: 1, choke: 1 });
    const events = e.events();
    const before = Number(process.hrtime.bigint());
    await e.start(await drums(e));
    let onset;
    let done;
    for await (const ev of events) {
      if (ev.type === "edge" && ev.onset) onset ??= ev;
      if (ev.type === "voiceDone") done ??= ev;
      if (onset && done) break;
    }
    assert.equal(onset.code, ONSET);
    assert.ok(onset.level > 0 && onset.level <= 100);
    assert.ok(onset.received >= before && onset.received <= Number(process.hrtime.bigint()));
    assert.equal(done.voice, "kick");
    await e.stop();
    // Stopped: nothing more comes, and the wait ends at its timeout.
    const quiet = [];
    for await (const ev of e.events({ timeoutMs: 300 })) quiet.push(ev);
    assert.deepEqual(quiet, []);
    assert.equal(await e.close(), 0);
  });

  test("1,000 pipelined requests answered in order", async () => {
    const e = await launch();
    const order = [];
    e.on("wire", (direction, line) => {
      if (direction === "<-" && line.startsWith("RES\t")) order.push(Number(line.split("\t")[1]));
    });
    const calls = [];
    for (let i = 0; i < 1000; i++) {
      const kind = i % 4;
      if (kind === 0) calls.push(e.ping().then((r) => assert.equal(r.version, e.version)));
      else if (kind === 1) calls.push(e.state().then((s) => assert.equal(typeof s.callbacks, "number")));
      else if (kind === 2) calls.push(e.setGain(`v${i}`, i / 1000).then((r) => assert.equal(r, undefined)));
      else calls.push(assert.rejects(e.play(`v${i}`, clip("kick é 1.wav")), { engineMessage: NOT_STARTED }));
    }
    await Promise.all(calls);
    assert.equal(order.length, 1000);
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    assert.equal(await e.close(), 0);
  });

  test("events typed and in order while requests are in flight", async () => {
    const e = await launch();
    const byListener = [];
    e.on("event", (ev) => byListener.push(ev));
    const edges = [];
    e.on("edge", (ev) => edges.push(ev));
    const events = e.events();
    await e.setTriggers([{ input: 1, lowHz: 60, highHz: 4000, threshold: 35, retriggerMs: 50 }]);
    await e.start(await drums(e));
    const inFlight = [];
    // For at least 1.5 s, and on a loaded machine until the events checked
    // below have come (with a deadline).
    const enough = () =>
      edges.filter((ev) => ev.code === ONSET).length >= 5 &&
      edges.some((ev) => ev.code === RELEASE) &&
      byListener.filter((ev) => ev.type === "levels").length >= 20;
    const begun = Date.now();
    while (Date.now() < begun + 1500 || (!enough() && Date.now() < begun + 60000)) {
      inFlight.push(e.ping(), e.setGain("none", 0.5));
      await new Promise((r) => setTimeout(r, 2));
    }
    await e.stop();
    await Promise.all(inFlight);
    assert.equal(await e.close(), 0);
    const iterated = [];
    for await (const ev of events) iterated.push(ev);
    assert.deepEqual(iterated, byListener);
    assert.equal(iterated.at(-1).type, "exit");
    const levels = iterated.filter((ev) => ev.type === "levels");
    assert.ok(edges.filter((ev) => ev.code === ONSET).length >= 5, JSON.stringify(edges));
    assert.ok(edges.some((ev) => ev.code === RELEASE));
    assert.ok(levels.length >= 20);
    for (const lv of levels) assert.deepEqual(lv.levels.map((x) => x.position), [1, 2, 3, 4, 5, 6, 7, 8]);
    const times = iterated.filter((ev) => ev.type !== "exit").map((ev) => ev.time);
    assert.deepEqual(times, [...times].sort((a, b) => a - b));
    assert.deepEqual(new Set(edges.map((ev) => ev.position)), new Set([1]));
  });

  test("the engine killed during requests: pending calls fail at once, a new engine starts", async () => {
    const e = await launch();
    await e.start(await drums(e));
    // Frozen, the engine reads nothing: every request stays pending.
    process.kill(e.pid, "SIGSTOP");
    const pending = [...Array.from({ length: 50 }, () => e.ping()), e.listDevices(), e.state()];
    const settled = pending.map((p) => p.then(() => "answered", (err) => err));
    const exit = new Promise((resolve) => e.once("exit", resolve));
    await new Promise((r) => setTimeout(r, 200));
    const killedAt = Date.now();
    process.kill(e.pid, "SIGKILL");
    for (const result of await Promise.all(settled)) assert.ok(result instanceof EngineDied, String(result));
    assert.ok(Date.now() - killedAt < 5000);
    const ev = await exit;
    assert.deepEqual([ev.type, ev.expected, ev.signal], ["exit", false, "SIGKILL"]);
    await assert.rejects(e.ping(), EngineDied);
    const again = await launch();
    assert.equal((await again.ping()).version, again.version);
    assert.equal(await again.close(), 0);
  });

  test("stray lines are skipped and counted", async () => {
    const e = await Engine.spawn(["python3", wrapper, enginePath], {
      env: { ...process.env, SIMDRIVER_CONFIG: config },
      readyTimeoutMs: 60000,
    });
    const seen = [];
    e.on("stray", (line) => seen.push(line));
    assert.equal((await e.ping()).version, e.version);
    assert.equal(e.strayLines, 2); // after READY
    // Two more come between the answer to this line and the next.
    e.sendLine("REQ\tstray\tPING");
    assert.equal((await e.ping()).version, e.version);
    assert.equal(e.strayLines, 4);
    assert.deepEqual(seen.slice(-2), ["simdriver: a driver talking on standard output", "RES\thalf a line"]);
    assert.equal((await e.start(await drums(e))).running, true);
    assert.equal(await e.close(), 0);
  });

  test("a clean close: status 0, the exit event last, later calls refused", async () => {
    const e = await launch();
    const events = e.events();
    await e.start(await drums(e));
    assert.equal(await e.close(), 0);
    let last;
    for await (const ev of events) last = ev;
    const { received, ...rest } = last;
    assert.deepEqual(rest, { type: "exit", status: 0, signal: null, expected: true, reason: "the engine's input was closed" });
    assert.ok(received > 0);
    await assert.rejects(e.ping(), EngineDied);
  });
});

test("without a bundled engine.exe, windows() and wine() ask for its path", async () => {
  await assert.rejects(Engine.windows(), EngineStartError);
  await assert.rejects(Engine.wine(undefined, "/nonexistent-prefix"), EngineStartError);
});
