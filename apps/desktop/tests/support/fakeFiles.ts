// The native file side of the fake native table for the session file transfer: the
// file lease, the one process-wide claim, the sender's checksum transfer (SHA-256
// computed here in Node), file-manager requests staged from memory, the receiving side
// over an in-memory disk (folder choice, receive plan and its decisions, the part file,
// verification and commit, decisions after verification), and the clean-up commands.
// Answers and error texts follow the native commands; a test reads what was hashed,
// written and saved, and which clean-ups ran, from the fields.
import { createHash, randomUUID, type Hash } from 'node:crypto';
import { NativeError, type NativeHandler, type NativeTable } from './nativeTable';

const MAX_FILE_BYTES = 262144000;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const CHUNK_SIZES = new Set([49152, 65536, 131072]);
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function fail(code: string): never {
  throw new NativeError(code);
}

function uuid(value: string, key: string, command: string): string {
  if (!UUID.test(value)) fail(`invalid args \`${key}\` for command \`${command}\`: not a UUID`);
  return value.toLowerCase();
}

function decode(data: string, tooLarge: string, invalid: string): Buffer {
  if (data.length >= 174771) fail(tooLarge);
  if (!BASE64.test(data)) fail(invalid);
  const bytes = Buffer.from(data, 'base64');
  if (bytes.length < 1 || bytes.length > 131072) fail(invalid);
  return bytes;
}

export interface StagedFileSource {
  name: string;
  folder?: string;
  bytes: Uint8Array;
  modifiedAt?: number | null;
}

interface Lease {
  role: string;
  deadline: number;
  maxFileBytes: number;
}

interface Checksum {
  transferId: string;
  size: number;
  hashed: number;
  hash: Hash;
}

interface Staged {
  sessionId: string;
  transferId: string;
  bytes: Uint8Array;
  read: number;
  hash: Hash;
}

interface PlanEntry {
  name: string;
  targetName: string;
  size: number;
  approved: boolean;
  overwrite: boolean;
}

interface ReceivePlan {
  sessionId: string;
  batchId: string;
  folder: string;
  entries: PlanEntry[];
}

interface ActiveReceive {
  sessionId: string;
  transferId: string;
  folder: string;
  targetName: string;
  overwrite: boolean;
  size: number;
  received: number;
  chunks: Buffer[];
  hash: Hash;
  verified: boolean;
}

/** A leaf name the native side accepts: no separator, no NUL, not "." or "..", 1..255 bytes. */
function validName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\u0000]/.test(name) && Buffer.byteLength(name) <= 255;
}

const lower = (name: string) => name.toLowerCase();

interface OutgoingBatch {
  sessionId: string;
  batchId: string;
  files: StagedFileSource[];
  next: number;
}

export class FakeFiles {
  readonly leases = new Map<string, Lease>();
  claim: { sessionId: string; reservationId: string } | null = null;
  checksum: Checksum | null = null;
  staged: Staged | null = null;
  batch: OutgoingBatch | null = null;
  /** File-manager send requests by id. */
  readonly requests = new Map<string, StagedFileSource[]>();
  /** Every SHA-256 answered by finish_file_send_hash, by transfer id. */
  readonly finished = new Map<string, string>();
  /** Byte ranges hashed, in call order: [transferId, offset, length]. */
  readonly hashed: [string, number, number][] = [];
  /** Session events written, in order. */
  readonly events: Record<string, unknown>[] = [];
  /** Claims granted and released, in order: "claim <reservationId>" / "release <reservationId>". */
  readonly claims: string[] = [];
  /** The receiving computer's disk: file path to bytes. */
  readonly disk = new Map<string, Uint8Array>();
  /** Paths taken by something that is not a regular file (cannot be overwritten). */
  readonly occupied = new Set<string>();
  /** The folder the picker answers. */
  pickerFolder = '/home/user/Downloads';
  folderChoice: { sessionId: string; folder: string } | null = null;
  plan: ReceivePlan | null = null;
  receive: ActiveReceive | null = null;
  /** Blocks written by append_file_receive, in call order: [transferId, offset, length]. */
  readonly appended: [string, number, number][] = [];
  /** The clipboard sequence a saved outcome carries. */
  clipboardSequence: number | null = null;

  constructor(private readonly now: () => number = Date.now) {}

  private lease(sessionId: string): Lease {
    const lease = this.leases.get(sessionId);
    if (!lease || lease.deadline <= this.now()) fail('file_session_unavailable');
    return lease;
  }

