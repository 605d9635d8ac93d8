// The fake native side: one table of commands that answers as the native router does,
// shared by the jsdom FakeShell and the Chromium PageServer. Every entry decodes its
// arguments first, in the router's words ("invalid args `<key>` for command `<name>`:
// <reason>"), then makes its window check with its own code, then gives this
// platform's answer; an unknown name is "Command <name> not found". Later work adds
// entries with `define`; a test scripts answers, errors and delays with `script`.
import { readServiceOrigins, type ServiceOrigins } from '../../serviceOrigins';
import { defineLanCommands, FakeLan } from './fakeLan';
import { definePeerCommands, type FakePeer } from './fakePeer';

/** An error the native side answers: the text that rejects the command's promise. */
export class NativeError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'NativeError';
  }
}

function describeValue(v: unknown): string {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === 'string') return 'string ' + JSON.stringify(v);
  if (Array.isArray(v)) return 'sequence';
  if (typeof v === 'object') return 'map';
  return 'value';
}

type Bits = 8 | 16 | 32 | 64;

/** The router's argument decoder: each key of the payload object by its camelCase name. */
export class Args {
  constructor(
    readonly command: string,
    readonly payload: unknown,
  ) {}

  private find(key: string): { found: boolean; value: unknown } {
    const p = this.payload;
    if (typeof p !== 'object' || p === null || Array.isArray(p) || !Object.hasOwn(p, key)) return { found: false, value: undefined };
    return { found: true, value: (p as Record<string, unknown>)[key] };
  }

  error(key: string, reason: string): NativeError {
    return new NativeError(`invalid args \`${key}\` for command \`${this.command}\`: ${reason}`);
  }

  private typeError(key: string, found: unknown, expected: string): NativeError {
    return this.error(key, `invalid type: ${describeValue(found)}, expected ${expected}`);
  }

  private required(key: string): unknown {
    const { found, value } = this.find(key);
    if (!found) throw this.error(key, `command ${this.command} missing required key ${key}`);
    return value;
  }

  text(key: string): string {
    const v = this.required(key);
    if (typeof v !== 'string') throw this.typeError(key, v, 'a string');
    return v;
  }

  optionalText(key: string): string | null {
    const { value: v } = this.find(key);
    if (v === undefined || v === null) return null;
    if (typeof v !== 'string') throw this.typeError(key, v, 'a string');
    return v;
  }

  boolean(key: string): boolean {
    const v = this.required(key);
    if (typeof v !== 'boolean') throw this.typeError(key, v, 'a boolean');
    return v;
  }

  optionalBoolean(key: string): boolean | null {
    const { value: v } = this.find(key);
    if (v === undefined || v === null) return null;
    if (typeof v !== 'boolean') throw this.typeError(key, v, 'a boolean');
    return v;
  }

  number(key: string): number {
    const v = this.required(key);
    if (typeof v !== 'number') throw this.typeError(key, v, 'f64');
    return v;
  }

  private toUnsigned(key: string, v: unknown, bits: Bits): number {
    const name = `u${bits}`;
    if (typeof v !== 'number' || !Number.isInteger(v)) throw this.typeError(key, v, name);
    if (v < 0 || v > 2 ** bits - 1) throw this.error(key, `invalid value: integer \`${v}\`, expected ${name}`);
    return v;
  }

  unsigned(key: string, bits: Bits = 64): number {
    return this.toUnsigned(key, this.required(key), bits);
  }

  optionalUnsigned(key: string, bits: Bits = 64): number | null {
    const { value: v } = this.find(key);
    if (v === undefined || v === null) return null;
    return this.toUnsigned(key, v, bits);
  }

  signed(key: string, bits: Bits = 64): number {
    const v = this.required(key);
    const name = `i${bits}`;
    if (typeof v !== 'number' || !Number.isInteger(v)) throw this.typeError(key, v, name);
    if (v < -(2 ** (bits - 1)) || v > 2 ** (bits - 1) - 1) throw this.error(key, `invalid value: integer \`${v}\`, expected ${name}`);
    return v;
  }

  /** A present value of any type but null. */
  value(key: string): unknown {
    const v = this.required(key);
    if (v === null) throw this.typeError(key, v, 'a value');
    return v;
  }

