// A device key as the front end holds one (ECDSA P-256), for tests that play a client of the
// stand-in from Node: its SPKI public key, its fingerprint and device proofs over challenges.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';

export function testDevice(name = 'Test device') {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const der = publicKey.export({ type: 'spki', format: 'der' });
  const signText = (text, dsaEncoding = 'ieee-p1363') =>
    sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding }).toString('base64');
  return {
    name,
    publicKey: der.toString('base64'),
    deviceId: createHash('sha256').update(der).digest('hex'),
    sign: signText,
    // The proof over a challenge {id, text}; `dsaEncoding` "der" makes the form the server refuses.
    proof(challenge, { deviceName = name, dsaEncoding = 'ieee-p1363' } = {}) {
      return { challengeId: challenge.id, deviceName, publicKey: der.toString('base64'), signature: signText(challenge.text, dsaEncoding) };
    },
  };
}
