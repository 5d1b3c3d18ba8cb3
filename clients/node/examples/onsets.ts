import { Engine } from "varnholt-engine";

const engine = await Engine.native("build/release/engine"); // or Engine.wine(exe, prefix), Engine.windows(exe)
const device = (await engine.listDevices()).find((d) => d.usable)!;
await engine.setTriggers([{ input: 1, lowHz: 60, highHz: 4000, threshold: 35 }]);
await engine.preload("/path/to/kick.wav");
await engine.start(device, { buffer: 64 });
engine.on("edge", (edge) => {
  if (edge.code === 1) engine.play("kick", "/path/to/kick.wav", edge.level / 100).catch(console.error);
});
process.on("SIGINT", () => void engine.close());
