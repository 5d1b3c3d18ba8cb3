// The client's own reading and writing of the protocol, without an engine.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { CommandError, Engine, EngineStartError, ProtocolError, WINE_ENVIRONMENT, decode, encode, recordSources, triggerList } from "../dist/index.js";
import { parseClock, parseDevices, parseEvent, parseRecording, parseState } from "../dist/protocol.js";

const root = fileURLToPath(new URL("../../..", import.meta.url));

test("percent-encoding both ways", () => {
  const cases = [
    ["kick1", "kick1"],
    ["C:\\Kits\\kick 1.wav", "C%3A%5CKits%5Ckick%201.wav"],
    ["100%;a,b|c\td", "100%25%3Ba%2Cb%7Cc%09d"],
    ["caisse-é", "caisse-%C3%A9"],
    ["", ""],
  ];
  for (const [text, wire] of cases) {
    assert.equal(encode(text), wire);
    assert.equal(decode(wire), text);
  }
  // As the engine does: one bad % and nothing in the field is decoded.
  assert.equal(decode("50%%20off"), "50%%20off");
  assert.equal(decode("a%2"), "a%2");
});

test("trigger list from typed settings, and settings out of range refused", () => {
  assert.equal(
    triggerList([
      { input: 1, lowHz: 60, highHz: 4000, threshold: 35, retriggerMs: 180 },
      { input: 2, lowHz: 150.5, threshold: 40.25, enabled: false, number: 38 },
    ]),
    "1,1,60,4000,35,180,1;38,2,150.5,20000,40.25,180,0",
  );
  const bad = [
    { input: 0 },
    { input: 1.5 },
    { input: 1, lowHz: 10 },
    { input: 1, lowHz: 500, highHz: 400 },
    { input: 1, highHz: 30000 },
    { input: 1, threshold: 101 },
    { input: 1, threshold: NaN },
    { input: 1, retriggerMs: 1.5 },
  ];
  for (const t of bad) assert.throws(() => triggerList([t]), RangeError, JSON.stringify(t));
  assert.throws(() => triggerList(Array(9).fill({ input: 1 })), RangeError);
});

test("drum mode with crosstalk and a velocity top, each range-checked", () => {
  assert.equal(
    triggerList([
      { input: 1, mode: 1 },
      { input: 2, mode: 1, crosstalkDb: 8, velocityTopDb: 0 },
      { input: 3, mode: 1, velocityTopDb: -3.5 },
    ]),
    "1,1,20,20000,35,180,1,1,3,18,1,50;2,2,20,20000,35,180,1,1,3,18,1,50,8,0;3,3,20,20000,35,180,1,1,3,18,1,50,0,-3.5",
  );
  const bad = [
    { input: 1, mode: 1, crosstalkDb: -1 },
    { input: 1, mode: 1, crosstalkDb: 40.5 },
    { input: 1, mode: 1, crosstalkDb: NaN },
    { input: 1, mode: 1, velocityTopDb: 0.5 },
    { input: 1, mode: 1, velocityTopDb: -41 },
    { input: 1, mode: 1, velocityTopDb: -Infinity },
    { input: 1, mode: 2 },
  ];
  for (const t of bad) assert.throws(() => triggerList([t]), RangeError, JSON.stringify(t));
  // In level mode the drum settings are kept but not written (a trigger switched back keeps them).
  assert.equal(triggerList([{ input: 1, crosstalkDb: 8 }]), "1,1,20,20000,35,180,1");
});

