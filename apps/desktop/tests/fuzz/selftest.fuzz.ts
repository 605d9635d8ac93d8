// The runner's own target: any bytes, read as UTF-8 and parsed as JSON, print back to
// a document that parses to the same value, once the numbers JSON cannot print are
// taken as it prints them (an overflow to infinity as null, minus zero as zero). Not
// JSON is the declared refusal.
import { isDeepStrictEqual } from 'node:util';

const decoder = new TextDecoder();

function printable(value: unknown): unknown {
  if (typeof value === 'number') return Number.isFinite(value) ? (Object.is(value, -0) ? 0 : value) : null;
  if (Array.isArray(value)) return value.map(printable);
  if (typeof value === 'object' && value !== null) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, printable(v)]));
  return value;
}

export const name = 'selftest';

export const seeds = ['{"action":"poll"}', '{"a":[1,2.5,"x",null,true],"b":{"c":"\\u00e9"}}', '[]', '"text"', '-0', '1e308'];

export function run(bytes: Uint8Array): void {
  const value: unknown = JSON.parse(decoder.decode(bytes));
  const again: unknown = JSON.parse(JSON.stringify(value));
  if (!isDeepStrictEqual(again, printable(value))) throw new Error(`JSON round trip changed ${JSON.stringify(value)}`);
}

export const declared = (error: unknown): boolean => error instanceof SyntaxError;
