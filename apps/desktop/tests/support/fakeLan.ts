// Scripted LAN mode for the fake native side: the `lan_*` commands with the router's
// argument tables and codes, one primary `LanSnapshot` whose revision rises with every
// change (announced as "lan-state"), host peers ("lan-peer-state"), channel data
// ("lan-channel" while no page is attached) and the "/lan" endpoint that
// `lan_attach_channel` hands out. As on the native side, this device's own outgoing
// connection (a controller's) is a record of its own listed among the primary's
// `peers`, announced as "lan-peer-state"; a host's session stays on the primary. Tests
// move the phases and add peers; no network is used beyond the endpoint's loopback port.
import { randomBytes, randomUUID } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { NativeTable } from './nativeTable';
import { NativeError } from './nativeTable';

export type LanPhase = 'idle' | 'sharing' | 'pending' | 'preparing' | 'active' | 'ended';
export type LanRole = 'host' | 'controller';

export interface LanPermissions {
  input: boolean;
  text: boolean;
  image: boolean;
  file: boolean;
}

export interface LanDevice {
  id: string;
  name: string;
  ip: string | null;
}

export interface LanSession {
  id: string;
  hostLoginId: string;
  controllerLoginId: string;
  mode: 'lan';
  lanAccess: 'password' | 'request';
  state: 'pending' | 'active' | 'ended';
  reason: string | null;
  createdAt: number;
  expiresAt: number;
  hostDevice: LanDevice;
  controllerDevice: LanDevice;
  hostAccessMode: 'interactive';
  inputAllowed: boolean;
  clipboardAllowed: boolean;
  imageAllowed: boolean;
  fileAllowed: boolean;
}

export interface LanShare {
  id: string;
  address: string;
  port: number;
  password: string;
  expiresAt: number;
  permissions: LanPermissions;
}

export interface LanSnapshot {
  revision: number;
  role: LanRole | null;
  phase: LanPhase;
  login: Record<string, unknown> | null;
  session: LanSession | null;
  connectionId: string | null;
  share: LanShare | null;
  permissions: LanPermissions;
  leaseMs: number;
  peerName: string | null;
  error: string | null;
  operationId: string | null;
  requestCode: string | null;
  requestListener: { address: string; port: number } | null;
  peers: LanSnapshot[];
}

export interface NativeChannelEvent {
  connectionId: string;
  sessionId: string;
  kind: 'data' | 'closed';
  wire?: string;
  reason?: string;
}

export const SHARE_PORT = 43897;
export const REQUEST_PORT = 43898;
const MAX_WIRE_TEXT = 2097152;
const NO_PERMISSIONS: LanPermissions = { input: false, text: false, image: false, file: false };

// The codes a stop reason may be (the LAN error table, plus its fallback).
const STOP_REASONS = new Set([
  'lan_busy',
  'lan_queue_full',
  'lan_share_expired',
  'lan_message_invalid',
  'lan_session_invalid',
  'lan_session_expired',
  'lan_permission_denied',
  'lan_native_unavailable',
  'lan_record_too_large',
  'lan_connection_closed',
  'lan_connection_failed',
  'lan_counter_exhausted',
  'lan_connection_timeout',
  'lan_authentication_failed',
  'permission_denied',
  'connection_cycle',
  'self_connection',
  'host_busy',
  'peer_limit_exceeded',
  'peer_record_invalid',
  'peer_transport_failed',
  'peer_session_unavailable',
  'peer_encryption_required',
  'peer_verification_timeout',
  'peer_authentication_failed',
  'peer_verification_rejected',
  'peer_verification_required',
  'lan_pairing_failed',
]);

/** The synthesized first data event of an attached channel. */
export const AUTHENTICATED_WIRE =
  '{"features":{"chat":1,"endToEnd":1,"inputRecovery":1,"printing":1,"wallpaper":true},"type":"authenticated"}';

function fail(code: string): never {
  throw new NativeError(code);
}

export function readPermissions(value: unknown): LanPermissions | string {
  const names = ['input', 'text', 'image', 'file'] as const;
  if (Array.isArray(value)) {
    if (value.length !== 4 || value.some((v) => typeof v !== 'boolean')) return 'expected an array of four booleans';
    return { input: value[0], text: value[1], image: value[2], file: value[3] };
  }
  if (typeof value !== 'object' || value === null) return 'expected an object of four booleans';
  const out: Partial<LanPermissions> = {};
  for (const [key, v] of Object.entries(value)) {
    if (!names.includes(key as (typeof names)[number])) return `unknown field \`${key}\``;
    if (typeof v !== 'boolean') return `field \`${key}\` is not a boolean`;
    out[key as keyof LanPermissions] = v;
  }
  for (const name of names) if (out[name] === undefined) return `missing field \`${name}\``;
  return out as LanPermissions;
}