test("state line, device list and events read into typed values", () => {
  const s = parseState(
    "running=1;sampleRate=48000;requestedBuffer=100;actualBuffer=128;channels=2;outputChannels=2;firstOutputChannel=0;" +
      "device=1;deviceName=EngTest%20Kit%3B%20Two;latencyFrames=128;outputLatencyFrames=128;minBuffer=64;maxBuffer=1024;" +
      "preferredBuffer=256;granularity=64;callbacks=17;xruns=0;errors=0;voices=3",
  );
  assert.equal(s.running, true);
  assert.deepEqual([s.requestedBuffer, s.actualBuffer, s.device, s.voices, s.deviceName], [100, 128, 1, 3, "EngTest Kit; Two"]);
  assert.throws(() => parseState("running=1;callbacks=x"), ProtocolError);
  assert.deepEqual(s.crosstalk, []);
  const line =
    "running=0;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=0;outputChannels=0;firstOutputChannel=0;" +
    "device=0;deviceName=;latencyFrames=64;outputLatencyFrames=64;minBuffer=32;maxBuffer=2048;" +
    "preferredBuffer=64;granularity=-1;callbacks=5;xruns=0;errors=0;voices=0;crosstalk=0,3,0,0,0,0,0,1";
  assert.deepEqual(parseState(line).crosstalk, [0, 3, 0, 0, 0, 0, 0, 1]);
  assert.throws(() => parseState(line.replace("crosstalk=0,3", "crosstalk=0,x")), ProtocolError);

  const devices = parseDevices("0,EngTest%20Drums,2,2,48000,ASIO,32,2048,64,-1|1,EngTest%20Kit%3B%20Two,0,0,48000,ASIO,0,0,0,0");
  assert.deepEqual(
    devices.map((d) => [d.name, d.granularity, d.usable]),
    [
      ["EngTest Drums", -1, true],
      ["EngTest Kit; Two", 0, false],
    ],
  );
  assert.deepEqual(parseDevices(""), []);
  assert.throws(() => parseDevices("0,a,2,2"), ProtocolError);

  assert.deepEqual(parseEvent("EV\tEDGES\t1700000000123\t1:1:80,3:-1:20", 42), [
    { type: "edge", time: 1700000000123, received: 42, position: 1, code: 1, level: 80, onset: true, frame: null },
    { type: "edge", time: 1700000000123, received: 42, position: 3, code: -1, level: 20, onset: false, frame: null },
  ]);
  assert.equal(parseEvent("EV\tEDGES\t1\t2:2:50")[0].onset, false);
  assert.equal(parseEvent("EV\tEDGES\t1\t2:2:50")[0].received, 0);
  const [levels] = parseEvent("EV\tLEVELS\t5\t1:10:1,2:20:0,3:0:0,4:0:0,5:0:0,6:0:0,7:0:0,8:0:0");
  assert.deepEqual(levels.levels.slice(0, 2), [
    { position: 1, level: 10, on: true },
    { position: 2, level: 20, on: false },
  ]);
  assert.deepEqual(parseEvent("EV\tTAVRI_DONE\t5\tkick%201"), [
    { type: "voiceDone", time: 5, received: 0, voice: "kick 1", frame: null },
  ]);
  assert.deepEqual(parseEvent("EV\tNEWKIND\t5\tx"), [{ type: "other", kind: "NEWKIND", time: 5, received: 0, payload: "x" }]);
  for (const bad of ["EV\tEDGES\t5\t1:9:80", "EV\tEDGES\tnow\t1:1:80", "EV\tLEVELS\t5\t1:2", "EV\tEDGES\t5"]) {
    assert.throws(() => parseEvent(bad), ProtocolError, bad);
  }
  assert.equal(
    new CommandError("PLAY", "ASIO natif non démarré").message,
    "PLAY: ASIO natif non démarré [not-started: no driver runs: START one first]",
  );
});

test("timeline fields, the clock and the state line's later keys", () => {
  assert.deepEqual(
    parseEvent("EV\tEDGES\t5\t1:1:80:96017,2:-1:3:96000").map((e) => [e.position, e.code, e.frame]),
    [
      [1, 1, 96017],
      [2, -1, 96000],
    ],
  );
  assert.deepEqual(parseEvent("EV\tTAVRI_DONE\t5\tkick%201\t4800"), [
    { type: "voiceDone", time: 5, received: 0, voice: "kick 1", frame: 4800 },
  ]);
  for (const bad of ["EV\tEDGES\t5\t1:1:80:9:9", "EV\tEDGES\t5\t1:1:80:x", "EV\tTAVRI_DONE\t5\tkick\tx", "EV\tTAVRI_DONE\t5\tkick\t1\t2"]) {
    assert.throws(() => parseEvent(bad), ProtocolError, bad);
  }
  const c = parseClock("frame=48000;time=1700000000000000;rate=48000;buffer=64");
  assert.deepEqual([c.frame, c.time, c.rate, c.buffer], [48000, 1700000000000000, 48000, 64]);
  assert.equal(c.timeOf(96000), 1700000001000);
  assert.equal(c.frameAt(1700000001500), 120000);
  assert.deepEqual([c.seconds(24000), c.frames(0.25)], [0.5, 12000]);
  assert.throws(() => parseClock("frame=1;rate=48000;buffer=64"), ProtocolError);
  const s = parseState(
    "running=1;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=2;outputChannels=2;firstOutputChannel=0;device=0;deviceName=;latencyFrames=64;outputLatencyFrames=64;minBuffer=32;maxBuffer=2048;preferredBuffer=64;granularity=-1;callbacks=1;xruns=0;errors=0;voices=0;frame=6400;skipped=64;late=2",
  );
  assert.deepEqual([s.frame, s.skipped, s.late], [6400, 64, 2]);
});

