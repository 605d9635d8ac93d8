// A small mutation fuzzer for the front end's parsers of outside input, run by Vitest
// in Node. A target is a module `<stem>.fuzz.ts` in this folder exporting `seeds` (real
// inputs), `run(bytes)` and optionally `name` (the figure's name, else the stem with "_"
// for "-") and `declared(error)`, true for the errors that are its ordinary refusals of
// bad input. Any other throw is a
// finding: the input is kept in build/fuzz-artifacts/ and the run fails. Mutations are
// seeded (VELTO_FUZZ_SEED, else random and printed): bit flips, byte edits, splices of
// two corpus entries, and JSON values swapped for boundary numbers and long strings.
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

export interface FuzzTarget {
  seeds: readonly (string | Uint8Array)[];
  run(bytes: Uint8Array): void | Promise<void>;
  /** True for an error the target throws on purpose for bad input. */
  declared?: (error: unknown) => boolean;
}

export interface FuzzFinding {
  error: unknown;
  input: Uint8Array;
  artifact: string;
}

export interface FuzzResult {
  name: string;
  execs: number;
  seed: number;
  finding: FuzzFinding | null;
}

export const ARTIFACTS = resolve(import.meta.dirname, '../../../../build/fuzz-artifacts');

export function fuzzSeconds(): number {
  const value = Number(process.env.VELTO_FUZZ_SECONDS ?? '5');
  return Number.isFinite(value) && value > 0 ? value : 5;
}

// xorshift32: small, fast and reproducible from one number.
function rng(seed: number): () => number {
  let x = seed >>> 0 || 0x9e3779b9;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
}

const BOUNDARY_VALUES: unknown[] = [
  0,
  -1,
  1,
  255,
  256,
  65535,
  65536,
  2147483647,
  -2147483648,
  4294967295,
  4294967296,
  9007199254740991,
  -9007199254740991,
  18446744073709551615,
  1e308,
  -1e308,
  0.5,
  -0.0,
  '',
  'A'.repeat(4097),
  'A'.repeat(131073),
  '\u0000',
  '\ud800',
  null,
  true,
  false,
  [],
  {},
];

// Inputs stay below this size, so splices of long strings do not grow without end.
const MAX_INPUT = 262144;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function toBytes(input: string | Uint8Array): Uint8Array {
  return typeof input === 'string' ? encoder.encode(input) : input;
}

// Swaps one value inside a JSON document (an object member, an array element or the
// root) for a boundary value; null when the input is not JSON.
function swapJsonValue(bytes: Uint8Array, next: () => number): Uint8Array | null {
  let doc: unknown;
  try {
    doc = JSON.parse(decoder.decode(bytes));
  } catch {
    return null;
  }
  const slots: { parent: Record<string, unknown> | unknown[]; key: string | number }[] = [];
  const walk = (v: unknown) => {
    if (Array.isArray(v)) v.forEach((item, i) => (slots.push({ parent: v, key: i }), walk(item)));
    else if (typeof v === 'object' && v !== null) for (const [k, item] of Object.entries(v)) slots.push({ parent: v as Record<string, unknown>, key: k }), walk(item);
  };
  walk(doc);
  const value = structuredClone(BOUNDARY_VALUES[next() % BOUNDARY_VALUES.length]);
  if (slots.length === 0) return encoder.encode(JSON.stringify(value));
  const slot = slots[next() % slots.length]!;
  (slot.parent as Record<string | number, unknown>)[slot.key] = value;
  return encoder.encode(JSON.stringify(doc));
}

export function mutate(corpus: readonly Uint8Array[], next: () => number): Uint8Array {
  const base = corpus[next() % corpus.length] ?? new Uint8Array();
  const kind = next() % 7;
  if (kind === 6 || kind === 5) {
    const swapped = swapJsonValue(base, next);
    if (swapped) return swapped;
  }
  let out = Array.from(base.subarray(0, MAX_INPUT));
  const rounds = 1 + (next() % 4);
  for (let r = 0; r < rounds; r += 1) {
    const at = out.length === 0 ? 0 : next() % out.length;
    switch (kind % 5) {
      case 0:
        if (out.length > 0) out[at] = out[at]! ^ (1 << (next() % 8));
        break;
      case 1:
        out.splice(at, 0, next() & 0xff);
        break;
      case 2:
        out.splice(at, 1 + (next() % 4));
        break;
      case 3:
        if (out.length > 0) out[at] = [0, 0xff, 0x7f, 0x80, 0x22, 0x5c, 0x7b, 0x7d][next() % 8]!;
        break;
      default: {
        // A splice: the head of this entry and the tail of another.
        const other = corpus[next() % corpus.length] ?? new Uint8Array();
        const cut = other.length === 0 ? 0 : next() % other.length;
        out = out.slice(0, at).concat(Array.from(other.subarray(cut, cut + MAX_INPUT)));
      }
    }
  }
  return Uint8Array.from(out.slice(0, MAX_INPUT));
}

function keep(name: string, input: Uint8Array, error: unknown, dir: string): string {
  mkdirSync(dir, { recursive: true });
  const digest = createHash('sha256').update(input).digest('hex').slice(0, 16);
  const file = join(dir, `${name}-${digest}`);
  writeFileSync(file, input);
  writeFileSync(`${file}.txt`, `${error instanceof Error ? (error.stack ?? error.message) : String(error)}\n`);
  return file;
}

/** Runs `target` for `seconds` (or until a finding); its seeds first, then mutants. */
export async function fuzz(
  name: string,
  target: FuzzTarget,
  options: { seconds?: number; seed?: number; artifacts?: string } = {},
): Promise<FuzzResult> {
  const seconds = options.seconds ?? fuzzSeconds();
  const seed = options.seed ?? (Number(process.env.VELTO_FUZZ_SEED) || (Math.random() * 2 ** 32) >>> 0);
  const next = rng(seed);
  const corpus = target.seeds.map(toBytes);
  if (corpus.length === 0) corpus.push(new Uint8Array());
  const end = Date.now() + seconds * 1000;
  let execs = 0;
  const tryOne = async (input: Uint8Array): Promise<FuzzFinding | null> => {
    execs += 1;
    try {
      await target.run(input);
    } catch (error) {
      if (target.declared?.(error)) return null;
      return { error, input, artifact: keep(name, input, error, options.artifacts ?? ARTIFACTS) };
    }
    return null;
  };
  for (const input of corpus) {
    const finding = await tryOne(input);
    if (finding) return { name, execs, seed, finding };
  }
  while (Date.now() < end) {
    // Checked in batches: reading the clock costs more than a small target.
    for (let i = 0; i < 64; i += 1) {
      const input = mutate(corpus, next);
      const finding = await tryOne(input);
      if (finding) return { name, execs, seed, finding };
      // A few mutants join the corpus, so later mutations go further from the seeds.
      if (corpus.length < 256 && next() % 64 === 0) corpus.push(input);
    }
  }
  return { name, execs, seed, finding: null };
}