  private releaseSession(sessionId: string): void {
    if (this.claim?.sessionId === sessionId) this.claim = null;
    this.checksum = null;
    if (this.staged?.sessionId === sessionId) this.staged = null;
    if (this.batch?.sessionId === sessionId) this.batch = null;
  }

  private stageFile(sessionId: string, batch: OutgoingBatch): Record<string, unknown> {
    const file = batch.files[batch.next] as StagedFileSource;
    const transferId = randomUUID();
    this.staged = { sessionId, transferId, bytes: file.bytes, read: 0, hash: createHash('sha256') };
    const offer = {
      transferId,
      name: file.name,
      size: file.bytes.length,
      batchId: batch.batchId,
      batchIndex: batch.next,
      batchTotal: batch.files.length,
      batchNames: batch.files.map((f) => f.name),
      batchFiles: batch.files.map((f) => ({ name: f.name, folder: f.folder ?? '', size: f.bytes.length, modifiedAt: f.modifiedAt ?? null })),
    };
    batch.next += 1;
    return offer;
  }

  /** Puts the file commands into the table. */
  define(table: NativeTable): this {
    // Every entry first takes the command's scripted step (a delay, a hold or an error).
    const define = (name: string, handler: NativeHandler) =>
      table.define(name, async (call) => {
        await table.scripted(name, {});
        return handler(call);
      });
    define('set_file_transfer_session', ({ args }) => {
      const sessionId = uuid(args.text('sessionId'), 'sessionId', 'set_file_transfer_session');
      const role = args.text('role');
      const active = args.boolean('active');
      const fileAllowed = args.boolean('fileAllowed');
      const leaseMs = args.unsigned('leaseMs');
      const maxFileBytes = args.unsigned('maxFileBytes');
      if (leaseMs > 35000) fail('file_session_unavailable');
      if (maxFileBytes !== MAX_FILE_BYTES) fail('file_size_limit');
      if (active && fileAllowed && leaseMs > 0) {
        this.leases.set(sessionId, { role, deadline: this.now() + leaseMs, maxFileBytes });
      } else {
        this.leases.delete(sessionId);
        this.releaseSession(sessionId);
      }
      return null;
    });
    define('claim_file_transfer', ({ args }) => {
      const sessionId = args.text('sessionId');
      const reservationId = uuid(args.text('reservationId'), 'reservationId', 'claim_file_transfer');
      this.lease(sessionId);
      if (this.claim && (this.claim.sessionId !== sessionId || this.claim.reservationId !== reservationId)) fail('file_transfer_busy');
      this.claim = { sessionId, reservationId };
      this.claims.push(`claim ${reservationId}`);
      return null;
    });
    define('release_file_transfer', ({ args }) => {
      const sessionId = args.text('sessionId');
      const reservationId = args.text('reservationId').toLowerCase();
      this.lease(sessionId);
      this.claims.push(`release ${reservationId}`);
      if (this.claim?.sessionId === sessionId && this.claim.reservationId === reservationId) this.releaseSession(sessionId);
      return null;
    });
    define('begin_file_send_hash', ({ args }) => {
      const sessionId = args.text('sessionId');
      const transferId = uuid(args.text('transferId'), 'transferId', 'begin_file_send_hash');
      const size = args.unsigned('size');
      const lease = this.lease(sessionId);
      if (this.checksum) fail('Checksum already active');
      if (size < 1) fail('Invalid checksum transfer');
      if (size > MAX_FILE_BYTES || size > lease.maxFileBytes) fail('file_size_limit');
      if (this.claim?.sessionId !== sessionId) fail('file_transfer_busy');
      this.checksum = { transferId, size, hashed: 0, hash: createHash('sha256') };
      return null;
    });
    define('append_file_send_hash', ({ args }) => {
      const transferId = args.text('transferId').toLowerCase();
      const offset = args.unsigned('offset');
      const bytes = decode(args.text('data'), 'Checksum chunk too large', 'Invalid checksum chunk');
      const c = this.checksum;
      if (!c || c.transferId !== transferId) fail('No checksum transfer');
      if (offset !== c.hashed || c.hashed + bytes.length > c.size) fail('Unexpected checksum chunk');
      c.hash.update(bytes);
      c.hashed += bytes.length;
      this.hashed.push([transferId, offset, bytes.length]);
      return null;
    });
    define('finish_file_send_hash', ({ args }) => {
      const transferId = args.text('transferId').toLowerCase();
      const c = this.checksum;
      if (c && c.transferId === transferId) {
        if (c.hashed !== c.size) fail('Incomplete checksum transfer');
        this.checksum = null;
        const sha = c.hash.digest('hex');
        this.finished.set(transferId, sha);
        return sha;
      }
      const s = this.staged;
      if (s && s.transferId === transferId) {
        if (s.read !== s.bytes.length) fail('Incomplete checksum transfer');
        const sha = s.hash.copy().digest('hex');
        this.finished.set(transferId, sha);
        return sha;
      }
      fail('No checksum transfer');
    });
    define('cancel_file_send_hash', ({ args }) => {
      const transferId = args.text('transferId').toLowerCase();
      if (this.checksum?.transferId === transferId) this.checksum = null;
      return null;
    });
    define('stage_shell_file', ({ args }) => {
      const sessionId = args.text('sessionId');
      const requestId = args.text('requestId');
      const reservationId = args.text('reservationId').toLowerCase();
      this.lease(sessionId);
      if (this.claim?.sessionId !== sessionId || this.claim.reservationId !== reservationId) fail('file_transfer_busy');
      const files = this.requests.get(requestId);
      if (!files) fail('shell_send_request_unavailable');
      this.requests.delete(requestId);
      if (files.length < 1 || files.length > 16) fail('file_selection_unsupported');
      const total = files.reduce((sum, f) => sum + f.bytes.length, 0);
      if (total > MAX_FILE_BYTES || files.some((f) => f.bytes.length < 1)) fail('file_size_limit');
      const batch: OutgoingBatch = { sessionId, batchId: randomUUID(), files, next: 0 };
      this.batch = batch;
      return this.stageFile(sessionId, batch);
    });
    define('read_staged_file_chunk', ({ args }) => {
      const transferId = args.text('transferId').toLowerCase();
      const offset = args.unsigned('offset');
      const chunkSize = args.unsigned('chunkSize');
      if (!CHUNK_SIZES.has(chunkSize)) fail('Invalid staged chunk size');
      const s = this.staged;
      if (!s || s.transferId !== transferId) fail('file_io_unavailable');
      if (offset !== s.read || offset >= s.bytes.length) fail('Invalid staged read');
      const bytes = s.bytes.subarray(offset, Math.min(s.bytes.length, offset + chunkSize));
      s.hash.update(bytes);
      s.read += bytes.length;
      this.hashed.push([transferId, offset, bytes.length]);
      return Buffer.from(bytes).toString('base64');
    });
    define('clear_staged_file', ({ args }) => {
      const transferId = args.text('transferId').toLowerCase();
      if (this.staged?.transferId === transferId) this.staged = null;
      return null;
    });
    define('stage_next_clipboard_file', ({ args }) => {
      const sessionId = args.text('sessionId');
      const expected = args.optionalText('expectedBatchId');
      this.lease(sessionId);
      if (expected === null) fail('file_batch_token_required');
      const batch = this.batch;
      if (!batch || batch.sessionId !== sessionId || batch.batchId !== expected) fail('Invalid file batch token');
      if (batch.next >= batch.files.length) {
        this.batch = null;
        return null;
      }
      return this.stageFile(sessionId, batch);
    });
    define('clear_clipboard_file_queue', ({ args }) => {
      const sessionId = args.text('sessionId');
      if (this.batch?.sessionId === sessionId) this.batch = null;
      return null;
    });
    this.defineReceive(define);
    define('write_session_event', ({ args }) => {
      this.events.push(args.value('event') as Record<string, unknown>);
      return null;
    });
    return this;
  }