test("RECORD's answer, its events, its sources and the state line's recording keys", () => {
  assert.deepEqual(parseRecording("path=C%3A%5Ctake%201.wav;first=9600;channels=3"), { path: "C:\\take 1.wav", first: 9600, channels: 3 });
  assert.throws(() => parseRecording("path=x;first=1"), ProtocolError);
  assert.deepEqual(parseEvent("EV\tRECORD_DONE\t5\ttake%201.wav\t9600\t48000\t64"), [
    { type: "recordDone", time: 5, received: 0, path: "take 1.wav", first: 9600, frames: 48000, dropped: 64 },
  ]);
  const message = "impossible d'écrire take 1.wav: No space left on device";
  assert.deepEqual(parseEvent(`EV\tRECORD_FAILED\t5\ttake%201.wav\t${message}`), [
    { type: "recordFailed", time: 5, received: 0, path: "take 1.wav", message },
  ]);
  for (const bad of ["EV\tRECORD_DONE\t5\tx\t1\t2", "EV\tRECORD_DONE\t5\tx\t1\t2\ty", "EV\tRECORD_FAILED\t5\tx"]) {
    assert.throws(() => parseEvent(bad), ProtocolError, bad);
  }
  const line =
    "running=1;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=2;outputChannels=2;firstOutputChannel=0;" +
    "device=0;deviceName=x;latencyFrames=64;outputLatencyFrames=64;minBuffer=32;maxBuffer=2048;" +
    "preferredBuffer=64;granularity=-1;callbacks=17;xruns=0;errors=0;voices=0;frame=0;skipped=0;late=0;" +
    "crosstalk=0,0,0,0,0,0,0,0;resyncs=0";
  assert.deepEqual([parseState(line).recording, parseState(line).recordDropped], [false, 0]); // no take made yet
  const s = parseState(line + ";recording=1;recordDropped=128");
  assert.deepEqual([s.recording, s.recordDropped], [true, 128]);
  for (const [sources, text] of [
    [[1, 2, "mix"], "1,2,mix"],
    ["3, MIX", "3,mix"],
    [[8], "8"],
  ]) {
    assert.equal(recordSources(sources), text);
  }
  for (const bad of [[], [0], [1, 1], ["mix", "mix"], ["left"], [true], [1.5], "1,,mix"]) {
    assert.throws(() => recordSources(bad), RangeError, JSON.stringify(bad));
  }
});

test("DRIVER events and the resyncs key read into typed values", () => {
  const line =
    "running=1;sampleRate=48000;requestedBuffer=64;actualBuffer=256;channels=2;outputChannels=2;firstOutputChannel=0;" +
    "device=0;deviceName=EngTest%20Drums;latencyFrames=80;outputLatencyFrames=96;minBuffer=256;maxBuffer=256;" +
    "preferredBuffer=256;granularity=-1;callbacks=17;xruns=0;errors=0;voices=0";
  assert.equal(parseState(line).resyncs, 0); // an engine without the key
  assert.equal(parseState(line + ";resyncs=4").resyncs, 4);
  const [reset] = parseEvent(`EV\tDRIVER\t5\treset\t${line};resyncs=0`);
  assert.equal(reset.type, "driver");
  assert.equal(reset.what, "reset");
  assert.deepEqual([reset.state.actualBuffer, reset.state.latencyFrames], [256, 80]);
  assert.deepEqual(parseEvent("EV\tDRIVER\t5\tfailed\tASIO createBuffers a échoué (-997)"), [
    { type: "driver", time: 5, received: 0, what: "failed", message: "ASIO createBuffers a échoué (-997)" },
  ]);
  assert.deepEqual(parseEvent("EV\tDRIVER\t5\tlatency\t80\t96"), [
    { type: "driver", time: 5, received: 0, what: "latency", inputLatency: 80, outputLatency: 96 },
  ]);
  assert.deepEqual(parseEvent("EV\tDRIVER\t5\tunplugged\ta"), [{ type: "other", kind: "DRIVER", time: 5, received: 0, payload: "unplugged\ta" }]);
  for (const bad of [
    "EV\tDRIVER\t5\treset\trunning=1",
    "EV\tDRIVER\t5\tlatency\t80",
    "EV\tDRIVER\t5\tlatency\tx\t96",
    "EV\tDRIVER\t5\tfailed",
    "EV\tEDGES\t5\t1:1:80\t2",
  ]) {
    assert.throws(() => parseEvent(bad), ProtocolError, bad);
  }
});

test("a program that ends before READY, or never says it, or does not exist", async () => {
  await assert.rejects(Engine.spawn([process.execPath, "-e", "console.log('hello'); process.exit(3)"]), {
    name: "EngineStartError",
    message: /ended before its READY line \(exit status 3\)/,
  });
  await assert.rejects(Engine.spawn([process.execPath, "-e", "setTimeout(() => {}, 30000)"], { readyTimeoutMs: 500 }), {
    name: "EngineStartError",
    message: /no READY line from the engine within 500 ms/,
  });
  await assert.rejects(Engine.spawn([root + "/no-such-engine"]), EngineStartError);
});

test("the Wine launch carries the variables of the project's scripts/wine-env", () => {
  const out = spawnSync("bash", ["-c", `source "${root}/scripts/wine-env" && env`], { encoding: "utf8" });
  assert.equal(out.status, 0, out.stderr);
  const env = Object.fromEntries(out.stdout.split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
  for (const [key, value] of Object.entries(WINE_ENVIRONMENT)) assert.equal(env[key], value, key);
});
