import { DRUM_MODE, Engine } from "varnholt-engine";

// The engine.exe this package carries: Engine.windows() on Windows; on Linux
// Engine.wine(undefined, prefix), in a Wine prefix that holds the ASIO drivers.
const engine = await Engine.windows();
const device = (await engine.listDevices()).find((d) => d.usable)!;
await engine.setTriggers([
  { input: 1, lowHz: 40, highHz: 4000, threshold: 30, mode: DRUM_MODE }, // kick
  { input: 2, lowHz: 2000, highHz: 16000, threshold: 25, mode: DRUM_MODE, maskMs: 30 }, // hi-hat
]);
// gain x (velocity / 100) ^ curve; choke: a new hi-hat hit cuts the one still sounding.
await engine.bind(1, "kick", "C:\\Kits\\kick.wav", { gain: 1, curve: 1 });
await engine.bind(2, "hihat", "C:\\Kits\\hihat.wav", { gain: 0.8, curve: 1.5, choke: 1 });
await engine.start(device, { buffer: 64 });
engine.on("edge", (edge) => {
  if (edge.onset) console.log(`pad ${edge.position}: velocity ${edge.level}`); // a meter, a MIDI note...
});
process.on("SIGINT", () => void engine.close());
