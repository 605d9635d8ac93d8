// Admitting a large frame must cost little next to parsing it: the frame lane carries
// 1.8 MB pictures many times a second. Both sides of the ratio run in one process,
// alternating per frame, over the same distinct envelope texts.
import { expect, it } from 'vitest';
import { PeerAdmission } from '../../src/v2/session/peerAdmission';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const GEN = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PICTURE_CHARS = 1800000;
const DISTINCT = 8;
const ROUNDS = 25;

function pictureText(seed: number): string {
  let x = seed * 2654435761 + 1;
  const out: string[] = [];
  for (let i = 0; i < PICTURE_CHARS - 2; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out.push(ALPHABET[(x >>> 16) & 63] as string);
  }
  return out.join('') + '==';
}

function envelopeText(i: number): string {
  return JSON.stringify({
    sessionId: SESSION,
    sequence: i + 1,
    payload: {
      type: 'frame',
      width: 1920,
      height: 1080,
      jpegBase64: pictureText(i),
      format: 'jpeg',
      displayId: 'HDMI-1',
      streamGeneration: GEN,
      screenWidth: 1920,
      screenHeight: 1080,
      x: 0,
      y: 0,
      patchWidth: 1920,
      patchHeight: 1080,
      keyframe: true,
    },
  });
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] as number;
};

it('parse and admit 1.8 MB frame envelopes against bare JSON.parse', () => {
  const texts = Array.from({ length: DISTINCT }, (_, i) => envelopeText(i));
  const bytes = texts.reduce((sum, t) => sum + Buffer.byteLength(t), 0) / texts.length;
  const ours: number[] = [];
  const bare: number[] = [];
  let sink = 0;
  for (let round = 0; round < ROUNDS; round++) {
    // A fresh admission per round, since every round replays the same sequences.
    const admission = new PeerAdmission({ sessionId: SESSION, role: 'controller' });
    for (const text of texts) {
      let t = performance.now();
      const parsed = JSON.parse(text);
      bare.push(performance.now() - t);
      sink += parsed.sequence;

      t = performance.now();
      const verdict = admission.admitPeer(JSON.parse(text), 'frame');
      ours.push(performance.now() - t);
      if (verdict.verdict !== 'deliver') throw new Error(`frame not admitted: ${JSON.stringify(verdict)}`);
    }
  }
  expect(sink).toBeGreaterThan(0);
  // The first round warms the code up.
  const oursMs = median(ours.slice(DISTINCT));
  const bareMs = median(bare.slice(DISTINCT));
  console.log(`ratio peer_admission_frame_vs_json_parse ${(oursMs / bareMs).toFixed(3)}`);
  console.log(`figure peer_admission_frame_mb_s ${(bytes / 1e6 / (oursMs / 1000)).toFixed(1)} MB/s`);
});
