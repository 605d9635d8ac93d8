// Building blocks of the exact-shape checks. Every check answers false for anything it
// does not recognise and never throws: values arrive from the other end of a session
// and may be arbitrary JSON, or (inside the page) objects whose property reads throw.

export type Role = 'host' | 'controller';
export type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Wraps a check so that a hostile value (a throwing getter, a proxy) answers false. */
export function safe<A extends unknown[]>(check: (...args: A) => boolean): (...args: A) => boolean {
  return (...args: A) => {
    try {
      return check(...args) === true;
    } catch {
      return false;
    }
  };
}

export function has(object: JsonObject, key: string): boolean {
  return Object.hasOwn(object, key);
}

/** The own keys are exactly `keys`. */
export function keysExactly(object: JsonObject, keys: readonly string[]): boolean {
  const own = Object.keys(object);
  return own.length === keys.length && keys.every((k) => has(object, k));
}

/** No own key outside `keys`. */
export function keysAtMost(object: JsonObject, keys: readonly string[]): boolean {
  return Object.keys(object).every((k) => keys.includes(k));
}

const REQUEST_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
export function isRequestIdText(value: unknown): value is string {
  return typeof value === 'string' && REQUEST_ID.test(value);
}

export function isString(value: unknown): value is string {
  return typeof value === 'string';
}

export function isSafeInteger(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min && value <= max;
}

export function isInteger(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
}

export function isFiniteIn(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= min && value <= max;
}

/** Length in characters (code points), not UTF-16 units. */
export function charLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

const encoder = new TextEncoder();
export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// C0 and C1 controls and DEL.
export const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
export function isBase64(value: unknown, minLength: number, maxLength: number): value is string {
  return (
    typeof value === 'string' &&
    value.length >= minLength &&
    value.length <= maxLength &&
    value.length % 4 === 0 &&
    BASE64.test(value)
  );
}

export const LOWER_HEX_64 = /^[0-9a-f]{64}$/;