  private exists(path: string): boolean {
    return this.disk.has(path) || this.occupied.has(path);
  }

  private checkClaim(sessionId: string, reservationId: string): void {
    this.lease(sessionId);
    if (this.claim?.sessionId !== sessionId || this.claim.reservationId !== reservationId.toLowerCase()) fail('file_transfer_busy');
  }

  private suggestion(plan: ReceivePlan, index: number): string {
    const entry = plan.entries[index] as PlanEntry;
    const dot = entry.name.lastIndexOf('.');
    const stem = dot > 0 ? entry.name.slice(0, dot) : entry.name;
    const ext = dot > 0 ? entry.name.slice(dot) : '';
    const taken = (name: string) =>
      this.exists(`${plan.folder}/${name}`) || plan.entries.some((e, i) => i !== index && e.approved && lower(e.targetName) === lower(name));
    for (let n = 1; n < 1000; n++) {
      const name = `${stem} (${n})${ext}`;
      if (!taken(name)) return name;
    }
    fail('No available batch name');
  }

  private planView(plan: ReceivePlan): Record<string, unknown> {
    const files = plan.entries.map((entry, index) => {
      const earlier = plan.entries.slice(0, index).some((e) => e.approved && lower(e.targetName) === lower(entry.targetName));
      return {
        index,
        name: entry.name,
        targetName: entry.targetName,
        size: entry.size,
        needsDecision: !entry.approved,
        canOverwrite: !earlier && this.disk.has(`${plan.folder}/${entry.targetName}`),
        suggestedName: this.suggestion(plan, index),
      };
    });
    return { batchId: plan.batchId, folder: plan.folder, ready: plan.entries.every((e) => e.approved), files };
  }

