// Fuzz target: the check of incoming file offers and the batch approval, driven by a
// script of offers.
//
// An input is lines of "<operation><limit><JSON>": the operation character picks what
// to do with the JSON value (check it, or approve, auto-accept, complete or clear on
// one approval); the second character picks the size limit of the check. Nothing may
// throw; every accepted offer holds only safe names, fits its limit, and checks again
// to itself; the approval only ever lets through offers that pass the check, and the
// same script gives the same verdicts twice.
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import {
  FileBatchApproval,
  fileSelectionFits,
  safeLeaf,
  validateIncomingFileOffer,
  type IncomingFileOffer,
} from '../../src/v2/files/fileBatch';

export const name = 'file_offer';

const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const LIMITS = [MAX_TRANSFER_FILE_BYTES, 1, 10, 4096, MAX_TRANSFER_FILE_BYTES - 1, MAX_TRANSFER_FILE_BYTES + 1, 0, 1.5];

type Step = { op: number; maximum: number; value: unknown };

function parse(bytes: Uint8Array): Step[] {
  const steps: Step[] = [];
  for (const line of DECODER.decode(bytes).split('\n').slice(0, 128)) {
    if (line.length < 2) continue;
    let value: unknown = line.slice(2);
    try {
      value = JSON.parse(line.slice(2));
    } catch {
      // Not JSON: the text itself is the offer, which every check must refuse calmly.
    }
    steps.push({ op: line.charCodeAt(0) % 5, maximum: LIMITS[line.charCodeAt(1) % LIMITS.length] as number, value });
  }
  return steps;
}

function fail(message: string, value: unknown): never {
  throw new Error(`${message}: ${JSON.stringify(value)?.slice(0, 400)}`);
}

function checkAccepted(offer: IncomingFileOffer, maximum: number, payload: unknown): void {
  const names = [offer.name, ...(offer.batchNames ?? []), ...(offer.batchFiles ?? []).map((f) => f.name)];
  for (const n of names) if (!safeLeaf(n)) fail(`accepted an unsafe name ${JSON.stringify(n)}`, payload);
  for (const f of offer.batchFiles ?? []) {
    if (f.folder !== '' && !safeLeaf(f.folder)) fail('accepted an unsafe folder', payload);
    if (Object.keys(f).length !== 4) fail('a manifest entry kept a foreign key', payload);
  }
  if (!(offer.size >= 1 && offer.size <= maximum)) fail('accepted a size over the limit', payload);
  if (offer.batchFiles !== undefined && !fileSelectionFits(offer.batchFiles, maximum)) fail('accepted a batch over the limit', payload);
  if ((offer.batchTotal ?? 1) > 1 && offer.batchFiles === undefined) fail('accepted a batch without its manifest', payload);
  const again = validateIncomingFileOffer(offer, maximum);
  if (JSON.stringify(again) !== JSON.stringify(offer)) fail('an accepted offer does not check to itself', payload);
}

function play(steps: Step[]): string[] {
  const approval = new FileBatchApproval();
  const out: string[] = [];
  for (const step of steps) {
    const checked = validateIncomingFileOffer(step.value, step.maximum);
    if (checked !== null) checkAccepted(checked, step.maximum, step.value);
    // The approval always checks with the session limit.
    const full = validateIncomingFileOffer(step.value);
    const valid = full !== null;
    let verdict: boolean;
    switch (step.op) {
      case 0:
        verdict = checked !== null;
        break;
      case 1:
        verdict = approval.approve(step.value);
        if (verdict && full?.batchFiles === undefined) fail('approved an offer without a checked batch', step.value);
        break;
      case 2:
        verdict = approval.canAutoAccept(step.value);
        if (verdict && !valid) fail('auto-accepted an invalid offer', step.value);
        break;
      case 3:
        verdict = approval.completed(step.value);
        if (verdict && !valid) fail('counted an invalid offer', step.value);
        break;
      default:
        approval.clear();
        verdict = false;
    }
    out.push(`${step.op}${verdict ? 1 : 0}`);
  }
  return out;
}

export function run(bytes: Uint8Array): void {
  const steps = parse(bytes);
  const first = play(steps).join(' ');
  const second = play(steps).join(' ');
  if (first !== second) throw new Error(`verdicts did not repeat: ${first} then ${second}`);
}

// ---------------------------------------------------------------------------------
// Seeds: real offers of single files and batches, and an approval run over a batch.

const B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const tid = (i: number) => `${i}${i}${i}${i}${i}${i}${i}${i}-1111-4111-8111-111111111111`;
const files = [
  { name: 'Rapor 2024.pdf', folder: '', size: 48213, modifiedAt: 1717171717000 },
  { name: 'photo.JPG', folder: 'Tatil', size: 2200311, modifiedAt: null },
  { name: 'notes.txt', folder: 'Tatil', size: 12, modifiedAt: 0 },
];
const offerOf = (i: number) => ({
  type: 'file_offer',
  transferId: tid(i + 1),
  name: (files[i] as { name: string }).name,
  size: (files[i] as { size: number }).size,
  batchId: B,
  batchIndex: i,
  batchTotal: files.length,
  batchNames: files.map((f) => f.name),
  batchFiles: files,
});
// Operation characters: code % 5 → 0 check, 1 approve, 2 auto-accept, 3 completed, 4 clear.
const line = (op: string, value: unknown) => `${op}@${JSON.stringify(value)}`; // "@": the session limit
const seedTexts = [
  [
    line('(', { transferId: tid(7), name: 'a.txt', size: 1 }),
    line('(', { transferId: tid(7).toUpperCase(), name: 'con x.txt', size: 262144000 }),
    line('(', { transferId: tid(7), name: 'a.txt', size: 1, dragRequestId: tid(8) }),
  ].join('\n'),
  [
    line(')', offerOf(0)),
    line('*', offerOf(1)),
    line('+', offerOf(0)),
    line('*', offerOf(1)),
    line('+', offerOf(1)),
    line('*', offerOf(2)),
    line('+', offerOf(2)),
    line(',', null),
  ].join('\n'),
];

export const seeds: Uint8Array[] = seedTexts.map((text) => ENCODER.encode(text));
