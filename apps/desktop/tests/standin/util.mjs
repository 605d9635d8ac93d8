// Small helpers of the stand-in control server: random values, errors, clocks, device
// proofs and one-time passwords. Plain ESM so that `node` runs it as it stands.
import { createHmac, createHash, createPublicKey, randomBytes, randomUUID, verify } from 'node:crypto';

// An answer other than a success: the status and the JSON body {"error", "reason"?}.
export class HttpError extends Error {
  constructor(status, error, reason, extra) {
    super(error);
    this.status = status;
    this.error = error;
    this.reason = reason;
    this.extra = extra;
  }

  body() {
    const body = { error: this.error };
    if (this.reason !== undefined) body.reason = this.reason;
    return Object.assign(body, this.extra ?? {});
  }
}

export const fail = (status, error, reason, extra) => {
  throw new HttpError(status, error, reason, extra);
};

export const authFailed = () => fail(401, 'authentication_failed');
export const badRequest = (what) => fail(400, 'invalid_request', what);

export const uuid = () => randomUUID();

// 32 random bytes, base64url without padding: 43 characters.
export const token43 = () => randomBytes(32).toString('base64url');

export const TOKEN43 = /^[A-Za-z0-9_-]{43}$/;

const CODE_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

// Upper-case letters and digits; rejection sampling keeps every symbol equally likely.
export function randomCode(length = 8, alphabet = CODE_ALPHABET) {
  let out = '';
  const limit = 256 - (256 % alphabet.length);
  while (out.length < length) {
    for (const byte of randomBytes(length * 2)) {
      if (byte < limit && out.length < length) out += alphabet[byte % alphabet.length];
    }
  }
  return out;
}

export const randomDigits = (length) => randomCode(length, '0123456789');

export const sha256Hex = (data) => createHash('sha256').update(data).digest('hex');

// A clock a test moves by hand. `now()` is Unix milliseconds.
export function manualClock(start = Date.UTC(2030, 0, 1)) {
  let now = start;
  return {
    now: () => now,
    advance(ms) {
      now += ms;
      return now;
    },
    set(ms) {
      now = ms;
      return now;
    },
  };
}

// The wall clock, moved by an offset (the command-line server's clock).
export function offsetClock(offset = 0) {
  return {
    now: () => Date.now() + offset,
    advance(ms) {
      offset += ms;
      return Date.now() + offset;
    },
    set(ms) {
      offset = ms - Date.now();
      return ms;
    },
  };
}

// Accepts a clock object with now(), a function answering milliseconds, or nothing.
export function toClock(clock) {
  if (!clock) return offsetClock(0);
  if (typeof clock === 'function') return { now: clock };
  if (typeof clock.now === 'function') return clock;
  throw new TypeError('clock must be a function or an object with now()');
}

const isString = (value, max = 4096) => typeof value === 'string' && value.length <= max;

// Checks a device proof {challengeId, deviceName, publicKey, signature} against the text of
// its challenge: an ECDSA P-256 key in SPKI DER form (standard base64) and a signature with
// SHA-256 over the UTF-8 bytes of the text, r followed by s (64 bytes). Answers the device
// id (hex SHA-256 of the SPKI DER) or null when anything does not hold.
export function checkSignature(publicKeyB64, signatureB64, text) {
  if (!isString(publicKeyB64) || !isString(signatureB64)) return null;
  const der = Buffer.from(publicKeyB64, 'base64');
  const signature = Buffer.from(signatureB64, 'base64');
  if (der.length === 0 || signature.length !== 64) return null;
  if (der.toString('base64') !== publicKeyB64 || signature.toString('base64') !== signatureB64) return null;
  let key;
  try {
    key = createPublicKey({ key: der, format: 'der', type: 'spki' });
  } catch {
    return null;
  }
  if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails?.namedCurve !== 'prime256v1') return null;
  let ok = false;
  try {
    ok = verify('sha256', Buffer.from(text, 'utf8'), { key, dsaEncoding: 'ieee-p1363' }, signature);
  } catch {
    ok = false;
  }
  return ok ? sha256Hex(der) : null;
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

export function base32Encode(bytes) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

export function base32Decode(text) {
  const clean = text.replace(/=+$/, '').toUpperCase();
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of clean) {
    const index = BASE32.indexOf(ch);
    if (index < 0) throw new TypeError('not base32');
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// Time-based one-time password: HMAC-SHA-1, 30-second steps, `digits` digits. The secret is
// base32 text or raw bytes.
export function totp(secret, timeMs, digits = 6) {
  const key = typeof secret === 'string' ? base32Decode(secret) : Buffer.from(secret);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(timeMs / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  const number = (mac.readUInt32BE(offset) & 0x7fffffff) % 10 ** digits;
  return String(number).padStart(digits, '0');
}
