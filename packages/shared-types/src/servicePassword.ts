// Rules for the service password of a managed identity, shared by the forms that take
// one and the main window that checks a relayed action before running it. Every check
// works on the NFC form and counts code points, so two spellings of one text agree.

export const SERVICE_PASSWORD_MIN = 15;
export const SERVICE_PASSWORD_MAX = 64;

// Well-known weak passwords long enough to pass the length rule, compared lower-cased.
const WEAK_PASSWORDS: ReadonlySet<string> = new Set([
  'passwordpassword',
  'password12345678',
  '123456789012345',
  'qwertyuiopasdfgh',
  'abcdefghijklmnop',
  'iloveyouiloveyou',
  'qwertyqwertyqwer',
  '1q2w3e4r5t6y7u8i',
]);

const SIMPLE_WORDS = /^(?:password|parola|sifre|qwerty|letmein|admin|velto|welcome)+[0-9]{0,6}$/;
const ASCENDING = '0123456789';
const DESCENDING = '9876543210';

function isDigitCycle(simple: string, cycle: string): boolean {
  if (!/^[0-9]+$/.test(simple)) return false;
  const start = cycle.indexOf(simple[0]!);
  for (let i = 0; i < simple.length; i += 1) {
    if (simple[i] !== cycle[(start + i) % 10]) return false;
  }
  return true;
}

export function validServicePassword(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  let text: string;
  try {
    text = value.normalize('NFC');
  } catch {
    return false;
  }
  const points = Array.from(text);
  if (points.length < SERVICE_PASSWORD_MIN || points.length > SERVICE_PASSWORD_MAX) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(text)) return false;
  const lower = text.toLowerCase();
  if (WEAK_PASSWORDS.has(lower)) return false;
  if (points.every((point) => point === points[0])) return false;
  const simple = lower.replace(/[^a-z0-9]/g, '');
  if (SIMPLE_WORDS.test(simple)) return false;
  if (simple.length >= SERVICE_PASSWORD_MIN && (isDigitCycle(simple, ASCENDING) || isDigitCycle(simple, DESCENDING))) {
    return false;
  }
  return true;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@';
export const SERVICE_PASSWORD_GENERATED_LENGTH = 20;

/** Fills the array with random bytes; the page's `crypto.getRandomValues` by default. */
export type RandomFill = (bytes: Uint8Array) => void;

const defaultFill: RandomFill = (bytes) => {
  globalThis.crypto.getRandomValues(bytes);
};

export function generateServicePassword(fill: RandomFill = defaultFill): string {
  const bytes = new Uint8Array(SERVICE_PASSWORD_GENERATED_LENGTH);
  fill(bytes);
  let out = '';
  for (const byte of bytes) out += ALPHABET[byte & 63];
  bytes.fill(0);
  return out;
}

export function sameServicePassword(a: string, b: string): boolean {
  return a.normalize('NFC') === b.normalize('NFC');
}