  /** A required key whose value may be anything, null included. */
  anyValue(key: string): unknown {
    return this.required(key);
  }

  optionalValue(key: string): unknown {
    const { value: v } = this.find(key);
    return v === undefined || v === null ? null : v;
  }
}

/** What the table needs of the shell it sits behind. */
export interface NativeHost {
  /** Emits `event` to the window `label`; throws NativeError("window_not_found") when it does not exist. */
  emitTo(label: string, event: string, payload: unknown): void | Promise<void>;
  /** The page origin the loopback endpoints admit (the shell's own origin). */
  pageOrigin(): string;
}

export interface NativeCall {
  readonly command: string;
  readonly args: Args;
  /** The calling window. */
  readonly label: string;
  readonly table: NativeTable;
}

export type NativeHandler = (call: NativeCall) => unknown;

/** One scripted outcome of a command: an answer or an error, after a delay or a promise. */
export interface ScriptStep {
  answer?: unknown;
  error?: string;
  delayMs?: number;
  until?: Promise<unknown>;
}

export const DRAFT_LEGAL_STATUS = { accepted: true, canAccept: true, platform: 'linux', preview: true, required: false };

// Commands the legal gate lets through before the documents are accepted.
const LEGAL_OPEN = new Set([
  'legal_status',
  'open_about_link',
  'reveal_main_window',
  'check_release_update',
  'accept_legal_documents',
  'install_release_update',
  'startup_animation_ready',
  'prepare_application_exit',
  'finish_startup_animation',
  'legal_documents_presented',
]);

const ABOUT_KEYS = { email: 'aboutEmail', website: 'aboutWebsite', developer: 'aboutDeveloper', downloads: 'aboutDownloads' } as const;

export interface NativeTableOptions {
  /** The origins block the build under test carries; the release block by default. */
  origins?: ServiceOrigins;
  host?: NativeHost;
}

const UUID_DIGITS = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** The native UUID reader: simple, hyphenated, braced or "urn:uuid:" text; lower-case hyphenated out. */
export function parseUuid(text: string): string | null {
  let digits: string;
  if (text.length === 32 && /^[0-9a-fA-F]{32}$/.test(text)) {
    digits = `${text.slice(0, 8)}-${text.slice(8, 12)}-${text.slice(12, 16)}-${text.slice(16, 20)}-${text.slice(20)}`;
  } else if (text.length === 36) {
    digits = text;
  } else if (text.length === 38 && text.startsWith('{') && text.endsWith('}')) {
    digits = text.slice(1, 37);
  } else if (text.length === 45 && text.startsWith('urn:uuid:')) {
    digits = text.slice(9);
  } else {
    return null;
  }
  return UUID_DIGITS.test(digits) ? digits.toLowerCase() : null;
}

function canonicalDeviceId(id: string): string {
  const uuid = parseUuid(id);
  if (uuid) return uuid;
  if (id.length === 64 && /^[0-9a-fA-F]+$/.test(id)) {
    const head = parseUuid(id.slice(0, 32));
    if (head) return head;
  }
  throw new NativeError('permission_denied');
}

const BASE64URL_TOKEN = /^[A-Za-z0-9_-]{43}$/;

export interface AccountRecord {
  server: string;
  refresh_token: string;
  next_refresh_token: string | null;
}

export class NativeTable {
  private readonly handlers = new Map<string, NativeHandler>();
  private readonly scripts = new Map<string, ScriptStep[]>();
  private readonly running = new Set<string>();
  origins: ServiceOrigins;
  host: NativeHost | null;

  // Facts of the machine and the process the entries answer from.
  hostOnly = false;
  /** The host name, or null when /proc/sys/kernel/hostname cannot be read. */
  hostname: string | null = 'velto-test';
  nativeHostAvailable = true;
  lanLaunch = false;
  /** While true, only the commands the legal gate admits answer. */
  legalGateClosed = false;
  /** What legal_status answers; the shipped draft catalog by default. */
  legalStatus: Record<string, unknown> = { ...DRAFT_LEGAL_STATUS };
  /** The stored account refresh record: undefined when none was ever written. */
  accountRecord: AccountRecord | null | undefined = undefined;
  /** Makes the next writes of the account record fail. */
  accountStorageFails = false;
  /** Links open_about_link opened, in order. */
  readonly openedLinks: string[] = [];
  /** Set once install_release_update asked the shell to end the application. */
  exitRequested = false;
  userExitMarked = false;
  /** The update offer of the last check, if any. */
  updateOffer: { id: string; version: string; currentVersion: string; size: number } | null = null;
  readonly topology = new Map<string, { host: string; controller: string; deadline: number }>();
  readonly lan: FakeLan;
  /** The peer-security service: handshakes, trust store and "/peer" endpoints. */
  readonly peer: FakePeer;
  now: () => number = () => Date.now();

