// The native peer-security service for the fake native side: the peer commands with
// the router's argument tables and codes, and the loopback "/peer" endpoint that
// `peer_record_bridge` hands out, behind the same gate as the real one (origin, host,
// exact path, bearer token, preflight, body limit). The real service runs Noise; this
// one runs a deterministic stand-in: handshake messages carry the devices' fake keys,
// records carry their plaintext behind a header that binds session, sender, type and
// counter. What the channel client relies on is kept: one send counter per handle,
// one confirmation each way as the first record, both confirmations before data, per
// type replay refusal (a counter seen, or 4096 below the highest), chunking at 49152
// bytes with reassembly, first-use codes, pins, the approval policy and the codes and
// statuses of every failure. One FakePeer is one device; two devices are two tables.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { NativeError, parseUuid, type Args, type NativeTable } from './nativeTable';

type Role = 'host' | 'controller';
type RecordType = 'confirm' | 'relay' | 'rtc' | 'files' | 'direct';

export interface WireRecord {
  counter: string;
  data: string;
}

export interface TrustedPeer {
  id: string;
  name: string;
  publicKey: string;
  trustedAt: number;
}

export interface FakeHandle {
  id: string;
  sessionId: string;
  sessionTag: string;
  role: Role;
  peerName: string;
  remoteDeviceId: string;
  machine: boolean;
  requireCode: boolean;
  /** The other device's key once its handshake message arrived. */
  remoteKey: string | null;
  /** Set when the handshake completed: the channel exists. */
  code: string | null;
  localConfirmed: boolean;
  remoteConfirmed: boolean;
  error: string | null;
  sendCounter: number;
  highest: Map<RecordType, number>;
  seen: Map<RecordType, Set<number>>;
  partials: Map<string, { parts: (Buffer | undefined)[]; at: number }>;
  last: { step: number; data: string; answer: { step: number; data: string } | null } | null;
  expiresAt: number;
  pinned: boolean;
  bridge: FakePeerBridge | null;
}

export interface PeerCall {
  /** A command name, or "/peer <action>" for the endpoint. */
  name: string;
  args: unknown;
  label?: string;
}

/** Faults a test sets. */
export interface FakePeerFaults {
  /** Replaces the answer of `peer_record_bridge` (the endpoint still starts). */
  bridgeAnswer?: (real: { url: string; token: string }) => unknown;
  /** The next "/peer" request answers this status and body. */
  nextReply?: { status: number; body: unknown };
}

const HANDLE_LIFETIME_MS = 120000;
const MAX_NOT_READY = 16;
const CHUNK = 49152;
// A direct-file block seals into at most three records of at most 49190 bytes, 131218 in
// all, as the native side's do: its records carry a short header ("D", the role's letter,
// half the session tag, counter, message id, index, count) of at most 38 bytes.
const DIRECT_CHUNK = 49152;
const MAX_MESSAGE = 2097152;
const REPLAY_WINDOW = 4096;
const MAX_PARTIALS = 64;
const PARTIAL_MS = 5000;
const MAX_BODY = 4194304;
const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
// The codes a page acts on keep their text; anything else is "peer_authentication_failed".
const KEPT_CODES = new Set([
  'peer_record_invalid',
  'peer_limit_exceeded',
  'peer_record_replayed',
  'peer_state_unavailable',
  'peer_session_unavailable',
  'peer_verification_required',
  'peer_clipboard_unavailable',
]);

function fail(code: string): never {
  throw new NativeError(code);
}

const b64 = (bytes: Buffer | string) => Buffer.from(bytes).toString('base64');

/** Canonical standard base64, else null: only such text encodes back to itself. */
function unb64(text: string): Buffer | null {
  if (text.length % 4 !== 0) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

function controlCharacter(text: string): boolean {
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c < 0x20 || c === 0x7f || (c >= 0x80 && c <= 0x9f)) return true;
  }
  return false;
}

