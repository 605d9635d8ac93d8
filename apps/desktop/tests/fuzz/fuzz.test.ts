// Runs every target in targets/ for VELTO_FUZZ_SECONDS (default 5) and prints
// "fuzz <target> passed|failed" and "figure fuzz_<target>_execs <n> execs" lines.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fuzz, type FuzzTarget } from './runner';

const dir = join(import.meta.dirname, 'targets');
const names = readdirSync(dir)
  .filter((f) => f.endsWith('.fuzz.ts'))
  .map((f) => f.slice(0, -'.fuzz.ts'.length))
  .sort();

describe('fuzz targets', () => {
  it.each(names)('%s', async (name) => {
    const { target } = (await import(join(dir, `${name}.fuzz.ts`))) as { target: FuzzTarget };
    const result = await fuzz(name, target);
    if (result.finding) {
      console.log(`fuzz ${name} failed (seed ${result.seed}, input kept in ${result.finding.artifact})`);
      throw result.finding.error;
    }
    console.log(`fuzz ${name} passed (${result.execs} execs)`);
    console.log(`figure fuzz_${name}_execs ${result.execs} execs`);
    expect(result.execs).toBeGreaterThan(target.seeds.length);
  });
});
