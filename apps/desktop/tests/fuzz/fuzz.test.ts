// Runs every target (*.fuzz.ts in this folder and below) for VELTO_FUZZ_SECONDS
// (default 5) and prints "fuzz <name> passed|failed" and
// "figure fuzz_<name>_execs <n> execs" lines.
import { readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fuzz, type FuzzTarget } from './runner';

const files = (readdirSync(import.meta.dirname, { recursive: true }) as string[])
  .filter((f) => f.endsWith('.fuzz.ts'))
  .sort();

describe('fuzz targets', () => {
  it.each(files)('%s', async (file) => {
    // A target exports seeds and run (and optionally name and declared) either at the
    // top of its module or gathered in one `target` object.
    const exports = (await import(join(import.meta.dirname, file))) as FuzzTarget & { name?: string; target?: FuzzTarget & { name?: string } };
    const module = exports.target ?? exports;
    const name = module.name ?? exports.name ?? basename(file, '.fuzz.ts').replace(/-/g, '_');
    const result = await fuzz(name, module);
    if (result.finding) {
      console.log(`fuzz ${name} failed (seed ${result.seed}, input kept in ${result.finding.artifact})`);
      throw result.finding.error;
    }
    console.log(`fuzz ${name} passed (${result.execs} execs)`);
    console.log(`figure fuzz_${name}_execs ${result.execs} execs`);
    expect(result.execs).toBeGreaterThan(module.seeds.length);
  });
});