function canonicalDevice(id: string): string {
  const uuid = parseUuid(id);
  if (uuid) return uuid;
  if (id.length === 64 && /^[0-9a-fA-F]+$/.test(id)) {
    const head = parseUuid(id.slice(0, 32));
    if (head) return head;
  }
  fail('permission_denied');
}

/** The sixteen-symbol code both sides derive from the same handshake. */
export function firstUseCode(sessionId: string, controllerKey: string, hostKey: string): string {
  const hash = createHash('sha256').update(`${sessionId}|${controllerKey}|${hostKey}`).digest();
  let bits = 0n;
  for (const byte of hash.subarray(0, 10)) bits = (bits << 8n) | BigInt(byte);
  let code = '';
  for (let i = 15; i >= 0; i -= 1) code += CODE_ALPHABET[Number((bits >> BigInt(i * 5)) & 31n)];
  return code;
}

function handshakeData(fields: Record<string, unknown>): string {
  return b64(JSON.stringify(fields));
}

function readHandshake(data: string): Record<string, unknown> {
  const bytes = unb64(data);
  if (!bytes || data.length === 0 || data.length > 344) fail('peer_record_invalid');
  try {
    const value = JSON.parse(bytes.toString('utf8')) as unknown;
    if (typeof value === 'object' && value !== null && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    // falls through
  }
  fail('peer_authentication_failed');
}

function wireOf(value: unknown): WireRecord {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) fail('peer_record_invalid');
  const r = value as Record<string, unknown>;
  const keys = Object.keys(r);
  if (keys.length !== 2 || typeof r.counter !== 'string' || typeof r.data !== 'string') fail('peer_record_invalid');
  return { counter: r.counter, data: r.data };
}

export class FakePeer {
  /** This device's fake X25519 public key. */
  publicKey = randomBytes(32).toString('hex');
  requireFirstUseCode = false;
  readonly pins = new Map<string, TrustedPeer>();
  readonly handles = new Map<string, FakeHandle>();
  /** Every command and endpoint action, in order. */
  readonly calls: PeerCall[] = [];
  readonly faults: FakePeerFaults = {};
  /** Times `peer_exchange` raised window "main" for an approval. */
  raised = 0;
  /** What the endpoint's clipboard actions reach. */
  clipboard: string | null = null;
  /** Makes the trust store answer this code. */
  storeError: string | null = null;
  /** Entries listed by `peer_pending` before the real handles (the panel's tests). */
  extraPending: Record<string, unknown>[] = [];

  constructor(readonly table: NativeTable) {}

  callsOf(name: string): PeerCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  now(): number {
    return this.table.now();
  }

  private store(): void {
    if (this.storeError) fail(this.storeError);
  }

  private purge(): void {
    const now = this.now();
    for (const [id, h] of this.handles) {
      if (!this.ready(h) && h.expiresAt <= now) {
        this.handles.delete(id);
        h.bridge?.close();
      }
    }
  }

  ready(h: FakeHandle): boolean {
    return h.code !== null && h.localConfirmed && h.remoteConfirmed;
  }

  handle(id: string): FakeHandle {
    const h = this.handles.get(id);
    if (!h) fail('peer_session_unavailable');
    return h;
  }

  drop(id: string): void {
    const h = this.handles.get(id);
    this.handles.delete(id);
    h?.bridge?.close();
  }

  // --- the channel ---------------------------------------------------------------

  private finish(h: FakeHandle, hostKey: string, controllerKey: string): WireRecord | null {
    const pin = this.pins.get(h.remoteDeviceId);
    if (pin && pin.publicKey !== h.remoteKey) {
      h.error = 'peer_key_changed';
      fail('peer_key_changed');
    }
    h.code = firstUseCode(h.sessionId, controllerKey, hostKey);
    if (pin) return this.confirm(h);
    if (h.requireCode || h.machine) {
      this.raised += 1;
      return null;
    }
    return this.confirm(h);
  }

  private confirm(h: FakeHandle): WireRecord {
    h.localConfirmed = true;
    return this.seal(h, 'confirm', Buffer.alloc(0))[0]!;
  }