export function checkLanAddress(text: string): void {
  const parts = text.split('.');
  const ok =
    text.length > 0 &&
    text.length <= 15 &&
    parts.length === 4 &&
    parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
  if (!ok) fail('lan_address_invalid');
  const [a, b] = parts.map(Number) as [number, number];
  const isPrivate = a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  if (!isPrivate) fail('lan_address_invalid');
}

export function checkDeviceName(name: string): void {
  const bytes = new TextEncoder().encode(name).length;
  if (name === '' || bytes > 80) fail('lan_device_name_invalid');
  let onlySpace = true;
  for (const ch of name) {
    const cp = ch.codePointAt(0)!;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) fail('lan_device_name_invalid');
    if (!/\s/u.test(ch)) onlySpace = false;
  }
  if (onlySpace) fail('lan_device_name_invalid');
}

function checkDeviceId(id: string): string {
  if (id.length !== 64 || !/^[0-9a-fA-F]+$/.test(id)) fail('lan_session_invalid');
  return id.toLowerCase();
}

function sharePassword(): string {
  const alphabet = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
  for (;;) {
    const bytes = randomBytes(8);
    const text = [...bytes].map((b) => alphabet[b % alphabet.length]).join('');
    if (/[0-9]/.test(text) && /[A-Z]/.test(text)) return text;
  }
}

export class FakeLan {
  revision = 0;
  role: LanRole | null = null;
  phase: LanPhase = 'idle';
  login: Record<string, unknown> | null = null;
  session: LanSession | null = null;
  connectionId: string | null = null;
  share: LanShare | null = null;
  permissions: LanPermissions = { ...NO_PERMISSIONS };
  leaseMs = 0;
  peerName: string | null = null;
  error: string | null = null;
  operationId: string | null = null;
  requestCode: string | null = null;
  requestListener: { address: string; port: number } | null = null;
  peers: LanSnapshot[] = [];
  /** This machine's private addresses, as `lan_addresses` answers them. */
  addresses: string[] = ['10.0.0.2'];
  /** Wire strings `lan_send` and the endpoint's "send" took, in order. */
  readonly sent: string[] = [];
  /** Stops the commands and the endpoint took, with their reasons. */
  readonly stops: { connectionId: string | null; shareId: string | null; operationId: string | null; reason: string }[] = [];
  /** Makes `lan_send` refuse with "lan_queue_full" until this time. */
  queueFullUntil = 0;
  bridge: FakeLanBridge | null = null;
  /** The device `lan_connect` named: a controller's session carries it as its controller device. */
  connectDevice: { id: string; name: string } | null = null;
  /** Hears every wire string the page sends on the connection (a scripted peer reads them). */
  onSend: ((wire: string) => void) | null = null;
  private pending: NativeChannelEvent[] = [];
  // The primary record's own login, drawn once, as the native side does per process.
  private readonly primaryLoginId = randomUUID();

  constructor(private readonly table: NativeTable) {}

  /** The connection is this device's own outgoing one: its record is listed among the primary's peers. */
  get outgoing(): boolean {
    return this.role === 'controller';
  }

  /** The connection's own record: what a "/lan" poll carries and "lan-peer-state" announces. */
  connectionSnapshot(): LanSnapshot {
    const outgoing = this.outgoing;
    return {
      revision: this.revision,
      role: outgoing && !this.session ? null : this.role,
      phase: this.phase,
      login: this.login,
      session: this.session ? structuredClone(this.session) : null,
      connectionId: this.connectionId,
      share: this.share && !outgoing ? structuredClone(this.share) : null,
      permissions: { ...this.permissions },
      leaseMs: this.leaseMs,
      peerName: this.peerName,
      error: this.error,
      operationId: this.operationId,
      requestCode: this.requestCode,
      requestListener: this.requestListener && !outgoing ? { ...this.requestListener } : null,
      peers: outgoing ? [] : structuredClone(this.peers),
    };
  }

  /** The primary snapshot (`lan_status`, "lan-state"). */
  snapshot(): LanSnapshot {
    if (!this.outgoing) return this.connectionSnapshot();
    // An ended connection leaves the list; its reason stays on the primary.
    const ended = this.phase === 'ended';
    const own = ended ? [] : [this.connectionSnapshot()];
    return {
      revision: this.revision,
      role: null,
      phase: 'idle',
      login: { id: this.primaryLoginId, kind: 'guest', ownerId: null, identityId: null, deviceId: this.primaryLoginId, name: '', epoch: 0, expiresAt: this.table.now() + 900000, consent: false, desktopReady: true },
      session: null,
      connectionId: null,
      share: null,
      permissions: { ...NO_PERMISSIONS },
      leaseMs: 0,
      peerName: null,
      error: ended && this.error !== 'lan_user_closed' ? this.error : null,
      operationId: null,
      requestCode: null,
      requestListener: null,
      peers: [...own, ...structuredClone(this.peers)],
    };
  }

