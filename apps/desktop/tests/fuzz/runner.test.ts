// The runner itself: a target that throws on some inputs fails and keeps that input,
// a declared refusal does not, and the same seed gives the same mutations.
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { fuzz, mutate } from './runner';

describe('fuzz runner', () => {
  it('keeps the input of an undeclared throw in build/fuzz-artifacts', async () => {
    const result = await fuzz(
      'deliberate_failure',
      {
        seeds: ['{"n":1}'],
        run(bytes) {
          if (bytes.length > 7) throw new RangeError('too long');
        },
      },
      { seconds: 30, seed: 1 },
    );
    expect(result.finding).not.toBeNull();
    const { artifact, input, error } = result.finding!;
    try {
      expect(artifact).toContain('/build/fuzz-artifacts/deliberate_failure-');
      expect(new Uint8Array(readFileSync(artifact))).toEqual(input);
      expect(input.length).toBeGreaterThan(7);
      expect(readFileSync(`${artifact}.txt`, 'utf8')).toContain('too long');
      expect(error).toBeInstanceOf(RangeError);
    } finally {
      rmSync(artifact, { force: true });
      rmSync(`${artifact}.txt`, { force: true });
    }
    expect(existsSync(artifact)).toBe(false);
  });

  it('passes a target whose throws are all declared', async () => {
    const result = await fuzz(
      'declared',
      {
        seeds: ['{}'],
        run(bytes) {
          JSON.parse(new TextDecoder().decode(bytes));
        },
        declared: (e) => e instanceof SyntaxError,
      },
      { seconds: 0.2, seed: 7 },
    );
    expect(result.finding).toBeNull();
    expect(result.execs).toBeGreaterThan(1);
  });

  it('mutates reproducibly and swaps JSON values for boundary ones', () => {
    const corpus = [new TextEncoder().encode('{"leaseMs":5,"name":"a"}')];
    const run = (seed: number) => {
      let x = seed;
      const next = () => (x = (x * 1103515245 + 12345) >>> 0);
      return Array.from({ length: 200 }, () => new TextDecoder().decode(mutate(corpus, next)));
    };
    expect(run(3)).toEqual(run(3));
    const outputs = run(3);
    expect(outputs.some((o) => o.includes('4294967296') || o.includes('9007199254740991') || o.includes('A'.repeat(4097)))).toBe(true);
    expect(outputs.some((o) => o !== '{"leaseMs":5,"name":"a"}')).toBe(true);
  });
});