  private pin(h: FakeHandle): void {
    if (h.pinned || !this.ready(h) || h.remoteKey === null) return;
    this.pins.set(h.remoteDeviceId, { id: h.remoteDeviceId, name: h.peerName, publicKey: h.remoteKey, trustedAt: Math.floor(Date.now() / 1000) });
    h.pinned = true;
  }

  seal(h: FakeHandle, type: RecordType, message: Buffer): WireRecord[] {
    const chunk = type === 'direct' ? DIRECT_CHUNK : CHUNK;
    const count = Math.max(1, Math.ceil(message.length / chunk));
    const id = randomBytes(8).toString('hex');
    const out: WireRecord[] = [];
    for (let i = 0; i < count; i += 1) {
      const counter = h.sendCounter;
      h.sendCounter += 1;
      const header =
        type === 'direct'
          ? `D ${h.role[0]} ${h.sessionTag.slice(0, 8)} ${counter} ${id.slice(0, 4)} ${i} ${count}\n`
          : `FK1 ${type} ${h.role} ${h.sessionTag} ${counter} ${id} ${i} ${count}\n`;
      out.push({ counter: String(counter), data: b64(Buffer.concat([Buffer.from(header), message.subarray(i * chunk, (i + 1) * chunk)])) });
    }
    return out;
  }

  /** Opens one record of `expected` type (or a confirmation); the message once complete. */
  open(h: FakeHandle, expected: RecordType, record: WireRecord): { message: Buffer | null; confirmation: boolean } {
    if (record.counter.length > 20 || record.data.length > 66000) fail('peer_record_invalid');
    const bytes = unb64(record.data);
    if (!bytes) fail('peer_record_invalid');
    const newline = bytes.indexOf(10);
    let header = newline > 0 ? bytes.subarray(0, newline).toString('latin1').split(' ') : [];
    if (header[0] === 'D' && header.length === 7) {
      // The short header of a direct-file record.
      const [, letter, half, ...rest] = header;
      const full = letter === 'h' ? 'host' : letter === 'c' ? 'controller' : '';
      header = ['FK1', 'direct', full, half === h.sessionTag.slice(0, 8) ? h.sessionTag : '', ...rest];
    }
    const [magic, type, role, tag, counter, id, index, count] = header;
    const other: Role = h.role === 'host' ? 'controller' : 'host';
    if (magic !== 'FK1' || header.length !== 8 || role !== other || tag !== h.sessionTag || counter !== record.counter) {
      fail('peer_authentication_failed');
    }
    const t = type as RecordType;
    if (t !== 'confirm' && t !== expected) fail('peer_authentication_failed');
    if (t !== 'confirm' && !this.ready(h)) fail('peer_verification_required');
    const n = Number(counter);
    const seen = h.seen.get(t) ?? new Set<number>();
    const highest = h.highest.get(t);
    if (seen.has(n) || (highest !== undefined && n + REPLAY_WINDOW <= highest)) fail('peer_record_replayed');
    const body = bytes.subarray(newline + 1);
    const i = Number(index);
    const total = Number(count);
    if (!Number.isInteger(i) || !Number.isInteger(total) || total < 1 || i >= total) fail('peer_authentication_failed');
    seen.add(n);
    h.seen.set(t, seen);
    h.highest.set(t, Math.max(highest ?? 0, n));
    if (t === 'confirm') {
      h.remoteConfirmed = true;
      this.pin(h);
      return { message: null, confirmation: true };
    }
    if (total === 1) return { message: Buffer.from(body), confirmation: false };
    const now = this.now();
    for (const [key, p] of h.partials) if (now - p.at > PARTIAL_MS) h.partials.delete(key);
    let partial = h.partials.get(id!);
    if (!partial) {
      if (h.partials.size >= MAX_PARTIALS) fail('peer_limit_exceeded');
      partial = { parts: new Array(total).fill(undefined), at: now };
      h.partials.set(id!, partial);
    }
    partial.parts[i] = Buffer.from(body);
    if (partial.parts.some((p) => p === undefined)) return { message: null, confirmation: false };
    h.partials.delete(id!);
    return { message: Buffer.concat(partial.parts as Buffer[]), confirmation: false };
  }