  /**
   * Raises the revision and announces the change: the primary snapshot as "lan-state";
   * an outgoing connection's record as "lan-peer-state", followed by the primary when the
   * connection began or ended (it joined or left the list).
   */
  async announce(): Promise<LanSnapshot> {
    this.revision += 1;
    const snapshot = this.snapshot();
    if (this.outgoing) {
      await this.table.emitTo('main', 'lan-peer-state', this.connectionSnapshot()).catch(() => undefined);
      if (this.phase !== 'ended' && this.session) return snapshot;
    }
    await this.table.emitTo('main', 'lan-state', snapshot).catch(() => undefined);
    return snapshot;
  }

  /** Moves LAN mode to `phase` with the given fields, as the native side would report it. */
  async moveTo(phase: LanPhase, patch: Partial<Omit<LanSnapshot, 'revision' | 'phase' | 'peers'>> = {}): Promise<LanSnapshot> {
    Object.assign(this, patch);
    this.phase = phase;
    if (this.session) {
      this.session.state = phase === 'active' ? 'active' : phase === 'ended' ? 'ended' : 'pending';
      if (phase === 'ended') this.session.reason = this.error;
    }
    if (phase === 'ended') this.closeBridge();
    return this.announce();
  }

  /** A session of `role` with a fresh connection, in the pending phase unless said otherwise. */
  async openSession(role: LanRole, options: { phase?: LanPhase; permissions?: Partial<LanPermissions>; lanAccess?: 'password' | 'request'; peerName?: string } = {}): Promise<LanSession> {
    const permissions = { ...NO_PERMISSIONS, ...options.permissions };
    const now = this.table.now();
    const host = { id: 'a'.repeat(64), name: role === 'host' ? 'Host desk' : options.peerName ?? 'Host desk', ip: '10.0.0.2' };
    // A controller's own device is the one its `lan_connect` named.
    const own = role === 'controller' ? this.connectDevice : null;
    const controller = { id: own?.id ?? 'c'.repeat(64), name: role === 'controller' ? own?.name ?? 'Controller desk' : options.peerName ?? 'Controller desk', ip: '10.0.0.3' };
    if (role === 'controller' && own && !this.login) {
      this.login = { id: own.id, kind: 'guest', ownerId: null, identityId: null, deviceId: own.id, name: own.name, epoch: 0, expiresAt: now + 900000, consent: false, desktopReady: true };
    }
    this.session = {
      id: randomUUID(),
      hostLoginId: host.id,
      controllerLoginId: controller.id,
      mode: 'lan',
      lanAccess: options.lanAccess ?? 'password',
      state: 'pending',
      reason: null,
      createdAt: now,
      expiresAt: now + 900000,
      hostDevice: host,
      controllerDevice: controller,
      hostAccessMode: 'interactive',
      inputAllowed: permissions.input,
      clipboardAllowed: permissions.text,
      imageAllowed: permissions.image,
      fileAllowed: permissions.file,
    };
    this.role = role;
    this.permissions = permissions;
    this.connectionId = randomUUID();
    this.peerName = options.peerName ?? (role === 'host' ? 'Controller desk' : 'Host desk');
    this.leaseMs = 8000;
    await this.moveTo(options.phase ?? 'pending');
    return this.session;
  }

  /** Adds a host peer's snapshot and announces it as "lan-peer-state". */
  async addPeer(peer: Partial<LanSnapshot> = {}): Promise<LanSnapshot> {
    const snapshot: LanSnapshot = {
      ...new FakeLan(this.table).snapshot(),
      role: 'host',
      phase: 'pending',
      connectionId: randomUUID(),
      ...peer,
      revision: (peer.revision ?? 0) + 1,
      peers: [],
    };
    this.peers.push(snapshot);
    await this.table.emitTo('main', 'lan-peer-state', snapshot).catch(() => undefined);
    return snapshot;
  }

  /** Channel data from the peer: to the attached "/lan" endpoint, else as "lan-channel". */
  async channelData(wire: string | object): Promise<void> {
    if (!this.session || !this.connectionId) throw new Error('no LAN session');
    const event: NativeChannelEvent = {
      connectionId: this.connectionId,
      sessionId: this.session.id,
      kind: 'data',
      wire: typeof wire === 'string' ? wire : JSON.stringify(wire),
    };
    if (this.bridge && !this.bridge.closed) this.bridge.queue(event);
    else if (this.bridge) this.pending.push(event);
    else await this.table.emitTo('main', 'lan-channel', event).catch(() => undefined);
  }

