// Where this package lies: the folder of its package.json, which holds
// engine/ in a released package. A CommonJS file in both builds, since
// CommonJS knows its own folder (__dirname) and the CommonJS build can hold
// no import.meta; the two builds sit at different depths below the root.

import { existsSync, readFileSync } from "node:fs";
import * as path from "node:path";

function findRoot(): string {
  for (let dir = __dirname; ; ) {
    const manifest = path.join(dir, "package.json");
    if (existsSync(manifest)) {
      try {
        if (JSON.parse(readFileSync(manifest, "utf8")).name === "varnholt-engine") return dir;
      } catch {
        // dist/cjs/package.json and the like: only the type; go on up
      }
    }
    const up = path.dirname(dir);
    if (up === dir) return path.dirname(__dirname);
    dir = up;
  }
}

/** The package's folder. */
export const packageRoot: string = findRoot();

/** A file of the package (engine/engine.exe...), or null when it carries none. */
export function packageFile(...parts: string[]): string | null {
  const file = path.join(packageRoot, ...parts);
  return existsSync(file) ? file : null;
}