  pendingList(): Record<string, unknown>[] {
    this.purge();
    const out: Record<string, unknown>[] = this.extraPending.map((e) => ({ ...e }));
    for (const [id, h] of this.handles) {
      if (h.code === null && h.error === null) continue;
      const offer = h.code !== null && h.error === null;
      out.push({
        handle: id,
        sessionId: h.sessionId,
        peerName: h.peerName,
        machine: h.machine,
        code: offer && !h.localConfirmed ? h.code : null,
        comparisonCode: offer ? h.code : null,
        ready: this.ready(h),
        error: h.error,
      });
    }
    return out;
  }

  // --- commands ------------------------------------------------------------------

  begin(args: Args, label: string): unknown {
    const sessionId = args.text('sessionId');
    const hostDeviceId = args.text('hostDeviceId');
    const controllerDeviceId = args.text('controllerDeviceId');
    const role = args.text('role');
    const mode = args.text('mode');
    const peerName = args.text('peerName');
    const hostMachine = args.optionalBoolean('hostMachine');
    const binding = args.optionalValue('peerBinding');
    const hostLoginId = args.optionalText('hostLoginId');
    const controllerLoginId = args.optionalText('controllerLoginId');
    if (label !== 'main') fail('peer_main_window_required');
    if (new TextEncoder().encode(peerName).length > 256 || controlCharacter(peerName)) fail('peer_context_invalid');
    const host = canonicalDevice(hostDeviceId);
    const controller = canonicalDevice(controllerDeviceId);
    if (role !== 'controller' && role !== 'host') fail('peer_context_invalid');
    if (mode !== 'lan' && mode !== 'online') fail('peer_context_invalid');
    const session = parseUuid(sessionId);
    if (!session) fail('peer_context_invalid');
    this.purge();
    if ([...this.handles.values()].filter((h) => !this.ready(h)).length >= MAX_NOT_READY) fail('peer_limit_exceeded');
    this.store();
    const initiator = role === 'controller';
    const machine = hostMachine === true && initiator;
    if (machine) {
      if (mode !== 'online') fail('peer_context_invalid');
      if (binding === null) fail('peer_binding_required');
      if (hostLoginId === null || controllerLoginId === null) fail('peer_context_invalid');
    } else if (binding !== null) {
      fail('peer_context_invalid');
    }
    const id = randomUUID();
    const h: FakeHandle = {
      id,
      sessionId,
      sessionTag: createHash('sha256').update(`${session}|${host}|${controller}|${mode}`).digest('hex').slice(0, 16),
      role,
      peerName,
      remoteDeviceId: initiator ? host : controller,
      machine,
      requireCode: this.requireFirstUseCode,
      remoteKey: null,
      code: null,
      localConfirmed: false,
      remoteConfirmed: false,
      error: null,
      sendCounter: 0,
      highest: new Map(),
      seen: new Map(),
      partials: new Map(),
      last: null,
      expiresAt: this.now() + HANDLE_LIFETIME_MS,
      pinned: false,
      bridge: null,
    };
    this.handles.set(id, h);
    const response = initiator ? { step: 1, data: handshakeData({ s: 1, tag: h.sessionTag, key: this.publicKey }) } : null;
    return { handle: id, response, confirmation: null, ready: false };
  }