  /** Ends the connection with `reason`: "closed" to the channel, the ended snapshot. */
  async closeConnection(reason = 'lan_connection_closed'): Promise<void> {
    if (this.session && this.connectionId) {
      const event: NativeChannelEvent = { connectionId: this.connectionId, sessionId: this.session.id, kind: 'closed', reason };
      if (this.bridge && !this.bridge.closed) this.bridge.queue(event);
      await this.table.emitTo('main', 'lan-channel', event).catch(() => undefined);
    }
    this.error = reason;
    await this.moveTo('ended');
  }

  takePending(): NativeChannelEvent[] {
    const out = this.pending;
    this.pending = [];
    return out;
  }

  // --- command bodies -------------------------------------------------------------

  isSession(id: string): boolean {
    return !!this.session && (this.session.id === id || this.connectionId === id);
  }

  endConnection(connectionId: string | null, reason: string): void {
    if (connectionId !== null && connectionId !== this.connectionId) return;
    this.error = reason;
    this.phase = 'ended';
    if (this.session) {
      this.session.state = 'ended';
      this.session.reason = reason;
    }
    this.closeBridge();
  }

  // After the answer in hand is written: the endpoint stops once the connection ended.
  private closeBridge(): void {
    const bridge = this.bridge;
    if (bridge) setImmediate(() => bridge.close());
  }
}

