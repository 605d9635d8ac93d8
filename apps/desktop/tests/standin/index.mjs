// The stand-in control server's public entry for tests and harnesses.
export { startControlServer, SERVER_NAMES } from './server.mjs';
export { testDevice } from './device.mjs';
export { manualClock, offsetClock, totp, base32Encode, base32Decode, HttpError } from './util.mjs';
export {
  CHALLENGE_MS,
  TICKET_MS,
  REFRESH_RETRY_MS,
  COOLDOWN_MS,
  MAIL_MS,
  HANDOFF_MS,
  PRESENCE_MS,
  MAX_FILE_BYTES,
  RELAY_POLICY,
} from './model.mjs';