  exchange(args: Args, label: string): unknown {
    const id = args.text('handle');
    const step = args.unsigned('step', 8);
    const data = args.text('data');
    if (label !== 'main') fail('peer_main_window_required');
    if (data.length > 344 || unb64(data) === null) fail('peer_record_invalid');
    this.purge();
    const h = this.handle(id);
    if (h.last && h.last.step === step && h.last.data === data) {
      return { handle: id, response: h.last.answer, confirmation: null, ready: this.ready(h) };
    }
    const allowed = h.role === 'controller' ? step === 2 : step === 1 || step === 3;
    if (!allowed) fail('peer_record_invalid');
    if (h.code !== null || h.error !== null) fail('peer_session_unavailable');
    const message = readHandshake(data);
    if (message.s !== step || message.tag !== h.sessionTag) fail('peer_authentication_failed');
    let response: { step: number; data: string } | null = null;
    let confirmation: WireRecord | null = null;
    if (step === 1) {
      if (h.remoteKey !== null || typeof message.key !== 'string') fail('peer_authentication_failed');
      h.remoteKey = message.key;
      response = { step: 2, data: handshakeData({ s: 2, tag: h.sessionTag, key: this.publicKey }) };
    } else if (step === 2) {
      if (typeof message.key !== 'string') fail('peer_authentication_failed');
      h.remoteKey = message.key;
      response = { step: 3, data: handshakeData({ s: 3, tag: h.sessionTag }) };
      confirmation = this.finish(h, message.key, this.publicKey);
    } else {
      if (h.remoteKey === null) fail('peer_authentication_failed');
      confirmation = this.finish(h, this.publicKey, h.remoteKey);
    }
    h.last = { step, data, answer: response };
    return { handle: id, response, confirmation, ready: false };
  }

  approve(args: Args, label: string): unknown {
    const id = args.text('handle');
    const code = args.text('code');
    if (label !== 'main') fail('peer_main_window_required');
    this.purge();
    const h = this.handles.get(id);
    if (!h || h.code === null) fail('peer_session_unavailable');
    if (h.error !== null || h.localConfirmed) fail('peer_authentication_failed');
    const expected = h.machine ? h.remoteKey : h.code;
    const given = h.machine ? code.toLowerCase() : code;
    if (given !== expected) fail('peer_authentication_failed');
    const record = this.confirm(h);
    this.pin(h);
    return record;
  }

  async bridgeFor(args: Args, label: string): Promise<unknown> {
    const id = args.text('handle');
    if (label !== 'main') fail('peer_main_window_required');
    this.purge();
    const h = this.handle(id);
    if (h.error !== null) fail('peer_session_unavailable');
    h.bridge?.close();
    const bridge = new FakePeerBridge(this, id, this.table.pageOrigin());
    await bridge.start();
    h.bridge = bridge;
    const real = { url: bridge.url, token: bridge.token };
    return this.faults.bridgeAnswer ? this.faults.bridgeAnswer(real) : real;
  }

  trustList(): unknown {
    this.store();
    return {
      publicKey: this.publicKey,
      peers: [...this.pins.values()].map((p) => ({ ...p })),
      requireFirstUseCode: this.requireFirstUseCode,
    };
  }
}

/** Binds the peer commands of the router into `t`, for `peer`. */
export function definePeerCommands(t: NativeTable, peer: FakePeer = new FakePeer(t)): FakePeer {
  const record = (name: string, body: (args: Args, label: string) => unknown) =>
    t.define(name, ({ args, label }) => {
      peer.calls.push({ name, args: args.payload, label });
      return body(args, label);
    });
  const main = (label: string) => {
    if (label !== 'main') fail('peer_main_window_required');
  };
  record('peer_begin', (args, label) => peer.begin(args, label));
  record('peer_exchange', (args, label) => peer.exchange(args, label));
  record('peer_approve', (args, label) => peer.approve(args, label));
  record('peer_record_bridge', (args, label) => peer.bridgeFor(args, label));
  record('peer_pending', (_args, label) => {
    main(label);
    return peer.pendingList();
  });
  record('peer_close', (args, label) => {
    const id = args.text('handle');
    main(label);
    peer.drop(id);
    return null;
  });
  record('peer_trust_list', (_args, label) => {
    main(label);
    return peer.trustList();
  });
  record('peer_forget', (args, label) => {
    const id = args.text('id');
    main(label);
    const uuid = parseUuid(id);
    if (!uuid) fail('peer_context_invalid');
    for (const [key, h] of peer.handles) if (h.remoteDeviceId === uuid) peer.drop(key);
    peer.trustList();
    peer.pins.delete(uuid);
    return null;
  });
  record('peer_set_verification_policy', (args, label) => {
    const required = args.boolean('required');
    main(label);
    peer.trustList();
    peer.requireFirstUseCode = required;
    return null;
  });
  return peer;
}