/** Binds the `lan_*` commands of the router into `t`. */
export function defineLanCommands(t: NativeTable): void {
  const lan = () => t.lan;
  const main = (label: string) => {
    if (label !== 'main') fail('lan_main_window_required');
  };
  const permissionsArg = (args: import('./nativeTable').Args): LanPermissions => {
    const value = args.value('permissions');
    const read = readPermissions(value);
    if (typeof read === 'string') throw args.error('permissions', read);
    return read;
  };

  t.define('is_lan_launch', ({ table }) => table.lanLaunch);
  t.define('lan_status', ({ label }) => {
    main(label);
    return lan().snapshot();
  });
  t.define('lan_addresses', ({ label }) => {
    main(label);
    return [...lan().addresses];
  });
  t.define('lan_stop_requests', async ({ label }) => {
    main(label);
    lan().requestListener = null;
    return lan().announce();
  });
  t.define('lan_approve', async ({ args, label }) => {
    const connectionId = args.text('connectionId');
    const accept = args.boolean('accept');
    const permissions = permissionsArg(args);
    const code = args.optionalText('confirmationCode');
    main(label);
    const l = lan();
    if (!accept) {
      l.endConnection(connectionId, 'lan_connection_rejected');
      if (l.connectionId === connectionId) await l.announce();
      return l.snapshot();
    }
    if (!l.session || l.connectionId !== connectionId || l.phase !== 'pending') fail('lan_session_expired');
    if (l.session.lanAccess === 'request' && code !== l.requestCode) fail('lan_permission_denied');
    l.permissions = permissions;
    Object.assign(l.session, {
      inputAllowed: permissions.input,
      clipboardAllowed: permissions.text,
      imageAllowed: permissions.image,
      fileAllowed: permissions.file,
    });
    l.phase = 'preparing';
    return l.announce();
  });
  t.define('lan_ready', async ({ args, label }) => {
    const sessionId = args.text('sessionId');
    main(label);
    const l = lan();
    if (!l.session || l.session.id !== sessionId || l.role !== 'host') fail('lan_permission_denied');
    return l.moveTo('active');
  });
  t.define('lan_set_permissions', async ({ args, label }) => {
    const sessionId = args.text('sessionId');
    const permissions = permissionsArg(args);
    main(label);
    const l = lan();
    if (!l.session || l.session.id !== sessionId || l.role !== 'host') fail('lan_permission_denied');
    l.permissions = permissions;
    Object.assign(l.session, {
      inputAllowed: permissions.input,
      clipboardAllowed: permissions.text,
      imageAllowed: permissions.image,
      fileAllowed: permissions.file,
    });
    return l.announce();
  });
  t.define('lan_send', ({ args, label, table }) => {
    const connectionId = args.text('connectionId');
    const wire = args.text('wireString');
    main(label);
    sendWire(table, connectionId, wire);
    return null;
  });
  t.define('lan_start_share', async ({ args, label, table }) => {
    const bindIp = args.text('bindIp');
    const port = args.optionalUnsigned('port', 16);
    const deviceName = args.text('deviceName');
    const deviceId = args.optionalText('deviceId');
    const given = args.optionalValue('permissions');
    let permissions: LanPermissions = { ...NO_PERMISSIONS };
    if (given !== null) {
      const read = readPermissions(given);
      if (typeof read === 'string') throw args.error('permissions', read);
      permissions = read;
    }
    main(label);
    if (!table.nativeHostAvailable) fail('linux_desktop_unavailable');
    checkDeviceName(deviceName);
    const loginId = deviceId === null ? 'a'.repeat(64) : checkDeviceId(deviceId);
    checkLanAddress(bindIp);
    const l = lan();
    if (l.share || l.connectionId || l.operationId) fail('lan_busy');
    l.share = { id: randomUUID(), address: bindIp, port: port ?? SHARE_PORT, password: sharePassword(), expiresAt: table.now() + 900000, permissions };
    l.role = 'host';
    l.phase = 'sharing';
    l.error = null;
    l.login = { id: loginId, kind: 'guest', ownerId: null, identityId: null, deviceId: loginId, name: deviceName, epoch: 0, expiresAt: table.now() + 900000, consent: true, desktopReady: true };
    return l.announce();
  });
  t.define('lan_listen_requests', async ({ args, label, table }) => {
    const shareId = args.text('shareId');
    const bindIp = args.text('bindIp');
    const deviceName = args.text('deviceName');
    const deviceId = args.optionalText('deviceId');
    main(label);
    checkDeviceName(deviceName);
    checkLanAddress(bindIp);
    if (!table.nativeHostAvailable) fail('linux_desktop_unavailable');
    if (deviceId !== null) checkDeviceId(deviceId);
    const l = lan();
    if (!l.share || l.share.id !== shareId || l.share.address !== bindIp || l.share.expiresAt <= table.now()) fail('lan_share_expired');
    l.requestListener = { address: bindIp, port: REQUEST_PORT };
    return l.announce();
  });
  for (const name of ['lan_connect', 'lan_request_connect']) {
    const requestMode = name === 'lan_request_connect';
    t.define(name, async ({ args, label }) => {
      const ip = args.text('ip');
      let port = REQUEST_PORT;
      let password = '';
      if (!requestMode) {
        port = args.unsigned('port', 16);
        password = args.text('password');
      }
      const deviceName = args.text('deviceName');
      const deviceId = args.optionalText('deviceId');
      main(label);
      checkDeviceName(deviceName);
      checkLanAddress(ip);
      const l = lan();
      if (l.addresses.includes(ip)) fail('self_connection');
      if (!requestMode && !/^[0-9A-Za-z]{8,128}$/.test(password)) fail('lan_pairing_failed');
      if (port === 0) fail('lan_pairing_failed');
      if (deviceId === null) fail('lan_session_invalid');
      checkDeviceId(deviceId);
      if (l.share || l.connectionId || l.operationId) fail('lan_busy');
      l.connectDevice = { id: checkDeviceId(deviceId), name: deviceName };
      l.operationId = randomUUID();
      l.role = 'controller';
      l.error = null;
      return l.announce();
    });
  }
  t.define('lan_stop', async ({ args, label }) => {
    const connectionId = args.optionalText('connectionId');
    const shareId = args.optionalText('shareId');
    const operationId = args.optionalText('operationId');
    const given = args.optionalText('reason');
    const reason = given === null || given === '' ? 'lan_user_closed' : given;
    if (given !== null && given !== '' && !STOP_REASONS.has(given)) fail('lan_message_invalid');
    main(label);
    const l = lan();
    if (operationId !== null) {
      if (l.operationId !== operationId) fail('lan_session_expired');
      l.stops.push({ connectionId, shareId, operationId, reason });
      l.operationId = null;
      if (!l.connectionId) {
        l.role = null;
        await l.announce();
        return null;
      }
    }
    if (connectionId !== null || (operationId !== null && l.connectionId)) {
      const id = connectionId ?? l.connectionId;
      if (id !== l.connectionId) fail('lan_session_expired');
      if (operationId === null) l.stops.push({ connectionId, shareId, operationId, reason });
      if (shareId !== null) l.share = null;
      l.endConnection(id, reason);
      await l.announce();
      return null;
    }
    if (shareId !== null && shareId !== '') {
      if (!l.share || l.share.id !== shareId) fail('lan_share_expired');
      l.stops.push({ connectionId, shareId, operationId, reason });
      l.share = null;
      l.requestListener = null;
      if (!l.session) {
        l.phase = 'idle';
        l.role = null;
      }
      await l.announce();
      return null;
    }
    fail('lan_session_expired');
  });
  t.define('lan_attach_channel', async ({ args, label, table }) => {
    const sessionId = args.text('sessionId');
    main(label);
    const l = lan();
    if (!l.session || l.session.id !== sessionId || l.phase !== 'active') fail('lan_permission_denied');
    if (!l.connectionId) fail('lan_session_expired');
    if (l.bridge) fail('lan_channel_already_attached');
    const bridge = new FakeLanBridge(table, table.pageOrigin());
    await bridge.start();
    l.bridge = bridge;
    const first: NativeChannelEvent = { connectionId: l.connectionId, kind: 'data', sessionId, wire: AUTHENTICATED_WIRE };
    return { bridge: { token: bridge.token, url: bridge.url }, connectionId: l.connectionId, events: [first, ...l.takePending()] };
  });
}