  private saved(r: ActiveReceive, name: string): Record<string, unknown> {
    const path = `${r.folder}/${name}`;
    const bytes = Buffer.concat(r.chunks);
    this.disk.set(path, bytes);
    this.receive = null;
    return {
      state: 'saved',
      path,
      folder: r.folder,
      folderLabel: r.folder.slice(r.folder.lastIndexOf('/') + 1),
      name,
      size: r.size,
      sha256: createHash('sha256').update(bytes).digest('hex'),
      verified: true,
      clipboardSequence: this.clipboardSequence,
    };
  }

  private defineReceive(define: (name: string, handler: NativeHandler) => void): void {
    define('choose_file_receive_folder', ({ args }) => {
      const sessionId = args.text('sessionId');
      const reservationId = args.text('reservationId');
      const title = args.text('title');
      if ([...title].length > 160 || !UUID.test(sessionId)) fail('Invalid folder choice');
      this.checkClaim(sessionId, reservationId);
      this.folderChoice = { sessionId, folder: this.pickerFolder };
      return null;
    });
    define('prepare_file_receive_plan', ({ args }) => {
      const sessionId = args.text('sessionId');
      const batchId = args.text('batchId');
      const reservationId = args.text('reservationId');
      const files = args.value('files') as { name: string; size: number }[];
      this.checkClaim(sessionId, reservationId);
      if (!UUID.test(batchId) || !Array.isArray(files) || files.length < 1 || files.length > 16) fail('Invalid receive plan');
      const folder = this.folderChoice?.sessionId === sessionId ? this.folderChoice.folder : '/home/user/Downloads';
      const seen = new Set<string>();
      const entries = files.map((file) => {
        if (typeof file?.name !== 'string' || !validName(file.name)) fail('Invalid file name');
        if (!Number.isSafeInteger(file.size) || file.size < 1 || file.size > MAX_FILE_BYTES) fail('Invalid receive plan size');
        const duplicate = seen.has(lower(file.name));
        seen.add(lower(file.name));
        const approved = !duplicate && !this.exists(`${folder}/${file.name}`);
        return { name: file.name, targetName: file.name, size: file.size, approved, overwrite: false };
      });
      this.plan = { sessionId, batchId, folder, entries };
      return this.planView(this.plan);
    });
    define('resolve_file_receive_plan', ({ args }) => {
      const sessionId = args.text('sessionId');
      const batchId = args.text('batchId');
      const index = args.unsigned('index');
      const choice = args.text('choice');
      const name = args.optionalText('name');
      this.lease(sessionId);
      const plan = this.plan;
      if (!plan) fail('No receive plan');
      if (plan.sessionId !== sessionId || plan.batchId !== batchId) fail('Invalid receive plan session');
      const entry = plan.entries[index];
      if (!entry) fail('Invalid plan index');
      const candidate = choice === 'rename' ? name : entry.targetName;
      if (candidate === null) fail('Missing new name');
      if (!validName(candidate)) fail('Invalid file name');
      if (plan.entries.some((e, i) => i !== index && e.approved && lower(e.targetName) === lower(candidate))) fail('Name already selected in this batch');
      const path = `${plan.folder}/${candidate}`;
      if (choice === 'rename') {
        if (this.exists(path)) fail('Destination already exists');
        entry.targetName = candidate;
        entry.overwrite = false;
      } else if (choice === 'overwrite') {
        if (!this.disk.has(path)) fail('Destination changed; choose again');
        entry.overwrite = true;
      } else {
        fail('Invalid receive decision');
      }
      entry.approved = true;
      return this.planView(plan);
    });
    define('clear_file_receive_plan', ({ args }) => {
      const sessionId = args.text('sessionId');
      if (this.plan?.sessionId === sessionId) this.plan = null;
      if (this.folderChoice?.sessionId === sessionId) this.folderChoice = null;
      return null;
    });
    define('begin_file_receive', ({ args }) => {
      const sessionId = args.text('sessionId');
      const transferId = args.text('transferId');
      const name = args.text('name');
      const size = args.unsigned('size');
      const batchId = args.optionalText('batchId') ?? transferId;
      const batchIndex = args.optionalUnsigned('batchIndex') ?? 0;
      const batchTotal = args.optionalUnsigned('batchTotal') ?? 1;
      this.lease(sessionId);
      if (this.claim?.sessionId !== sessionId) fail('file_transfer_busy');
      if (!UUID.test(transferId) || size < 1 || size > MAX_FILE_BYTES) fail('Invalid transfer');
      if (!validName(name)) fail('Invalid file name');
      const plan = this.plan;
      if (!plan) fail('No receive plan');
      if (plan.sessionId !== sessionId || plan.batchId !== batchId || plan.entries.length !== batchTotal || !plan.entries.every((e) => e.approved)) {
        fail('Receive plan not approved');
      }
      const entry = plan.entries[batchIndex];
      if (!entry) fail('Invalid plan index');
      if (entry.name !== name || entry.size !== size) fail('Receive manifest changed');
      if (this.receive) fail('Transfer already active');
      this.receive = {
        sessionId,
        transferId,
        folder: plan.folder,
        targetName: entry.targetName,
        overwrite: entry.overwrite,
        size,
        received: 0,
        chunks: [],
        hash: createHash('sha256'),
        verified: false,
      };
      return { folder: plan.folder, folderLabel: plan.folder.slice(plan.folder.lastIndexOf('/') + 1) };
    });
    define('append_file_receive', ({ args }) => {
      const transferId = args.text('transferId');
      const offset = args.unsigned('offset');
      const bytes = decode(args.text('data'), 'Chunk too large', 'Invalid chunk');
      const r = this.receive;
      if (!r) fail('No active transfer');
      if (transferId !== r.transferId || offset !== r.received || r.size - r.received < bytes.length) fail('Unexpected chunk');
      r.chunks.push(bytes);
      r.hash.update(bytes);
      r.received += bytes.length;
      this.appended.push([transferId, offset, bytes.length]);
      return r.received;
    });
    define('finish_file_receive', ({ args }) => {
      const transferId = args.text('transferId');
      const sha256 = args.text('sha256');
      const r = this.receive;
      if (!r) fail('No active transfer');
      if (transferId !== r.transferId || r.received !== r.size) fail('Incomplete transfer');
      const digest = r.hash.digest('hex');
      if (sha256.toLowerCase() !== digest) {
        this.receive = null;
        fail('File checksum mismatch');
      }
      r.verified = true;
      const path = `${r.folder}/${r.targetName}`;
      if (this.occupied.has(path) || (this.disk.has(path) && !r.overwrite)) {
        return { state: 'conflict', transferId, name: r.targetName, folder: r.folder, suggestedName: `${r.targetName} (1)`, size: r.size };
      }
      return this.saved(r, r.targetName);
    });
    define('resolve_file_receive_conflict', ({ args }) => {
      const transferId = args.text('transferId');
      const choice = args.text('choice');
      const name = args.optionalText('name');
      const r = this.receive;
      if (!r || r.transferId !== transferId || !r.verified) fail('No active transfer');
      if (choice === 'cancel') {
        this.receive = null;
        return { state: 'cancelled' };
      }
      if (choice === 'overwrite') {
        if (this.occupied.has(`${r.folder}/${r.targetName}`)) fail('Destination changed; choose again');
        return this.saved(r, r.targetName);
      }
      if (choice !== 'rename' || name === null) fail('Invalid receive decision');
      if (!validName(name)) fail('Invalid file name');
      if (this.exists(`${r.folder}/${name}`)) fail('Destination already exists');
      return this.saved(r, name);
    });
    define('cancel_file_receive', ({ args }) => {
      const transferId = args.text('transferId');
      if (this.receive?.transferId === transferId) this.receive = null;
      return null;
    });
  }
}