  constructor(options: NativeTableOptions = {}) {
    this.origins = options.origins ?? readServiceOrigins('release');
    this.host = options.host ?? null;
    this.lan = new FakeLan(this);
    defineDefaultCommands(this);
    defineLanCommands(this);
    this.peer = definePeerCommands(this);
  }

  /** Puts the table behind a shell, unless it already sits behind one. */
  attach(host: NativeHost): void {
    this.host ??= host;
  }

  /** Adds or replaces the entry of `name`. */
  define(name: string, handler: NativeHandler): this {
    this.handlers.set(name, handler);
    return this;
  }

  has(name: string): boolean {
    return this.handlers.has(name);
  }

  /** Queues outcomes for `command`; each call takes the next one, then the entry's default. */
  script(command: string, ...steps: ScriptStep[]): this {
    const queue = this.scripts.get(command) ?? [];
    queue.push(...steps);
    this.scripts.set(command, queue);
    return this;
  }

  /** Runs the next scripted step of `command`, or `fallback`; answers or throws. */
  async scripted(command: string, fallback: ScriptStep): Promise<unknown> {
    const step = this.scripts.get(command)?.shift() ?? fallback;
    if (step.delayMs) await new Promise((r) => setTimeout(r, step.delayMs));
    if (step.until) await step.until;
    if (step.error !== undefined) throw new NativeError(step.error);
    return step.answer === undefined ? null : step.answer;
  }

  /** Runs `body` as the one run of `key`; a second call meanwhile fails with `busy`. */
  async exclusive<T>(key: string, busy: string, body: () => Promise<T>): Promise<T> {
    if (this.running.has(key)) throw new NativeError(busy);
    this.running.add(key);
    try {
      return await body();
    } finally {
      this.running.delete(key);
    }
  }

  /** Serves one call; rejects with the NativeError the native side would answer. */
  async invoke(command: string, payload: unknown, label: string): Promise<unknown> {
    if (this.legalGateClosed && !LEGAL_OPEN.has(command)) throw new NativeError('legal_acceptance_required');
    const handler = this.handlers.get(command);
    if (!handler) throw new NativeError(`Command ${command} not found`);
    try {
      const value = await handler({ command, args: new Args(command, payload), label, table: this });
      return value === undefined ? null : value;
    } catch (error) {
      if (error instanceof NativeError) throw error;
      if (typeof error === 'string') throw new NativeError(error);
      throw new NativeError('command_failed');
    }
  }

  async emitTo(label: string, event: string, payload: unknown): Promise<void> {
    if (!this.host) throw new NativeError('window_not_found');
    await this.host.emitTo(label, event, payload);
  }

  pageOrigin(): string {
    return this.host?.pageOrigin() ?? 'velto://localhost';
  }

  /** The origins save_account_refresh accepts: the two service servers and the web site. */
  accountServers(): string[] {
    return [this.origins.web, this.origins.primary, this.origins.secondary];
  }
}

function fail(code: string): never {
  throw new NativeError(code);
}

function requireWindow(label: string, code: string, wanted = 'main'): void {
  if (label !== wanted) fail(code);
}