export function sendWire(table: NativeTable, connectionId: string, wire: string): void {
  const l = table.lan;
  if (wire.length > MAX_WIRE_TEXT) fail('lan_message_invalid');
  try {
    JSON.parse(wire);
  } catch {
    fail('lan_message_invalid');
  }
  if (connectionId !== l.connectionId) fail('lan_session_expired');
  if (table.now() < l.queueFullUntil) fail('lan_queue_full');
  if (l.phase === 'ended') fail('lan_connection_closed');
  l.sent.push(wire);
  l.onSend?.(wire);
}

// ---- the "/lan" endpoint -----------------------------------------------------------

export const MAX_EVENTS_PER_POLL = 16;
const POLL_WAIT_MS = 200;
const MAX_BODY = 4198400;

/** The status and code an action's error answers with. */
export function lanErrorStatus(code: string): [number, string] {
  if (code.startsWith('input_')) return code === 'input_session_expired' ? [410, code] : code === 'input_display_context_invalid' ? [400, code] : [409, 'input_injection_failed'];
  if (code === 'lan_permission_denied') return [403, code];
  if (code === 'lan_session_expired' || code === 'lan_connection_closed') return [410, code];
  if (code === 'lan_queue_full') return [409, code];
  return [409, 'lan_message_invalid'];
}

type Action =
  | { action: 'poll' }
  | { action: 'send'; wireString: string }
  | { action: 'stop'; reason: string | null }
  | { action: 'renew'; inputAllowed: boolean; leaseMs: number; displayId: string | null; streamGeneration: string | null }
  | { action: 'input_bridge'; requestId: string | null };

const MEMBERS: Record<string, Record<string, { type: 'string' | 'boolean' | 'u64'; optional: boolean }>> = {
  poll: {},
  send: { wireString: { type: 'string', optional: false } },
  stop: { reason: { type: 'string', optional: true } },
  renew: {
    inputAllowed: { type: 'boolean', optional: false },
    leaseMs: { type: 'u64', optional: false },
    displayId: { type: 'string', optional: true },
    streamGeneration: { type: 'string', optional: true },
  },
  input_bridge: { requestId: { type: 'string', optional: true } },
};

// The members of a flat JSON object, read strictly: string keys once each, values that
// are strings, booleans, null or numbers (kept as their text); white space may follow.
// Anything else (nesting, a repeated key, trailing bytes) is null.
function flatObject(body: string): Map<string, { kind: 'string' | 'boolean' | 'null' | 'number'; value: unknown; text: string }> | null {
  let i = 0;
  const ws = () => {
    while (i < body.length && ' \t\n\r'.includes(body[i]!)) i += 1;
  };
  const string = (): string | null => {
    if (body[i] !== '"') return null;
    const start = i;
    i += 1;
    while (i < body.length && body[i] !== '"') i += body[i] === '\\' ? 2 : 1;
    if (i >= body.length) return null;
    i += 1;
    try {
      return JSON.parse(body.slice(start, i)) as string;
    } catch {
      return null;
    }
  };
  const out = new Map<string, { kind: 'string' | 'boolean' | 'null' | 'number'; value: unknown; text: string }>();
  ws();
  if (body[i] !== '{') return null;
  i += 1;
  ws();
  if (body[i] === '}') {
    i += 1;
  } else {
    for (;;) {
      ws();
      const key = string();
      if (key === null || out.has(key)) return null;
      ws();
      if (body[i] !== ':') return null;
      i += 1;
      ws();
      const start = i;
      if (body[i] === '"') {
        const value = string();
        if (value === null) return null;
        out.set(key, { kind: 'string', value, text: body.slice(start, i) });
      } else {
        const m = /^(true|false|null|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)/.exec(body.slice(i, i + 400));
        if (!m) return null;
        const text = m[1]!;
        i += text.length;
        if (text === 'true' || text === 'false') out.set(key, { kind: 'boolean', value: text === 'true', text });
        else if (text === 'null') out.set(key, { kind: 'null', value: null, text });
        else out.set(key, { kind: 'number', value: Number(text), text });
      }
      ws();
      if (body[i] === ',') {
        i += 1;
        continue;
      }
      if (body[i] !== '}') return null;
      i += 1;
      break;
    }
  }
  ws();
  return i === body.length ? out : null;
}

