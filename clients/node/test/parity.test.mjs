// The trigger table shared with the Python client (clients/tests): each entry
// gives its line, or is refused naming the setting, before anything is sent;
// and random settings give the same bytes in both clients.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { Engine, TRIGGER_FIELDS, triggerList } from "../dist/index.js";

const root = fileURLToPath(new URL("../../..", import.meta.url));
const shared = JSON.parse(readFileSync(`${root}/clients/tests/trigger_entries.json`, "utf8"));
const value = (v) => (v !== null && typeof v === "object" ? Number(v.$) : v);
const settings = (t) => Object.fromEntries(Object.entries(t).map(([k, v]) => [k, value(v)]));

test("each entry of the shared table gives its line, or is refused naming the setting", () => {
  for (const c of shared.cases) {
    const triggers = c.triggers.map(settings);
    const what = JSON.stringify(c.triggers);
    if ("line" in c) assert.equal(triggerList(triggers), c.line, what);
    else assert.throws(() => triggerList(triggers), (e) => e instanceof RangeError && e.message.includes(c.error), what);
  }
});

test("a refused trigger table sends nothing", async () => {
  // A command that would reach a process at all fails; this one must fail before.
  const engine = await Engine.spawn([process.execPath, "-e", 'console.log("READY\\t0\\t2\\tfake"); process.stdin.resume()']);
  const lines = [];
  engine.on("wire", (dir, line) => dir === "->" && lines.push(line));
  await assert.rejects(engine.setTriggers([{ input: 1, mode: 1, scanMs: 5 }]), RangeError);
  await assert.rejects(engine.setTriggers([{ input: 1, colour: "red" }]), RangeError);
  assert.deepEqual(lines, []);
  await engine.close();
});

// Random settings, in range and out of it, for every field.
function randomTrigger(rand) {
  const t = { input: 1 + Math.floor(rand() * 8) };
  if (rand() < 0.6) t.mode = 1;
  for (const f of TRIGGER_FIELDS) {
    if (f.key === "input" || f.key === "mode" || rand() < 0.5) continue;
    if (f.kind === "flag") t[f.key] = rand() < 0.5;
    else if (f.key === "number") t[f.key] = Math.floor(rand() * 200) - 100;
    else {
      const lo = f.min;
      const hi = Math.min(f.max, lo + 5000);
      let v = lo + rand() * (hi - lo) * 1.02 - (hi - lo) * 0.01; // a few out of range
      const shape = rand();
      if (shape < 0.3) v = Math.round(v * 100) / 100;
      else if (shape < 0.4) v = lo + rand() * 1e-5;
      if (f.kind === "whole") v = Math.round(v);
      t[f.key] = v;
    }
  }
  if (t.lowHz !== undefined && t.highHz !== undefined && rand() < 0.8) t.highHz = Math.max(t.highHz, t.lowHz + 1);
  return t;
}

test("random settings give the same bytes in the Python client", () => {
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const tables = Array.from({ length: 400 }, () => [randomTrigger(rand)]);
  const ours = tables.map((table) => {
    try {
      return { line: triggerList(table) };
    } catch (e) {
      return { error: e.message };
    }
  });
  const script = `
import json, re, sys
from varnholt_engine import Trigger, protocol
out = []
for table in json.load(sys.stdin):
    try:
        ts = [Trigger(**{re.sub(r"(?<!^)(?=[A-Z])", "_", k).lower(): v for k, v in t.items()}) for t in table]
        out.append({"line": protocol.trigger_list(ts)})
    except (ValueError, TypeError) as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout)
`;
  const py = spawnSync("python3", ["-c", script], {
    input: JSON.stringify(tables),
    env: { ...process.env, PYTHONPATH: `${root}/clients/python/src` },
    encoding: "utf8",
  });
  assert.equal(py.status, 0, py.stderr);
  const theirs = JSON.parse(py.stdout);
  let refused = 0;
  tables.forEach((table, i) => {
    const what = JSON.stringify(table);
    assert.equal("error" in theirs[i], "error" in ours[i], `${what}: Node ${JSON.stringify(ours[i])}, Python ${JSON.stringify(theirs[i])}`);
    if ("line" in ours[i]) assert.equal(ours[i].line, theirs[i].line, what);
    else refused++;
  });
  // Both kinds were tried.
  assert.ok(refused > 20 && refused < 380, `${refused} of 400 refused`);
});