type Action =
  | { action: 'seal'; purposeName: string; data: string }
  | { action: 'open'; purposeName: string; record: WireRecord }
  | { action: 'seal_direct_file'; data: string }
  | { action: 'open_direct_file'; records: WireRecord[] }
  | { action: 'close' }
  | { action: 'clipboard_read' }
  | { action: 'clipboard_write'; text: string };

const ACTION_KEYS: Record<string, string[]> = {
  seal: ['action', 'purposeName', 'data'],
  open: ['action', 'purposeName', 'record'],
  seal_direct_file: ['action', 'data'],
  open_direct_file: ['action', 'records'],
  close: ['action'],
  clipboard_read: ['action'],
  clipboard_write: ['action', 'text'],
};

function parseAction(body: string): Action | null {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const keys = typeof v.action === 'string' ? ACTION_KEYS[v.action] : undefined;
  if (!keys || Object.keys(v).length !== keys.length || !keys.every((k) => Object.hasOwn(v, k))) return null;
  try {
    switch (v.action) {
      case 'seal':
      case 'seal_direct_file':
        if (typeof v.data !== 'string' || (v.action === 'seal' && typeof v.purposeName !== 'string')) return null;
        return v as Action;
      case 'open':
        if (typeof v.purposeName !== 'string') return null;
        return { action: 'open', purposeName: v.purposeName, record: wireOf(v.record) };
      case 'open_direct_file':
        if (!Array.isArray(v.records)) return null;
        return { action: 'open_direct_file', records: v.records.map(wireOf) };
      case 'clipboard_write':
        return typeof v.text === 'string' ? (v as Action) : null;
      default:
        return v as Action;
    }
  } catch {
    return null;
  }
}

const PURPOSES = new Set(['relay', 'rtc', 'files']);

/** The "/peer" endpoint of one handle. */
export class FakePeerBridge {
  readonly token = randomBytes(32).toString('hex');
  port = 0;
  closed = false;
  private readonly server: Server;