/** One JSON object tagged by "action" with exactly its members; null for any refusal. */
export function parseLanAction(body: string): Action | null {
  const members = flatObject(body);
  if (!members) return null;
  const name = members.get('action');
  if (!name || name.kind !== 'string' || !Object.hasOwn(MEMBERS, name.value as string)) return null;
  const wanted = MEMBERS[name.value as string]!;
  const out: Record<string, unknown> = { action: name.value };
  for (const [key, v] of members) {
    if (key === 'action') continue;
    const spec = wanted[key];
    if (!spec) return null;
    if (v.kind === 'null' && spec.optional) continue;
    if (spec.type === 'string' && v.kind !== 'string') return null;
    if (spec.type === 'boolean' && v.kind !== 'boolean') return null;
    // An unsigned integer as digits only: "1e3", "1.5" and "-1" are refused.
    if (spec.type === 'u64' && !(v.kind === 'number' && /^[0-9]+$/.test(v.text) && BigInt(v.text) < 2n ** 64n)) return null;
    out[key] = v.value;
  }
  for (const [key, spec] of Object.entries(wanted)) {
    if (out[key] === undefined) {
      if (!spec.optional) return null;
      out[key] = null;
    }
  }
  return out as Action;
}

/** Faults a test sets on the endpoint. */
export interface LanBridgeFaults {
  /** "send" answers 409 "lan_queue_full" until this time (ms since 1970). */
  queueFullUntil?: number;
  /** The next request answers this code, with its mapped status. */
  nextError?: string;
  /** Polls hang until released (the client's own time limit is what is tested). */
  hangPolls?: boolean;
}

export class FakeLanBridge {
  readonly token = randomBytes(32).toString('hex');
  port = 0;
  closed = false;
  readonly faults: LanBridgeFaults = {};
  /** Every request, in order: method, path, action. */
  readonly log: { method: string; path: string; origin: string | undefined; action?: string }[] = [];
  private events: NativeChannelEvent[] = [];
  private wake: (() => void)[] = [];
  private hanging: (() => void)[] = [];
  private readonly server: Server;

