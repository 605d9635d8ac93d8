export { manualClock, offsetClock, totp, base32Encode, base32Decode, HttpError } from './index.mjs';
export type { Clock, MovableClock } from './index.mjs';