function validAccountRecord(table: NativeTable, server: string, token: string, next: string | null): boolean {
  return table.accountServers().includes(server) && BASE64URL_TOKEN.test(token) && (next === null || BASE64URL_TOKEN.test(next));
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

const HOST_INPUT_STATUS = { elevated: false, inputAvailable: true, elevationRequired: false, monitorFollowSupported: false, monitorFollow: false };

function defineDefaultCommands(t: NativeTable): void {
  const fixed = (name: string, answer: unknown) => t.define(name, () => answer);
  const denied = (name: string) => t.define(name, () => fail('permission_denied'));

  // The legal gate's own commands, as the draft catalog answers them.
  t.define('legal_status', ({ label, table }) => ({ ...table.legalStatus, canAccept: label === 'main' }));
  fixed('legal_documents_presented', null);
  t.define('accept_legal_documents', ({ args, label, table }) => {
    if (!args.boolean('checked')) fail('legal_acceptance_required');
    requireWindow(label, 'legal_main_required');
    table.legalGateClosed = false;
    return null;
  });

  // Start-up animation and the main window.
  fixed('startup_animation_ready', null);
  fixed('finish_startup_animation', null);
  fixed('reveal_main_window', null);

  // Platform and start-up facts.
  fixed('get_platform_info', 'linux');
  t.define('get_device_display_name', ({ table }) => table.hostname);
  t.define('is_host_helper', ({ table }) => table.hostOnly);
  fixed('is_service_ui', false);
  t.define('native_host_available', ({ table }) => table.nativeHostAvailable);
  t.define('get_or_create_identity', ({ args }) => {
    const deviceName = args.text('deviceName');
    return { deviceId: 'a'.repeat(64), deviceName };
  });
  t.define('open_about_link', ({ args, label, table }) => {
    const link = args.text('link');
    const key = ABOUT_KEYS[link as keyof typeof ABOUT_KEYS];
    if (label !== 'main' || !Object.hasOwn(ABOUT_KEYS, link) || !key) fail('link_unavailable');
    table.openedLinks.push(table.origins[key]);
    return null;
  });
  t.define('prepare_application_exit', ({ label, table }) => {
    requireWindow(label, 'input_main_window_required');
    table.userExitMarked = true;
    return null;
  });
  t.define('confirm_user_action', ({ args }) => {
    const title = args.text('title');
    const message = args.text('message');
    const valid = utf8Length(title) <= 256 && utf8Length(message) <= 1024 && !title.includes('\0') && !message.includes('\0');
    fail(valid ? 'confirmation_unsupported' : 'invalid_confirmation');
  });
  t.define('modern_shell_operation', ({ args, label }) => {
    args.boolean('register');
    requireWindow(label, 'shell_main_window_required');
    return 'unsupported';
  });

  // Service UI, machine host and service answers of this platform.
  for (const name of ['service_ui_ready', 'service_ui_restore', 'service_ui_confirm_end', 'read_service_diagnostics']) denied(name);
  for (const name of ['service_chat_request', 'service_resource_request']) {
    t.define(name, ({ args }) => {
      args.anyValue('request');
      fail('permission_denied');
    });
  }
  t.define('check_managed_service_target', ({ args, label }) => {
    args.text('identityId');
    requireWindow(label, 'permission_denied');
    return null;
  });
  t.define('installation_diagnostics_enabled', ({ args, label }) => {
    args.optionalBoolean('enabled');
    requireWindow(label, 'permission_denied');
    return null;
  });
  t.define('service_connection_password', ({ args, label, table }) => {
    for (const key of ['server', 'ownerId', 'identityId', 'action']) args.text(key);
    args.optionalText('password');
    fail(label === 'main' && !table.hostOnly ? 'service_password_storage_failed' : 'permission_denied');
  });
  t.define('machine_host_status', ({ label }) => {
    requireWindow(label, 'machine_main_window_required');
    return { enabled: false, installed: false, running: false, serviceName: '' };
  });
  const machine = (accepted: boolean) => fail(accepted ? 'machine_platform_unsupported' : 'machine_main_window_required');
  t.define('desktop_host_status', ({ label }) => machine(label === 'main'));
  t.define('open_host_setup', ({ label, table }) => machine(label === 'main' && !table.hostOnly));
  // Every argument is decoded, and the first failure is answered.
  const decodeAll = (args: Args, decoders: ((a: Args) => unknown)[]) => {
    let first: unknown = null;
    for (const d of decoders) {
      try {
        d(args);
      } catch (error) {
        first ??= error;
      }
    }
    if (first) throw first;
  };
  const text = (k: string) => (a: Args) => a.text(k);
  const flag = (k: string) => (a: Args) => a.boolean(k);
  const maybeFlag = (k: string) => (a: Args) => a.optionalBoolean(k);
  t.define('enroll_machine_host', ({ args, label, table }) => {
    decodeAll(args, [
      text('ticket'),
      text('deviceName'),
      maybeFlag('allowSecureAttention'),
      text('server'),
      maybeFlag('startWithWindows'),
      maybeFlag('preventIdleSleep'),
      maybeFlag('clipboardText'),
      maybeFlag('clipboardImage'),
      maybeFlag('fileTransfer'),
    ]);
    machine(label === 'main' && table.hostOnly);
  });
  t.define('set_machine_service_preferences', ({ args, label }) => {
    decodeAll(args, [
      flag('startWithWindows'),
      flag('preventIdleSleep'),
      maybeFlag('allowSecureAttention'),
      maybeFlag('clipboardText'),
      maybeFlag('clipboardImage'),
      maybeFlag('fileTransfer'),
    ]);
    machine(label === 'main');
  });
  t.define('restart_machine_host', ({ label }) => machine(label === 'main'));
  t.define('disable_machine_host', ({ label }) => machine(label === 'main'));
  t.define('configure_desktop_host', ({ args, label }) => {
    decodeAll(args, [flag('enabled'), flag('allowSecureAttention')]);
    machine(label === 'main');
  });

  // Host refresh secrets: kept only on another platform.
  t.define('save_host_refresh', ({ args, label, table }) => {
    const server = args.text('server');
    const token = args.text('refreshToken');
    if (!table.hostOnly || label !== 'main') fail('host_main_window_required');
    if (utf8Length(server) > 512 || utf8Length(token) < 20 || utf8Length(token) > 512) fail('Invalid Host refresh secret');
    fail('Windows only');
  });
  t.define('load_host_refresh', ({ label, table }) => {
    if (!table.hostOnly || label !== 'main') fail('host_main_window_required');
    fail('Windows only');
  });
  t.define('clear_host_refresh', ({ label }) => {
    requireWindow(label, 'host_main_window_required');
    fail('Windows only');
  });

  // The controller keyboard route: refused on this platform, in the viewer's own words.
  t.define('set_controller_keyboard_enabled', ({ args, label }) => {
    args.boolean('enabled');
    fail(label.startsWith('remote-') ? 'Native Controller keyboard routing is Windows only' : 'Controller viewer required');
  });

  // The account refresh record, kept as the owner-only private record would be.
  t.define('save_account_refresh', ({ args, label, table }) => {
    const server = args.text('server');
    const token = args.text('refreshToken');
    const next = args.optionalText('nextRefreshToken');
    requireWindow(label, 'account_main_window_required');
    if (!validAccountRecord(table, server, token, next) || table.accountStorageFails) fail('account_persistence_failed');
    table.accountRecord = { server, refresh_token: token, next_refresh_token: next };
    return null;
  });
  t.define('load_account_refresh', ({ label, table }) => {
    requireWindow(label, 'account_main_window_required');
    const record = table.accountRecord;
    if (record === undefined || record === null) return null;
    if (!validAccountRecord(table, record.server, record.refresh_token, record.next_refresh_token)) fail('account_persistence_failed');
    return { server: record.server, refresh_token: record.refresh_token, next_refresh_token: record.next_refresh_token };
  });
  t.define('clear_account_refresh', ({ label, table }) => {
    requireWindow(label, 'account_main_window_required');
    if (table.accountStorageFails) fail('account_logout_failed');
    table.accountRecord = null;
    return null;
  });

  // The identities desk's messages between window "main" and "identities-desk".
  t.define('identity_desk_message', async ({ args, label, table }) => {
    const payload = args.value('payload');
    if (JSON.stringify(payload).length > 131072) fail('identity_desk_unavailable');
    const kind =
      typeof payload === 'object' && payload !== null && typeof (payload as { type?: unknown }).type === 'string'
        ? (payload as { type: string }).type
        : '';
    let target: string;
    if (label === 'main' && (kind === 'result' || kind === 'snapshot')) target = 'identities-desk';
    else if (label === 'identities-desk' && (kind === 'action' || kind === 'ready')) target = 'main';
    else fail('identity_desk_unavailable');
    try {
      await table.emitTo(target, 'velto:identity-desk', payload);
    } catch {
      fail('identity_desk_unavailable');
    }
    return null;
  });

  // Session topology: who controls whom, without loops.
  t.define('set_session_topology', ({ args, label, table }) => {
    const sessionId = args.text('sessionId');
    const hostId = args.text('hostDeviceId');
    const controllerId = args.text('controllerDeviceId');
    const leaseMs = args.unsigned('leaseMs');
    requireWindow(label, 'input_main_window_required');
    if (leaseMs === 0) {
      table.topology.delete(sessionId);
      return null;
    }
    if (leaseMs > 35000) fail('permission_denied');
    const host = canonicalDeviceId(hostId);
    const controller = canonicalDeviceId(controllerId);
    if (host === controller) fail('self_connection');
    if (!parseUuid(sessionId)) fail('permission_denied');
    const now = table.now();
    for (const [key, link] of table.topology) if (link.deadline <= now) table.topology.delete(key);
    const existing = table.topology.get(sessionId);
    if (existing && (existing.host !== host || existing.controller !== controller)) fail('permission_denied');
    const stack = [host];
    const visited = new Set<string>();
    while (stack.length > 0) {
      const device = stack.pop()!;
      if (device === controller) fail('connection_cycle');
      if (visited.has(device)) continue;
      visited.add(device);
      for (const [other, link] of table.topology) if (other !== sessionId && link.controller === device) stack.push(link.host);
    }
    table.topology.set(sessionId, { host, controller, deadline: now + leaseMs });
    return null;
  });

  // Updates and the network probe, scripted by the test.
  t.define('check_release_update', ({ label, table }) => {
    if (label !== 'main' || table.hostOnly) fail('update_permission_denied');
    return table.exclusive('update', 'update_busy', async () => {
      const answer = await table.scripted('check_release_update', { answer: null });
      if (answer && typeof answer === 'object' && typeof (answer as { id?: unknown }).id === 'string') {
        table.updateOffer = answer as NativeTable['updateOffer'];
      }
      return answer;
    });
  });
  t.define('install_release_update', ({ args, label, table }) => {
    const offerId = args.text('offerId');
    if (label !== 'main' || table.hostOnly) fail('update_permission_denied');
    return table.exclusive('update', 'update_busy', async () => {
      if (!table.updateOffer || table.updateOffer.id !== offerId) fail('update_expired');
      const answer = await table.scripted('install_release_update', { answer: null });
      table.exitRequested = true;
      return answer;
    });
  });
  t.define('probe_server_network', ({ args, label, table }) => {
    const index = args.unsigned('serverIndex', 8);
    requireWindow(label, 'network_main_window_required');
    // The servers the probe knows: primary, secondary, then the web site.
    if (index >= 3) fail('invalid_server');
    return table.exclusive('probe', 'network_probe_pending', () =>
      table.scripted('probe_server_network', { answer: { status: 'reachable', httpStatus: 200 } }),
    );
  });

  // Peer records: the service itself is the FakePeer (fakePeer.ts).
  t.define('machine_peer_trust', ({ args, label }) => {
    args.anyValue('keys');
    fail(label === 'main' ? 'machine_platform_unsupported' : 'peer_main_window_required');
  });

  // Host input permission of this desktop (X11 here).
  const inputMain = (label: string) => requireWindow(label, 'input_main_window_required');
  t.define('get_host_input_permission', ({ label }) => {
    inputMain(label);
    return null;
  });
  t.define('prepare_host_input_permission', ({ label }) => {
    inputMain(label);
    return { ...HOST_INPUT_STATUS };
  });
  t.define('disable_host_input_permission', ({ label }) => {
    inputMain(label);
    return null;
  });
  t.define('set_host_sharing_permission', ({ args, label }) => {
    args.text('owner');
    args.boolean('enabled');
    inputMain(label);
    return null;
  });

  // Shell send and the history's clipboard: nothing pending.
  const shellSendMain = (label: string) => requireWindow(label, 'shell_send_unavailable');
  t.define('list_shell_file_requests', ({ label }) => {
    shellSendMain(label);
    return [];
  });
  t.define('take_shell_selection_error', ({ label }) => {
    shellSendMain(label);
    return null;
  });
  t.define('dismiss_shell_file_request', ({ args, label }) => {
    args.text('requestId');
    shellSendMain(label);
    return null;
  });
  t.define('list_file_send_targets', ({ label }) => {
    requireWindow(label, 'file_session_unavailable');
    return [];
  });
  t.define('set_clipboard_text', ({ args }) => {
    args.text('text');
    return null;
  });
}