  constructor(
    private readonly peer: FakePeer,
    readonly handleId: string,
    readonly allowedOrigin: string,
  ) {
    this.server = createServer((req, res) => void this.serve(req, res));
    this.server.keepAliveTimeout = 30000;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/peer`;
  }

  async start(): Promise<void> {
    await new Promise<void>((done) => this.server.listen(0, '127.0.0.1', done));
    this.port = (this.server.address() as AddressInfo).port;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    // After the answer in hand is written.
    setImmediate(() => {
      this.server.closeAllConnections();
      this.server.close();
    });
  }

  private live(): boolean {
    const h = this.peer.handles.get(this.handleId);
    return !this.closed && !!h && h.bridge === this && h.error === null && (this.peer.now() < h.expiresAt || this.peer.ready(h));
  }

  private reply(res: ServerResponse, status: number, body: unknown, cors = true): void {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' };
    if (cors) {
      headers['Access-Control-Allow-Origin'] = this.allowedOrigin;
      headers['Vary'] = 'Origin';
      headers['Access-Control-Allow-Methods'] = 'POST';
      headers['Access-Control-Allow-Headers'] = 'authorization, content-type';
    }
    res.writeHead(status, headers).end(status === 204 ? '' : JSON.stringify(body));
  }

  private error(res: ServerResponse, status: number, code: string, cors = true): void {
    this.reply(res, status, { error: code }, cors);
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    if (req.headers.origin !== this.allowedOrigin) return this.error(res, 403, 'peer_permission_denied', false);
    if (req.headers.host !== `127.0.0.1:${this.port}` || req.url !== '/peer') return this.error(res, 403, 'peer_permission_denied');
    if (req.method === 'OPTIONS') {
      const asked = String(req.headers['access-control-request-headers'] ?? '')
        .split(',')
        .map((h) => h.trim().toLowerCase())
        .filter((h) => h !== '');
      const allowed = asked.every((h) => h === 'authorization' || h === 'content-type');
      if (req.headers['access-control-request-method'] !== 'POST' || !allowed) return this.error(res, 403, 'peer_permission_denied');
      return this.reply(res, 204, null);
    }
    if (req.method !== 'POST') return this.error(res, 403, 'peer_permission_denied');
    if (req.headers.authorization !== `Bearer ${this.token}`) return this.error(res, 403, 'peer_permission_denied');
    if (req.headers['content-type'] !== 'application/json') return this.error(res, 403, 'peer_permission_denied');
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const chunk of req) {
      size += (chunk as Buffer).length;
      if (size > MAX_BODY) return this.error(res, 400, 'peer_limit_exceeded');
      chunks.push(chunk as Buffer);
    }
    let body: string;
    try {
      body = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(chunks));
    } catch {
      return this.error(res, 400, 'peer_record_invalid');
    }
    const action = parseAction(body);
    // Direct-file calls are listed without their block, so a long transfer keeps no copy of the file.
    const kept = action?.action === 'seal_direct_file' || action?.action === 'open_direct_file' ? { action: action.action } : action;
    this.peer.calls.push({ name: `/peer ${action?.action ?? '?'}`, args: kept });
    if (!action) return this.error(res, 400, 'peer_record_invalid');
    const fault = this.peer.faults.nextReply;
    if (fault) {
      delete this.peer.faults.nextReply;
      return this.reply(res, fault.status, fault.body);
    }
    if (!this.live()) return this.error(res, 410, 'peer_session_unavailable');
    try {
      const answer = this.run(action);
      if (action.action !== 'close' && !this.live()) return this.error(res, 410, 'peer_session_unavailable');
      this.reply(res, 200, answer);
    } catch (error) {
      const code = error instanceof NativeError ? error.code : 'peer_authentication_failed';
      this.error(res, 409, KEPT_CODES.has(code) ? code : 'peer_authentication_failed');
    }
  }

  private run(action: Action): unknown {
    const peer = this.peer;
    const h = peer.handle(this.handleId);
    switch (action.action) {
      case 'seal': {
        const message = Buffer.from(action.data, 'utf8');
        if (message.length > MAX_MESSAGE) fail('peer_limit_exceeded');
        if (!PURPOSES.has(action.purposeName) || message.length === 0) fail('peer_record_invalid');
        if (!peer.ready(h)) fail('peer_verification_required');
        return peer.seal(h, action.purposeName as RecordType, message);
      }
      case 'open': {
        if (!PURPOSES.has(action.purposeName)) fail('peer_record_invalid');
        const opened = peer.open(h, action.purposeName as RecordType, action.record);
        let data: string | null = null;
        if (opened.message) {
          try {
            data = new TextDecoder('utf-8', { fatal: true }).decode(opened.message);
          } catch {
            fail('peer_record_invalid');
          }
        }
        return { data, ready: peer.ready(h) };
      }
      case 'seal_direct_file': {
        const message = unb64(action.data);
        if (!message) fail('peer_record_invalid');
        if (message.length < 33 || message.length > 131104) fail('peer_limit_exceeded');
        if (!peer.ready(h)) fail('peer_verification_required');
        return peer.seal(h, 'direct', message);
      }
      case 'open_direct_file': {
        if (action.records.length < 1 || action.records.length > 3) fail('peer_limit_exceeded');
        let out: Buffer | null = null;
        for (const record of action.records) out = peer.open(h, 'direct', record).message ?? out;
        if (!out) fail('peer_record_invalid');
        return b64(out);
      }
      case 'close':
        peer.drop(this.handleId);
        return {};
      case 'clipboard_read':
        if (!peer.ready(h)) fail('peer_verification_required');
        return { text: peer.clipboard };
      case 'clipboard_write':
        if (!peer.ready(h)) fail('peer_verification_required');
        if (new TextEncoder().encode(action.text).length > 8192 || action.text.length > 4096) fail('peer_limit_exceeded');
        peer.clipboard = action.text;
        return {};
    }
  }
}