  constructor(
    private readonly table: NativeTable,
    readonly allowedOrigin: string,
  ) {
    this.server = createServer((req, res) => void this.serve(req, res));
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/lan`;
  }

  async start(): Promise<void> {
    await new Promise<void>((done) => this.server.listen(0, '127.0.0.1', done));
    this.port = (this.server.address() as AddressInfo).port;
  }

  /** Queues one channel event and wakes a waiting poll. */
  queue(event: NativeChannelEvent): void {
    this.events.push(event);
    for (const w of this.wake.splice(0)) w();
  }

  /** Fault: `n` data events at once (more than one poll carries). */
  flood(n = 33): void {
    for (let i = 1; i <= n; i += 1) void this.table.lan.channelData({ type: 'flood', n: i });
  }

  /** Fault: a "closed" event in the middle of the queued data, then the endpoint stops. */
  closeMidQueue(reason = 'lan_connection_closed'): void {
    const l = this.table.lan;
    if (!l.session || !l.connectionId) return;
    const closed: NativeChannelEvent = { connectionId: l.connectionId, sessionId: l.session.id, kind: 'closed', reason };
    this.events.splice(Math.floor(this.events.length / 2), 0, closed);
    for (const w of this.wake.splice(0)) w();
  }

  /** Fault: a data event that names another connection. */
  foreignEvent(wire: object = { type: 'foreign' }): void {
    const l = this.table.lan;
    this.queue({ connectionId: randomUUID(), sessionId: l.session?.id ?? randomUUID(), kind: 'data', wire: JSON.stringify(wire) });
  }

  /** How many polls are held by the hanging-poll fault right now. */
  get hangingPolls(): number {
    return this.hanging.length;
  }

  releaseHangingPolls(): void {
    this.faults.hangPolls = false;
    for (const h of this.hanging.splice(0)) h();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.wake.splice(0)) w();
    for (const h of this.hanging.splice(0)) h();
    this.server.closeAllConnections();
    this.server.close();
    if (this.table.lan.bridge === this) this.table.lan.bridge = null;
  }

  private live(): boolean {
    const l = this.table.lan;
    return !this.closed && l.phase === 'active' && !!l.session;
  }

  private reply(res: ServerResponse, status: number, body: unknown, cors: boolean): void {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' };
    if (cors) {
      headers['Access-Control-Allow-Origin'] = this.allowedOrigin;
      headers['Vary'] = 'Origin';
      headers['Access-Control-Allow-Methods'] = 'POST';
      headers['Access-Control-Allow-Headers'] = 'authorization, content-type';
    }
    const text = status === 204 ? '' : JSON.stringify(body);
    res.writeHead(status, headers).end(text);
  }

  private error(res: ServerResponse, status: number, code: string, cors = true): void {
    this.reply(res, status, { error: code }, cors);
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const entry: (typeof this.log)[number] = { method: req.method ?? '', path: req.url ?? '', origin: req.headers.origin };
    this.log.push(entry);
    if (req.headers.origin !== this.allowedOrigin) return this.error(res, 403, 'lan_permission_denied', false);
    if (req.headers.host !== `127.0.0.1:${this.port}` || req.url !== '/lan') return this.error(res, 400, 'lan_message_invalid');
    if (!this.live()) return this.error(res, 410, 'lan_session_expired');
    if (req.method === 'OPTIONS') {
      const method = req.headers['access-control-request-method'];
      const asked = String(req.headers['access-control-request-headers'] ?? '')
        .split(',')
        .map((h) => h.trim().toLowerCase())
        .filter((h) => h !== '');
      const allowed = asked.every((h) => h === 'authorization' || h === 'content-type');
      if (method !== 'POST' || !allowed) return this.error(res, 403, 'lan_permission_denied');
      return this.reply(res, 204, null, true);
    }
    if (req.method !== 'POST') return this.error(res, 403, 'lan_permission_denied');
    if (req.headers.authorization !== `Bearer ${this.token}`) return this.error(res, 403, 'lan_permission_denied');
    if (req.headers['content-type'] !== 'application/json') return this.error(res, 403, 'lan_permission_denied');
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const chunk of req) {
      size += (chunk as Buffer).length;
      if (size > MAX_BODY) return this.error(res, 400, 'lan_message_invalid');
      chunks.push(chunk as Buffer);
    }
    let body: string;
    try {
      body = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(chunks));
    } catch {
      return this.error(res, 400, 'lan_message_invalid');
    }
    const action = parseLanAction(body);
    if (!action) return this.error(res, 400, 'lan_message_invalid');
    entry.action = action.action;
    if (this.faults.nextError) {
      const code = this.faults.nextError;
      delete this.faults.nextError;
      const [status, mapped] = lanErrorStatus(code);
      return this.error(res, status, mapped);
    }
    try {
      const answer = await this.run(action);
      this.reply(res, 200, answer, true);
    } catch (error) {
      const code = error instanceof NativeError ? error.code : 'lan_native_unavailable';
      const [status, mapped] = lanErrorStatus(code);
      this.error(res, status, mapped);
    }
  }

  private take(): { events: NativeChannelEvent[]; snapshot: LanSnapshot } {
    const events = this.events.splice(0, MAX_EVENTS_PER_POLL);
    // A closed connection answers what was queued before it, then the endpoint stops.
    const closedAt = events.findIndex((e) => e.kind === 'closed');
    if (closedAt >= 0) {
      this.events.unshift(...events.splice(closedAt + 1));
      setImmediate(() => this.close());
    }
    return { events, snapshot: this.table.lan.connectionSnapshot() };
  }

  private async run(action: Action): Promise<unknown> {
    const l = this.table.lan;
    switch (action.action) {
      case 'poll': {
        if (this.faults.hangPolls) await new Promise<void>((r) => this.hanging.push(r));
        if (this.events.length === 0 && !this.closed) {
          await new Promise<void>((resolve) => {
            const timer = setTimeout(resolve, POLL_WAIT_MS);
            this.wake.push(() => {
              clearTimeout(timer);
              resolve();
            });
          });
        }
        if (!l.session) throw new NativeError('lan_session_expired');
        return this.take();
      }
      case 'send':
        if (this.faults.queueFullUntil !== undefined && this.table.now() < this.faults.queueFullUntil) throw new NativeError('lan_queue_full');
        sendWire(this.table, l.connectionId ?? '', action.wireString);
        return {};
      case 'renew':
        if (l.role !== 'host' || action.leaseMs < 1 || action.leaseMs > 8000) throw new NativeError('lan_permission_denied');
        if (action.displayId !== null && action.streamGeneration === null) throw new NativeError('input_display_context_invalid');
        l.leaseMs = action.leaseMs;
        return {};
      case 'input_bridge':
        if (l.role !== 'host') throw new NativeError('lan_permission_denied');
        return { token: randomBytes(32).toString('hex'), url: `http://127.0.0.1:${this.port}/input` };
      case 'stop':
        l.stops.push({ connectionId: l.connectionId, shareId: null, operationId: null, reason: action.reason ?? 'lan_user_closed' });
        l.endConnection(l.connectionId, action.reason ?? 'lan_user_closed');
        await l.announce();
        return {};
    }
  }
}
