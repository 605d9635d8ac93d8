// One remote session on either side, host or controller, from its start to its
// clean-up: the session channel and its reconnection within the lease, the native
// leases (topology, host grant, file), the heartbeat, the dispatch of every received
// message to its owner, and the end of the session with a reason code.
//
// `SessionRuntime` belongs to one session view. Whenever one of its start inputs
// changes (client, session id, login id, start condition, role) the running `Run` is
// cleaned up completely and the next one starts only after that clean-up finished, so
// a new run never overlaps the previous run's revocations. Every other input is read
// live on every use.
//
// Frames and monitors, input, the peer transport and the session tools are `SessionTool`s
// that plug in through `SessionTools`; a tool that is not plugged in drops its messages.
//
// Everything runs on the page's one event loop. After every await a run re-checks that
// it still runs, that the channel it started with is still the current one and open,
// and that the deadline is ahead; work that fails that test is dropped.
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import { shell } from '../../lib/shell';
import { recordRelayInterruption, relayCloseReason } from '../diagnostics/sessionAudit';
import type { FileDiagnostics, FileRoutePort } from '../files/fileTransfer';
import type { Session } from '../online/client';
import type { ChannelCloseEvent, RemoteSessionClient, SessionChannel } from '../online/relay';
import { grantHostInput, hostLeaseMs, MAX_HOST_LEASE_MS, renewHostInput, SerialChain, type HostGrantDoors, type HostGrantState, type HostSessionClient } from './hostGrant';
import { HostInputBridge, type HostInputStatus, type MonitorContext, type RequestFunction } from './hostInputBridge';
import { errorCode, HostInputQueue } from './hostInputQueue';
import type { PeerContext } from './secureChannel';
import { dispatchSessionMessage, isFileDataType, isObject, SessionSequence, type SessionPayload } from './sessionMessages';

export type Role = 'host' | 'controller';

export const FRAME_TICK_MS = 40;
export const RENEWAL_MS = 2000;
export const RECONNECT_PAUSE_MS = 1000;
export const MAX_LEASE_MS = MAX_HOST_LEASE_MS;
/** Key codes of Ctrl, Alt and the system keys: an input with one of them held counts as a shortcut. */
export const MODIFIER_KEY_CODES: readonly number[] = [17, 18, 91, 92, 162, 163, 164, 165];

/** Reasons the runtime ends a session with; each has its text under "identity.errors.". */
export const END_REASONS = [
  'lease_expired',
  'relay_reconnect_timeout',
  'connection_cycle',
  'host_busy',
  'capture_failed',
  'server_unavailable',
  'lan_connection_lost',
  'relay_policy_closed',
  'peer_context_invalid',
  'peer_session_unavailable',
  'session_revoked',
  'malformed_message',
] as const;

/** The translation key of an end reason; the LAN application shows a lost LAN channel in its own words. */
export function endReasonKey(reason: string): string {
  return reason === 'lan_connection_lost' ? 'identity.lanConnectionLost' : `identity.errors.${reason}`;
}

/** A start-up failure's reason: its own code when that is one of the two topology refusals. */
export function startFailureReason(error: unknown, role: Role, lan: boolean): string {
  const code = errorCode(error, '');
  if (code === 'connection_cycle' || code === 'host_busy') return code;
  if (role === 'host') return 'capture_failed';
  return lan ? 'lan_connection_lost' : 'server_unavailable';
}

/** The topology lease of one renewal: what is left until the deadline, 1 ms to 35 s. */
export function topologyLeaseMs(deadline: number, now: number): number {
  const left = Math.floor(deadline - now);
  return Math.min(MAX_LEASE_MS, Math.max(1, Number.isFinite(left) ? left : 1));
}

export interface ClipboardModes {
  text: boolean;
  image: boolean;
  file: boolean;
}

export interface SessionClient extends RemoteSessionClient {
  /** Only carries user resources; another party owns capture and input. */
  resourcesOnly?: boolean;
}

/** The usage record of the controller's sessions; absent, nothing is counted. */
export interface SessionUsage {
  begin(sessionId: string, mode: 'lan' | 'internet'): void;
  input(sessionId: string, modifierHeld: boolean, event?: Record<string, unknown>): void;
  file(sessionId: string, bytes: number, route: string): void;
  end(sessionId: string): void;
}

export interface RuntimeInputs {
  client: SessionClient | null;
  loginId: string | null;
  session: Session | null;
  /** The host user's local consent (always false on a controller). */
  locallyAllowed: boolean;
  /** Monotonic milliseconds at which the session's lease ends. */
  leaseDeadline: number;
  clipboardModes: ClipboardModes;
  inputAllowed?: boolean;
}

export interface TransportStatus {
  path: string;
  rtt: number | null;
  inputPath?: string;
  filePath?: string | null;
}

/** What the runtime itself publishes; the tools add their fields. */
export interface RuntimeSnapshot {
  sessionId: string | null;
  role: Role | null;
  phase: 'idle' | 'starting' | 'attached' | 'authenticated' | 'suspended' | 'stopped';
  stats: { fps: number; kbps: number; rtt: number };
  transport: TransportStatus;
  transportReconnecting: boolean;
  supportsDiagnostics: boolean;
  supportsInputRecovery: boolean;
  supportsWallpaper: boolean;
  [field: string]: unknown;
}

/** The features of an "authenticated" message. */
export type SessionFeatures = Record<string, unknown>;

/** The steps of the clean-up at which tools release what they hold, in this order. */
export type CleanupStep =
  /** Pending input recovery cancelled, queued input discarded, follow click forgotten. */
  | 'input'
  /** Chat bridge closed, printer bridge stopping (awaited before the clean-up completes). */
  | 'bridges'
  /** Running false: the diagnostics timer stops and the collector flushes. */
  | 'diagnostics'
  /** The tools' own timers (monitor, monitor request, desktop state, clipboard). */
  | 'timers'
  /** Wallpaper owner and audio capture stopped, batch approval and receive plan cleared, peer transport closed (awaited before the host's revocations). */
  | 'channel'
  /** The file transfer released (awaited before the file lease is revoked). */
  | 'files';

/** A tool's view of the run it belongs to. */
export interface RunContext {
  readonly sessionId: string;
  readonly role: Role;
  readonly ownsDesktop: boolean;
  readonly online: boolean;
  readonly session: () => Session;
  readonly client: SessionClient;
  /** Running, `channel` (default: the current one) current and open, and the deadline ahead. */
  live(channel?: SessionChannel | null): boolean;
  readonly channel: () => SessionChannel | null;
  readonly authenticated: () => boolean;
  /** Sends one message with the next sequence; false when the channel could not take it. */
  send(type: string, fields?: Record<string, unknown>): boolean;
  /** As `send`, but always raw on the session channel itself, never through the peer transport. */
  sendRaw(type: string, fields?: Record<string, unknown>): boolean;
  /** As `send`, answering the message's envelope sequence, or null when it was not sent. */
  sendNumbered(type: string, fields?: Record<string, unknown>): number | null;
  /** Running and before the deadline, whatever the channel does. */
  readonly running: () => boolean;
  /** What the current channel and the peer transport buffer together, in bytes. */
  readonly bufferedBytes: () => number;
  /** Outgoing input of the old stream is void: a new input generation, nothing forwarded as pressed any more. */
  resetInput(): void;
  /** The host only: grants native input again for the current monitor context; rejects on a failure. */
  regrantInput(): Promise<void>;
  /** The controller acknowledged a frame the viewer decoded. */
  frameDecoded(): void;
  readonly now: () => number;
  readonly deadline: () => number;
  /** The resource flags, re-evaluated on every use. */
  readonly flags: () => ClipboardModes;
  readonly peerModes: () => ClipboardModes;
  readonly features: () => SessionFeatures;
  readonly invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  /** Ends the session with `reason` (acts only while running). */
  stop(reason: string): void;
  /** Tells the view that the snapshot changed. */
  changed(): void;
  readonly inputGeneration: () => number;
  /** Voids queued outgoing input (recovery, monitor change); answers the new generation. */
  bumpInputGeneration(): number;
  /** The session's permissions allow input now. */
  readonly inputAllowed: () => boolean;
  /**
   * The controller's hand-off of one "input" message to the channel; false when it was
   * not taken. What it forwards as pressed is released on reconnect and clean-up.
   */
  handOffInput(event: Record<string, unknown>, fields: Record<string, unknown>): boolean;
  /** Forgets what the hand-off forwarded as pressed, without releasing it. */
  forgetForwarded(): void;
  readonly fileGeneration: () => number;
  bumpFileGeneration(): number;
  readonly wallpaperChain: SerialChain;
  readonly fileChain: SerialChain;
  /** The host's grant, input queue and "/input" client; null on other sides. */
  readonly grant: HostGrantState | null;
  readonly hostQueue: HostInputQueue | null;
  readonly hostBridge: HostInputBridge | null;
  /** The monitor context input goes with now; set by the frames tool. */
  monitorContext: MonitorContext | null;
  /** The host started a screen capture in this run (the clean-up stops it). */
  captureStarted(): void;
  /** Renews the file lease on the file chain. */
  renewFileLease(): Promise<void>;
  /** Counts one verified finished file of the session. */
  countFile(bytes: number, route: string): void;
  /** The peer transport only: sends a whole envelope text raw on the current channel (throws when there is none). */
  relay(text: string): void;
  /** The peer transport only: an envelope it admitted, fed in as if it came from the channel, marked as peer data. */
  deliverFromPeer(envelope: Record<string, unknown>): void;
  /** The peer transport only: its route report, merged into the transport status (the file path is kept). */
  transportStatus(status: TransportStatus): void;
  /** The peer transport only: it fell back to the relay; `fileOnPeer` when a file transfer ran on it. */
  peerFallback(fileOnPeer: boolean): void;
  /** The file routes only: the session's next envelope sequence. */
  nextSequence(): number;
  /** The file routes only: their state, and the ready route shown as the transport's file path. */
  fileRouteStatus(state: 'connecting' | 'ready' | 'unavailable' | 'busy', route: string | null): void;
  /** The file routes only: a route failed under an active transfer, or the policy changed under one. */
  fileFallback(): void;
}

/**
 * One plug-in of the runtime: frames and monitors, input, the peer transport, or a
 * session tool. Every hook is optional; a hook that throws never stops the runtime
 * except through `message`, whose failure ends the session with "malformed_message".
 */
export interface SessionTool {
  /** Message types this tool receives (the catalogue's names). */
  readonly types?: readonly string[];
  /** Start-up: the frames tool's first monitor check and early capture (host, before the channel opens), the clipboard baseline. */
  start?(run: RunContext): Promise<void> | void;
  /** Every 40 ms after the deadline check while running (the host's frame pull). */
  tick?(run: RunContext): void;
  /** A channel was attached (the first one and every reconnected one). */
  attach?(run: RunContext, channel: SessionChannel): void;
  /** The channel's "authenticated" message, with its features. */
  authenticated?(run: RunContext, features: SessionFeatures): void;
  /** A received message of one of `types`; `fromPeer` when the peer transport delivered it. */
  message?(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>, fromPeer: boolean): void;
  /** The current channel closed. */
  close?(run: RunContext, closure: { code: number; reason: string }): void;
  /** One step of the clean-up; a returned promise is awaited where the step says so. */
  cleanup?(run: RunContext, step: CleanupStep): Promise<void> | void;
  /** Fields this tool adds to the snapshot (of `run`, or of the tool's latest run when absent). */
  snapshot?(run?: RunContext): Record<string, unknown>;
  /** The peer transport only: takes one outgoing text ("sent"), refuses it, or has no live transport ("none"). */
  route?(text: string, type: string | null): 'sent' | 'refused' | 'none';
  /** The peer transport only: the relay-path admission of a received envelope. */
  observeRelay?(envelope: Record<string, unknown>): boolean;
  /** Publishes the host's desktop status (the frames tool, else the input tool). */
  publishDesktop?(run: RunContext, follow?: NonNullable<HostInputStatus['monitorFollow']>): void;
  /** The input tool only: the host input queue's release of held input. */
  releaseInput?(run: RunContext): Promise<unknown>;
  /** The input tool only: the host input queue failed with `code`. */
  inputFailed?(run: RunContext, code: string): void;
  /** The input tool only: the controller's ordered send with its refusals and back-pressure. */
  sendInput?(event: Record<string, unknown>, precise?: boolean, observed?: MonitorContext | null): Promise<boolean> | boolean;
  /** The frames tool only, host: a follow onto this display may be announced now. */
  followTarget?(run: RunContext, displayId: string): boolean;
  /** The frames tool only, controller: the follow request id an outgoing input carries, if any. */
  followInput?(run: RunContext, event: Record<string, unknown>): string | undefined;
  /** The frames tool only, controller: the input that carried `requestId` was not handed off. */
  followRefused?(run: RunContext, requestId: string): void;
  /** The files tool only: a file data message could not take its route. */
  routeFailed?(run: RunContext, type: string): void;
  /** The peer transport fell back to the relay: drop what was in flight on it (the frame in flight, queued input). */
  transportFallback?(run: RunContext, fileOnPeer: boolean): void;
  /** The files tool only: the file route fell back; what ran on it ends as failed. */
  fileFallback?(run: RunContext): void;
  /** The files tool only: the file routes' state report. */
  fileRouteStatus?(run: RunContext, state: 'connecting' | 'ready' | 'unavailable' | 'busy'): void;
  /** The local resource modes or the session's allowances changed. */
  modesChanged?(run: RunContext): void;
  /** The peer transport only: its file-route operations while one runs (online). */
  fileRoutes?(): FileRoutePort | null;
  /** The diagnostics tool only: the collector of the running session, if any. */
  collector?(): FileDiagnostics | null;
}

export interface SessionTools {
  frames?: SessionTool;
  input?: SessionTool;
  transport?: SessionTool;
  files?: SessionTool;
  clipboard?: SessionTool;
  printers?: SessionTool;
  audio?: SessionTool;
  wallpaper?: SessionTool;
  chat?: SessionTool;
  diagnostics?: SessionTool;
}

type ToolName = keyof SessionTools;

/** Who receives a handler message by default when its tool declares no types. */
const DEFAULT_TYPES: Record<ToolName, readonly string[]> = {
  frames: ['frame', 'frame_ack', 'profile'],
  input: ['input', 'desktop_status', 'desktop_state', 'secure_attention', 'secure_attention_status', 'input_recovery', 'input_recovery_status'],
  transport: [],
  files: ['file_offer', 'file_accept', 'file_chunk', 'file_ack', 'file_complete', 'file_result', 'file_cancel', 'file_route_probe', 'file_route_ready', 'file_drag_request', 'file_drag_result'],
  clipboard: ['clipboard', 'clipboard_image'],
  printers: [],
  audio: ['audio_mode', 'audio_status', 'audio_chunk'],
  wallpaper: ['wallpaper_mode', 'wallpaper_status'],
  chat: [],
  diagnostics: ['diagnostic_batch'],
};

/** The order hooks run in: what the authenticated step and the clean-up name first comes first. */
const TOOL_ORDER: readonly ToolName[] = ['printers', 'chat', 'diagnostics', 'wallpaper', 'frames', 'input', 'clipboard', 'audio', 'files', 'transport'];

export interface RuntimeDoors {
  /** Monotonic milliseconds. */
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  random: (bytes: Uint8Array) => Uint8Array;
  /** The "/input" client's requests. */
  fetch?: RequestFunction;
}

const pageDoors = (): RuntimeDoors => ({
  now: () => performance.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  invoke: (command, args) => shell().invoke(command, args),
  random: (bytes) => crypto.getRandomValues(bytes),
});

export interface SessionRuntimeOptions {
  onStopped: (sessionId: string, reason: string) => void;
  onChange?: (snapshot: RuntimeSnapshot) => void;
  tools?: SessionTools;
  usage?: SessionUsage;
  doors?: Partial<RuntimeDoors>;
}

/** The role of this login in `session`: none when both login ids are equal. */
export function roleOf(session: Session | null, loginId: string | null): Role | null {
  if (!session || !loginId || session.hostLoginId === session.controllerLoginId) return null;
  if (session.hostLoginId === loginId) return 'host';
  if (session.controllerLoginId === loginId) return 'controller';
  return null;
}

function startCondition(inputs: RuntimeInputs, role: Role | null): boolean {
  if (!role || !inputs.session?.id || !inputs.loginId || !inputs.client) return false;
  return role === 'host' ? inputs.locallyAllowed === true : inputs.session.state === 'active';
}

const swallow = (): void => undefined;

/** The peer transport refused a message; the routing send throws it so that `send` answers false. */
export class PeerRefusal extends Error {
  constructor() {
    super('peer_send_refused');
  }
}

function hex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

/** The runtime of one session view. */
export class SessionRuntime {
  private inputs: RuntimeInputs | null = null;
  private run: Run | null = null;
  private runKey: unknown[] | null = null;
  private teardown: Promise<void> = Promise.resolve();
  readonly doors: RuntimeDoors;

  constructor(readonly options: SessionRuntimeOptions) {
    this.doors = { ...pageDoors(), ...options.doors };
  }

  get current(): Run | null {
    return this.run;
  }

  /** The latest inputs; a run reads them live. */
  get latest(): RuntimeInputs | null {
    return this.inputs;
  }

  /** Takes the view's inputs; starts, restarts or ends the run when a start input changed. */
  update(inputs: RuntimeInputs): void {
    const previousDeadline = this.inputs?.leaseDeadline;
    const previousFlags = this.run?.flags();
    this.inputs = inputs;
    const role = roleOf(inputs.session, inputs.loginId);
    const go = startCondition(inputs, role);
    const key = go ? [inputs.client, inputs.session!.id, inputs.loginId, role] : null;
    const same = key !== null && this.runKey !== null && key.every((v, i) => v === this.runKey![i]);
    if (!same) {
      // Still no run to start: nothing changed, and announcing a change would make the
      // view feed the same inputs back for ever.
      if (key === null && this.runKey === null) return;
      if (this.run) void this.cleanupRun();
      this.runKey = key;
      if (key) this.run = new Run(this, role!, inputs.client!, inputs.session!.id, this.teardown);
      this.changed();
      return;
    }
    const run = this.run!;
    if (previousDeadline !== undefined && inputs.leaseDeadline > previousDeadline) run.deadlineRaised();
    const flags = run.flags();
    if (previousFlags && (flags.text !== previousFlags.text || flags.image !== previousFlags.image || flags.file !== previousFlags.file)) {
      run.modesChanged();
    }
    if (inputs.session?.peerTransportConnected === false && run.online) run.interruptChannel();
  }

  /** Cleans the current run up (the end of the view, or its removal after a stop); answers one completion. */
  shutdown(): Promise<void> {
    if (!this.run) return this.teardown;
    return this.cleanupRun();
  }

  private cleanupRun(): Promise<void> {
    const run = this.run!;
    this.run = null;
    this.runKey = null;
    const done = run.cleanup();
    this.teardown = done;
    this.changed();
    return done;
  }

  /** The snapshot of the current run, or an idle one. */
  snapshot(): RuntimeSnapshot {
    return (
      this.run?.snapshot() ?? {
        sessionId: null,
        role: null,
        phase: 'idle',
        stats: { fps: 0, kbps: 0, rtt: 0 },
        transport: { path: 'wss', rtt: null },
        transportReconnecting: false,
        supportsDiagnostics: false,
        supportsInputRecovery: false,
        supportsWallpaper: false,
      }
    );
  }

  /** A tool or the runtime changed what the snapshot shows. */
  changed(): void {
    this.options.onChange?.(this.snapshot());
  }

  /**
   * The controller's input: through the input tool when it has a send of its own (its
   * answer comes later; true here means it took the event), else the run's hand-off
   * (see `Run.sendInput`).
   */
  sendInput(event: Record<string, unknown>, precise = false, observed?: MonitorContext | null): boolean {
    const tool = this.options.tools?.input;
    if (tool?.sendInput) {
      if (!this.run) return false;
      void Promise.resolve(tool.sendInput(event, precise, observed)).catch(swallow);
      return true;
    }
    return this.run?.sendInput(event) ?? false;
  }

  /** The chat tool's operations, when one is plugged in and a bridge runs. */
  private chatTool(): { sendChat?(text: string): boolean; readChat?(): void; clearChat?(): void } | undefined {
    return this.run ? (this.options.tools?.chat as { sendChat?(text: string): boolean } | undefined) : undefined;
  }

  /** Sends one chat message; false when no bridge runs or the bridge refused it. */
  sendChat(text: string): boolean {
    return this.chatTool()?.sendChat?.(text) ?? false;
  }

  /** Marks the live conversation read. */
  readChat(): void {
    this.chatTool()?.readChat?.();
  }

  /** Empties the live conversation (its received ids stay remembered). */
  clearChat(): void {
    this.chatTool()?.clearChat?.();
  }
}

/** One run of a session: made afresh at every start. */
export class Run {
  running = true;
  private authenticatedFlag = false;
  private suspended = false;
  private relayInterrupted = false;
  private reconnecting = false;
  private stopReason: string | null = null;
  private current: SessionChannel | null = null;
  private rawSend: ((text: string) => void) | null = null;
  readonly sequence = new SessionSequence();
  private featureSet: SessionFeatures = {};
  private supports = { diagnostics: false, inputRecovery: false, wallpaper: false };
  private readonly pending = new Map<string, number>();
  private stats = { fps: 0, kbps: 0, rtt: 0 };
  private transport: TransportStatus;
  private transportReconnecting = false;
  private peer: ClipboardModes = { text: false, image: false, file: false };
  private bridges = { chat: false, printers: false };
  private inputGen = 0;
  private fileGen = 0;
  private readonly forwardedKeys = new Set<number>();
  private readonly forwardedButtons = new Set<string>();
  private modesAnnounced = false;
  /** A machine session's announcement after the channel's first decoded frame went out. */
  private machineAnnounced = false;
  private captured = false;
  private lastDeadline: number;
  private readonly timers = new Map<string, unknown>();
  readonly topologyChain = new SerialChain();
  readonly fileChain = new SerialChain();
  readonly wallpaperChain = new SerialChain();
  readonly grant: HostGrantState | null = null;
  readonly hostQueue: HostInputQueue | null = null;
  readonly hostBridge: HostInputBridge | null = null;
  private readonly owner = {};
  private readonly startup: Promise<void>;
  private cleaning: Promise<void> | null = null;
  readonly online: boolean;
  readonly ownsDesktop: boolean;
  readonly context: RunContext;
  private readonly tools: SessionTools;
  private readonly typeOwner = new Map<string, SessionTool>();

  constructor(
    private readonly view: SessionRuntime,
    readonly role: Role,
    readonly client: SessionClient,
    readonly sessionId: string,
    previousTeardown: Promise<void>,
  ) {
    this.online = client.mode !== 'lan';
    this.ownsDesktop = role === 'host' && client.resourcesOnly !== true;
    this.transport = { path: this.online ? 'wss' : 'lan', rtt: null };
    this.lastDeadline = this.deadline();
    this.tools = view.options.tools ?? {};
    for (const name of TOOL_ORDER) {
      const tool = this.tools[name];
      if (!tool) continue;
      for (const type of tool.types ?? DEFAULT_TYPES[name]) this.typeOwner.set(type, tool);
    }
    if (this.ownsDesktop) {
      const doors = view.doors;
      const bridgeOpener = client.openHostInputBridge
        ? (requestId?: string) => client.openHostInputBridge!(requestId)
        : (requestId?: string) =>
            doors.invoke('open_host_input_bridge', requestId === undefined ? { sessionId } : { sessionId, requestId });
      this.hostBridge = new HostInputBridge(
        sessionId,
        () => this.running && !this.suspended && this.inputAllowed() && this.doors.now() < this.deadline(),
        bridgeOpener,
        doors.fetch,
      );
      this.grant = {
        sessionId,
        running: true,
        deadline: this.deadline(),
        consent: true,
        allowed: this.inputAllowed(),
        suspended: false,
        context: null,
        nativeContext: null,
        bridge: this.hostBridge,
        bridgeOpen: false,
        inputPaused: false,
        inputFailure: null,
        recovering: false,
        followSupported: false,
        chain: new SerialChain(),
      };
      this.hostQueue = new HostInputQueue({
        recover: () => {
          const input = this.tools.input;
          return input?.releaseInput ? input.releaseInput(this.context) : this.hostBridge!.release();
        },
        report: (code) => {
          this.tool('input', (t) => t.inputFailed?.(this.context, code));
          this.view.changed();
        },
        now: doors.now,
      });
    }
    this.context = this.makeContext();
    this.startup = this.start(previousTeardown);
  }

  private get doors(): RuntimeDoors {
    return this.view.doors;
  }

  private inputs(): RuntimeInputs {
    return this.view.latest!;
  }

  /** The latest record of this run's session (the last one seen once the view moved on). */
  session(): Session {
    const s = this.inputs().session;
    if (s && s.id === this.sessionId) this.lastSession = s;
    return this.lastSession!;
  }
  private lastSession: Session | null = null;

  deadline(): number {
    return this.inputs().leaseDeadline;
  }

  private ahead(): boolean {
    return this.doors.now() < this.deadline();
  }

  private inputAllowed(): boolean {
    return this.inputs().inputAllowed !== false;
  }

  flags(): ClipboardModes {
    const modes = this.inputs().clipboardModes;
    const s = this.inputs().session;
    return {
      text: modes.text === true && s?.clipboardAllowed === true,
      image: modes.image === true && s?.imageAllowed === true,
      file: modes.file === true && s?.fileAllowed === true,
    };
  }

  /** Running, `channel` current and open, before the deadline. */
  live(channel: SessionChannel | null = this.current): boolean {
    return this.running && channel !== null && channel === this.current && channel.readyState === 1 && this.ahead();
  }

  private makeContext(): RunContext {
    const run = this;
    return {
      sessionId: this.sessionId,
      role: this.role,
      ownsDesktop: this.ownsDesktop,
      online: this.online,
      session: () => this.session(),
      client: this.client,
      live: (channel) => this.live(channel ?? this.current),
      channel: () => this.current,
      authenticated: () => this.authenticatedFlag,
      send: (type, fields) => this.send(type, fields),
      sendRaw: (type, fields) => this.sendRaw(type, fields),
      sendNumbered: (type, fields) => this.sendNumbered(type, fields),
      running: () => this.running && this.ahead(),
      bufferedBytes: () => {
        const channel = this.current;
        const own = channel && typeof channel.bufferedAmount === 'number' ? channel.bufferedAmount : 0;
        const peer = this.tools.transport?.snapshot?.(this.context)?.peerBufferedAmount;
        return own + (typeof peer === 'number' ? peer : 0);
      },
      resetInput: () => {
        this.inputGen += 1;
        this.forwardedKeys.clear();
        this.forwardedButtons.clear();
      },
      frameDecoded: () => this.frameDecoded(),
      regrantInput: () => {
        if (!this.grant) return Promise.resolve();
        this.syncGrant();
        return grantHostInput(this.grant, this.grantDoors());
      },
      now: () => this.doors.now(),
      deadline: () => this.deadline(),
      flags: () => this.flags(),
      peerModes: () => ({ ...this.peer }),
      features: () => this.featureSet,
      invoke: (command, args) => this.doors.invoke(command, args),
      stop: (reason) => this.stopped(reason),
      changed: () => this.view.changed(),
      inputGeneration: () => this.inputGen,
      bumpInputGeneration: () => ++this.inputGen,
      inputAllowed: () => this.inputAllowed(),
      handOffInput: (event, fields) => this.sendInput(event, fields),
      forgetForwarded: () => {
        this.forwardedKeys.clear();
        this.forwardedButtons.clear();
      },
      fileGeneration: () => this.fileGen,
      bumpFileGeneration: () => ++this.fileGen,
      wallpaperChain: this.wallpaperChain,
      fileChain: this.fileChain,
      grant: this.grant,
      hostQueue: this.hostQueue,
      hostBridge: this.hostBridge,
      get monitorContext() {
        return run.grant ? run.grant.context : run.controllerContext;
      },
      set monitorContext(value: MonitorContext | null) {
        if (run.grant) run.grant.context = value;
        else run.controllerContext = value;
      },
      captureStarted: () => {
        this.captured = true;
      },
      renewFileLease: () => this.renewFileLease(),
      countFile: (bytes, route) => {
        if (this.role === 'controller') this.view.options.usage?.file(this.sessionId, bytes, route);
      },
      relay: (text) => {
        if (!this.rawSend || !this.current || this.current.readyState !== 1) throw new Error('channel_unavailable');
        this.rawSend(text);
      },
      deliverFromPeer: (envelope) => this.receiveFromPeer(envelope),
      transportStatus: (status) => this.transportStatus(status),
      peerFallback: (fileOnPeer) => this.peerFallback(fileOnPeer),
      nextSequence: () => this.sequence.next(),
      fileRouteStatus: (state, route) => this.fileRouteStatus(state, route),
      fileFallback: () => {
        if (this.running) this.tool('files', (t) => t.fileFallback?.(this.context));
      },
    };
  }
  private controllerContext: MonitorContext | null = null;

  private each(hook: (tool: SessionTool, name: ToolName) => unknown): unknown[] {
    const results: unknown[] = [];
    for (const name of TOOL_ORDER) {
      const tool = this.tools[name];
      if (!tool) continue;
      try {
        results.push(hook(tool, name));
      } catch {
        // A tool's failure in a lifecycle hook is its own; the session goes on.
      }
    }
    return results;
  }

  private tool<T>(name: ToolName, hook: (tool: SessionTool) => T): T | undefined {
    const tool = this.tools[name];
    if (!tool) return undefined;
    try {
      return hook(tool);
    } catch {
      return undefined;
    }
  }

  snapshot(): RuntimeSnapshot {
    const phase: RuntimeSnapshot['phase'] = !this.running
      ? 'stopped'
      : this.authenticatedFlag
        ? 'authenticated'
        : this.current && this.current.readyState === 1
          ? 'attached'
          : this.suspended
            ? 'suspended'
            : 'starting';
    const own: RuntimeSnapshot = {
      sessionId: this.sessionId,
      role: this.role,
      phase,
      stats: { ...this.stats },
      transport: { ...this.transport },
      transportReconnecting: this.transportReconnecting,
      supportsDiagnostics: this.supports.diagnostics,
      supportsInputRecovery: this.supports.inputRecovery,
      supportsWallpaper: this.supports.wallpaper,
    };
    const fields: Record<string, unknown> = {};
    this.each((tool) => Object.assign(fields, tool.snapshot?.(this.context)));
    // The frame rate and bit rate are the frames tool's; the round trip is the heartbeat's.
    const frameStats = isObject(fields.stats) ? fields.stats : {};
    own.stats = {
      fps: typeof frameStats.fps === 'number' ? frameStats.fps : this.stats.fps,
      kbps: typeof frameStats.kbps === 'number' ? frameStats.kbps : this.stats.kbps,
      rtt: this.stats.rtt,
    };
    return { ...fields, ...own };
  }

  // -------------------------------------------------------------------------------
  // Stopping

  /** Ends the session by itself: acts only while running. */
  stopped(reason: string): void {
    if (!this.running) return;
    this.running = false;
    this.stopReason = reason;
    if (this.grant) this.grant.running = false;
    this.view.changed();
    this.view.options.onStopped(this.sessionId, reason);
  }

  get reason(): string | null {
    return this.stopReason;
  }

  // -------------------------------------------------------------------------------
  // Start-up

  private async start(previousTeardown: Promise<void>): Promise<void> {
    try {
      await previousTeardown.catch(swallow);
      if (!this.onTrack()) return;
      if (this.role === 'controller') this.view.options.usage?.begin(this.sessionId, this.online ? 'internet' : 'lan');
      if (this.client.resourcesOnly !== true) {
        await this.renewTopology();
        if (!this.onTrack()) return;
        this.every('topology', RENEWAL_MS, () => this.periodicTopology());
      }
      if (this.ownsDesktop) {
        await grantHostInput(this.grant!, this.grantDoors());
        if (!this.onTrack()) return;
        this.every('hostLease', RENEWAL_MS, () => this.renewGrant());
        this.deadlineRaised();
        await this.tool('frames', (t) => t.start?.(this.context));
        if (!this.onTrack()) return;
        await this.client.request(`/v2/sessions/${encodeURIComponent(this.sessionId)}/ready`, 'POST', {});
        if (!this.onTrack()) return;
      }
      const context: PeerContext = {
        session: this.session(),
        role: this.role,
        authorized: () => this.running && this.view.current === this && this.ahead(),
        recovery: { owner: this.owner, current: () => this.inputs().session, deadline: () => this.deadline() },
      };
      this.peerContext = context;
      const channel = await this.client.openChannel(this.sessionId, context);
      if (!this.onTrack()) {
        channel.close();
        return;
      }
      this.attach(channel);
      this.every('frame', FRAME_TICK_MS, () => this.frameTick());
      await this.tool('clipboard', (t) => t.start?.(this.context));
      if (!this.onTrack()) return;
      for (const name of ['input', 'audio', 'wallpaper', 'files', 'printers', 'chat', 'diagnostics', 'transport'] as const) {
        await this.tool(name, (t) => t.start?.(this.context));
        if (!this.onTrack()) return;
      }
      if (this.role === 'controller') this.every('ping', RENEWAL_MS, () => this.ping());
    } catch (error) {
      this.stopped(startFailureReason(error, this.role, !this.online));
    }
  }
  private peerContext: PeerContext | null = null;

  /**
   * After an await of the start-up: still running, and the deadline ahead. A deadline
   * that passed before the frame timer runs ends the session here, as the timer would.
   */
  private onTrack(): boolean {
    if (!this.running) return false;
    if (this.ahead()) return true;
    this.stopped(this.relayInterrupted ? 'relay_reconnect_timeout' : 'lease_expired');
    return false;
  }

  private every(name: string, ms: number, work: () => void): void {
    if (this.timers.has(name)) return;
    this.timers.set(name, this.doors.setInterval(work, ms));
  }

  private stopTimer(name: string): void {
    const timer = this.timers.get(name);
    if (timer === undefined) return;
    this.doors.clearInterval(timer);
    this.timers.delete(name);
  }

  // -------------------------------------------------------------------------------
  // Topology

  private renewTopology(): Promise<void> {
    const s = this.session();
    return this.topologyChain.run(async () => {
      await this.doors.invoke('set_session_topology', {
        sessionId: this.sessionId,
        hostDeviceId: s.hostDevice?.id ?? '',
        controllerDeviceId: s.controllerDevice?.id ?? '',
        leaseMs: topologyLeaseMs(this.deadline(), this.doors.now()),
      });
    });
  }

  private periodicTopology(): void {
    if (!this.running || !this.ahead()) return;
    this.renewTopology().catch((error: unknown) => {
      this.stopped(errorCode(error, '') === 'connection_cycle' ? 'connection_cycle' : 'host_busy');
    });
  }

  // -------------------------------------------------------------------------------
  // Host grant

  private grantDoors(): HostGrantDoors {
    return {
      now: this.doors.now,
      invoke: this.doors.invoke as HostGrantDoors['invoke'],
      // The relay's and the grant's renewal records differ only in how a stream generation is typed.
      client: this.client as unknown as HostSessionClient,
      publishDesktop: (follow?: NonNullable<HostInputStatus['monitorFollow']>) =>
        this.tool(this.tools.frames?.publishDesktop ? 'frames' : 'input', (t) => t.publishDesktop?.(this.context, follow)),
      followTarget: (displayId: string) => this.tool('frames', (t) => t.followTarget?.(this.context, displayId)) === true,
    };
  }

  private syncGrant(): void {
    const g = this.grant!;
    g.running = this.running;
    g.deadline = this.deadline();
    g.allowed = this.inputAllowed();
    g.suspended = this.suspended;
  }

  private renewGrant(): Promise<void> {
    if (!this.grant || !this.running || !this.ahead()) return Promise.resolve();
    this.syncGrant();
    return renewHostInput(this.grant, this.grantDoors());
  }

  /** The caller raised the lease deadline: renew the grant at once while the host lease timer runs. */
  deadlineRaised(): void {
    const deadline = this.deadline();
    if (deadline > this.lastDeadline && deadline > this.doors.now() && this.timers.has('hostLease')) void this.renewGrant();
    this.lastDeadline = Math.max(this.lastDeadline, deadline);
  }

  // -------------------------------------------------------------------------------
  // Channel

  private attach(channel: SessionChannel): void {
    this.tool('transport', (t) => t.close?.(this.context, { code: 0, reason: 'attach' }));
    this.transport = { path: this.online ? 'wss' : 'lan', rtt: null };
    const raw = channel.send.bind(channel);
    this.rawSend = raw;
    channel.send = (text: string) => this.route(channel, raw, text);
    this.current = channel;
    this.sequence.attach(channel.sequenceBase ?? 0);
    this.authenticatedFlag = false;
    this.modesAnnounced = false;
    this.machineAnnounced = false;
    this.each((tool) => tool.attach?.(this.context, channel));
    channel.onmessage = (event) => this.receive(channel, event.data, false);
    channel.onerror = swallow;
    channel.onclose = (event) => this.closed(channel, event);
    this.view.changed();
  }

  /** The routing send: online, through the peer transport when one is live, else raw. */
  private route(channel: SessionChannel, raw: (text: string) => void, text: string): void {
    if (!this.online) return raw(text);
    let type: string | null = null;
    try {
      const value: unknown = JSON.parse(text);
      if (isObject(value) && isObject(value.payload) && typeof value.payload.type === 'string') type = value.payload.type;
    } catch {
      type = null;
    }
    if (type === null) return raw(text);
    if (this.client.resourcesOnly === true && (type === 'clipboard' || type === 'clipboard_image')) return raw(text);
    const current = this.authenticatedFlag && channel === this.current;
    const transport = this.tools.transport;
    if (isFileDataType(type)) {
      const answer = current && transport?.route ? transport.route(text, type) : 'none';
      if (answer === 'sent') return;
      if (type !== 'file_cancel') this.tool('files', (t) => t.routeFailed?.(this.context, type));
      return;
    }
    if (current && transport?.route) {
      const answer = transport.route(text, type);
      if (answer === 'sent') return;
      // A live transport refused the message (too large for its lane, admission): it
      // is not sent at all, and the sender learns so from `send`.
      if (answer === 'refused') throw new PeerRefusal();
    }
    raw(text);
  }

  /** The file routes' state: the files tool shows it, and the ready route becomes the file path. */
  private fileRouteStatus(state: 'connecting' | 'ready' | 'unavailable' | 'busy', route: string | null): void {
    if (!this.running) return;
    if (state === 'ready') this.transport = { ...this.transport, filePath: route };
    else if (this.transport.filePath != null) this.transport = { ...this.transport, filePath: null };
    this.tool('files', (t) => t.fileRouteStatus?.(this.context, state));
    this.view.changed();
  }

  /** The peer transport's route report; the file route stays as it was. */
  private transportStatus(status: TransportStatus): void {
    if (!this.running) return;
    const next: TransportStatus = { path: status.path, rtt: status.rtt };
    if (status.inputPath !== undefined) next.inputPath = status.inputPath;
    if (this.transport.filePath !== undefined) next.filePath = this.transport.filePath;
    this.transport = next;
    this.view.changed();
  }

  /**
   * The peer transport fell back to the relay: whatever was in flight on it is void.
   * Queued input is dropped, the frames tool drops its frame in flight and asks for a
   * keyframe, the files tool cancels what ran on the peer, and a controller asks for
   * its stream profile again.
   */
  private peerFallback(fileOnPeer: boolean): void {
    if (!this.running) return;
    this.inputGen += 1;
    if (this.role === 'controller') {
      this.forwardedKeys.clear();
      this.forwardedButtons.clear();
    }
    this.hostQueue?.reset();
    this.each((tool) => tool.transportFallback?.(this.context, fileOnPeer));
    if (fileOnPeer) this.tool('files', (t) => t.fileFallback?.(this.context));
    if (this.role === 'controller' && this.authenticatedFlag && this.live()) {
      const frames = this.tools.frames?.snapshot?.(this.context) ?? {};
      this.send('profile', {
        value: typeof frames.profile === 'string' ? frames.profile : 'balanced',
        showCursor: frames.showCursor !== false,
      });
    }
    this.view.changed();
  }

  /** Sends one message with the next sequence on the current channel. */
  send(type: string, fields: Record<string, unknown> = {}): boolean {
    return this.sendNumbered(type, fields) !== null;
  }

  /** As `send`, answering the envelope sequence the message went with, or null. */
  sendNumbered(type: string, fields: Record<string, unknown> = {}): number | null {
    if (!this.running || !this.ahead()) return null;
    return this.sendOn(this.current, type, fields);
  }

  /** Sends one message with the next sequence raw on the current channel, bypassing the routing send. */
  sendRaw(type: string, fields: Record<string, unknown> = {}): boolean {
    const channel = this.current;
    if (!this.running || !this.ahead() || !channel || channel.readyState !== 1 || !this.rawSend) return false;
    const envelope = { type: 'data', sessionId: this.sessionId, sequence: this.sequence.next(), payload: { ...fields, type } };
    try {
      this.rawSend(JSON.stringify(envelope));
      return true;
    } catch {
      return false;
    }
  }

  private sendOn(channel: SessionChannel | null, type: string, fields: Record<string, unknown>): number | null {
    if (!channel || channel.readyState !== 1) return null;
    const sequence = this.sequence.next();
    const envelope = { type: 'data', sessionId: this.sessionId, sequence, payload: { ...fields, type } };
    try {
      channel.send(JSON.stringify(envelope));
      return sequence;
    } catch {
      return null;
    }
  }

  private receive(channel: SessionChannel, data: unknown, fromPeer: boolean): void {
    const verdict = dispatchSessionMessage(data, {
      running: this.running,
      currentChannel: channel === this.current,
      deadlineAhead: this.ahead(),
      sessionId: this.sessionId,
      online: this.online,
      fromPeer,
      chatBridge: this.bridges.chat,
      printerBridge: this.bridges.printers,
      transport: this.tools.transport?.observeRelay ? { observeRelay: (e) => this.tools.transport!.observeRelay!(e) } : null,
    });
    try {
      switch (verdict.receiver) {
        case 'ignore':
        case 'drop':
          return;
        case 'malformed':
          this.stopped('malformed_message');
          return;
        case 'authenticated':
          this.onAuthenticated(channel, verdict.message);
          return;
        case 'chat':
          this.tools.chat?.message?.(this.context, verdict.payload, verdict.envelope, fromPeer);
          return;
        case 'printers':
          this.tools.printers?.message?.(this.context, verdict.payload, verdict.envelope, fromPeer);
          return;
        case 'rtcSignal':
          this.tools.transport?.message?.(this.context, verdict.payload, verdict.envelope, fromPeer);
          return;
        case 'fileNotice':
          this.tools.files?.message?.(this.context, verdict.payload, verdict.envelope, fromPeer);
          return;
        case 'fileRelayObserver':
          // A route probe over the relay asks this side to prepare its files socket (a
          // side whose direct peer cannot start waits for exactly this); it never
          // reaches the files tool and proves no route.
          this.tools.transport?.observeRelay?.(verdict.envelope);
          return;
        case 'handler':
          this.handle(channel, verdict.payload, verdict.envelope, fromPeer);
          return;
      }
    } catch {
      this.stopped('malformed_message');
    }
  }

  /** Messages the peer transport delivered, fed in as if they came from the channel. */
  receiveFromPeer(envelope: unknown): void {
    if (this.current) this.receive(this.current, envelope, true);
  }

  private handle(channel: SessionChannel, payload: SessionPayload, envelope: Record<string, unknown>, fromPeer: boolean): void {
    const type = payload.type;
    if (type === 'ping') {
      if (this.role === 'host' && typeof payload.nonce === 'string' && payload.nonce !== '' && this.live(channel)) {
        this.send('pong', { nonce: payload.nonce });
      }
      return;
    }
    if (type === 'pong') {
      if (this.role !== 'controller' || typeof payload.nonce !== 'string') return;
      const sent = this.pending.get(payload.nonce);
      if (sent === undefined) return;
      this.pending.delete(payload.nonce);
      this.stats = { ...this.stats, rtt: Math.round(this.doors.now() - sent) };
      this.view.changed();
      return;
    }
    if (type === 'clipboard_modes') {
      if (this.role !== 'host') return;
      this.peer = { text: payload.textEnabled === true, image: payload.image === true, file: payload.file === true };
      void this.renewFileLease();
      this.tools.files?.message?.(this.context, payload, envelope, fromPeer);
      this.tools.clipboard?.message?.(this.context, payload, envelope, fromPeer);
      this.view.changed();
      return;
    }
    if (type === 'desktop_status') {
      // The monitor state is the frames tool's, the input state the input tool's.
      this.tools.frames?.message?.(this.context, payload, envelope, fromPeer);
      if (this.tools.input !== this.tools.frames) this.tools.input?.message?.(this.context, payload, envelope, fromPeer);
      return;
    }
    this.typeOwner.get(type)?.message?.(this.context, payload, envelope, fromPeer);
  }

  private onAuthenticated(channel: SessionChannel, message: Record<string, unknown>): void {
    if (!this.live(channel)) return;
    this.authenticatedFlag = true;
    this.modesAnnounced = false;
    this.machineAnnounced = false;
    if (this.suspended) {
      this.suspended = false;
      if (this.ownsDesktop) void this.renewGrant();
    }
    this.transportReconnecting = false;
    if (this.role === 'controller') this.releaseForwarded(this.controllerContext);
    this.relayInterrupted = false;
    const features = isObject(message.features) ? message.features : {};
    this.featureSet = features;
    this.bridges.printers = features.printing === 1 && this.tools.printers !== undefined;
    this.bridges.chat = features.chat === 1 && this.tools.chat !== undefined;
    this.supports = {
      diagnostics: features.diagnostics === 1,
      inputRecovery: features.inputRecovery === 1,
      wallpaper: features.wallpaper === true,
    };
    void this.renewFileLease();
    this.every('fileLease', RENEWAL_MS, () => void this.renewFileLease());
    for (const name of ['printers', 'chat', 'diagnostics', 'wallpaper', 'frames', 'input', 'clipboard', 'audio', 'files'] as const) {
      this.tool(name, (t) => t.authenticated?.(this.context, features));
    }
    if (this.role === 'controller') {
      const frames = this.tools.frames?.snapshot?.(this.context) ?? {};
      this.send('profile', {
        value: typeof frames.profile === 'string' ? frames.profile : 'balanced',
        showCursor: frames.showCursor !== false,
      });
      this.announceModes();
      // What the controller wants, not what the host confirmed: a reconnected host starts again.
      const audio = this.tools.audio?.snapshot?.(this.context) ?? {};
      this.send('audio_mode', { enabled: audio.audioWanted === true });
    }
    if (this.online && features.peerTransport === 1 && this.rawSend) {
      this.tool('transport', (t) => t.authenticated?.(this.context, features));
    }
    this.view.changed();
  }

  /** The controller's "clipboard_modes" announcement of its resource flags. */
  announceModes(): void {
    if (this.role !== 'controller' || !this.live()) return;
    const f = this.flags();
    if (this.send('clipboard_modes', { textEnabled: f.text, image: f.image, file: f.file })) this.modesAnnounced = true;
  }

  /**
   * A decoded frame on the controller: a machine session announces its resource modes
   * once per channel (the host may only now have a desktop to share them with), and the
   * peer transport starts its file route.
   */
  private frameDecoded(): void {
    if (this.role !== 'controller' || !this.live()) return;
    if (!this.machineAnnounced && this.session().hostAccessMode === 'machine') {
      const f = this.flags();
      if (this.send('clipboard_modes', { textEnabled: f.text, image: f.image, file: f.file })) this.machineAnnounced = true;
    }
    this.tool('transport', (t) => t.fileRoutes?.()?.warmFiles?.());
  }

  /** One of the local modes or the session's allowances changed. */
  modesChanged(): void {
    if (this.role === 'controller') this.announceModes();
    this.tool('files', (t) => t.modesChanged?.(this.context));
  }

  /** Online, the server lost the peer transport: interrupting the channel leads to its close and the reconnect loop. */
  interruptChannel(): void {
    const channel = this.current;
    if (!channel || !this.running || channel.readyState !== 1 || this.interrupted === channel) return;
    this.interrupted = channel;
    channel.interrupt?.();
  }
  private interrupted: SessionChannel | null = null;

  /** Sends key_up and mouse_button_up for everything forwarded as pressed, then forgets it. */
  private releaseForwarded(context: MonitorContext | null): void {
    const extra = context ? { displayId: context.displayId, streamGeneration: context.streamGeneration } : {};
    const channel = this.current;
    for (const key of this.forwardedKeys) this.sendOn(channel, 'input', { event: { type: 'key_up', key_code: key }, ...extra });
    for (const button of this.forwardedButtons) this.sendOn(channel, 'input', { event: { type: 'mouse_button_up', button }, ...extra });
    this.forwardedKeys.clear();
    this.forwardedButtons.clear();
  }

  /**
   * The controller's input hand-off: accepts an input only while the current channel is
   * authenticated and open, before the deadline, and remembers what it forwarded as
   * pressed so that a reconnect or the clean-up can release it.
   */
  sendInput(event: Record<string, unknown>, fields: Record<string, unknown> = {}): boolean {
    if (this.role !== 'controller' || !this.authenticatedFlag || !this.live()) return false;
    // Input goes with the stream it was aimed at, and may start or complete a follow click.
    const context = this.controllerContext;
    const follow = this.tool('frames', (t) => t.followInput?.(this.context, event));
    const message: Record<string, unknown> = context ? { displayId: context.displayId, streamGeneration: context.streamGeneration, ...fields, event } : { ...fields, event };
    if (typeof follow === 'string') message.followRequestId = follow;
    if (!this.send('input', message)) {
      if (typeof follow === 'string') this.tool('frames', (t) => t.followRefused?.(this.context, follow));
      return false;
    }
    const type = event.type;
    if (type === 'key_down' && typeof event.key_code === 'number') this.forwardedKeys.add(event.key_code);
    else if (type === 'key_up' && typeof event.key_code === 'number') this.forwardedKeys.delete(event.key_code);
    else if (type === 'mouse_button_down' && typeof event.button === 'string') this.forwardedButtons.add(event.button);
    else if (type === 'mouse_button_up' && typeof event.button === 'string') this.forwardedButtons.delete(event.button);
    const held = MODIFIER_KEY_CODES.some((code) => this.forwardedKeys.has(code));
    this.view.options.usage?.input(this.sessionId, held, event);
    return true;
  }

  private closed(channel: SessionChannel, event: ChannelCloseEvent): void {
    if (channel !== this.current || !this.running) return;
    const code = typeof event?.code === 'number' ? event.code : 1006;
    const reason = typeof event?.reason === 'string' ? event.reason : '';
    this.inputGen += 1;
    this.suspended = true;
    if (this.ownsDesktop) {
      this.hostQueue!.reset();
      void this.hostBridge!.release().catch(swallow);
      void this.renewGrant();
    }
    if (this.online) {
      this.relayInterrupted = true;
      void recordRelayInterruption(this.sessionId, this.role, code, reason);
    }
    this.authenticatedFlag = false;
    this.bridges = { chat: false, printers: false };
    void this.renewFileLease();
    void this.doors.invoke('clear_file_receive_plan', { sessionId: this.sessionId }).catch(swallow);
    this.each((tool) => tool.close?.(this.context, { code, reason }));
    this.view.changed();
    if (!this.online) {
      this.stopped(reason || 'lan_connection_lost');
      return;
    }
    if (code === 1008) {
      this.stopped(relayCloseReason(code, reason));
      return;
    }
    this.transportReconnecting = true;
    this.view.changed();
    void this.reconnect();
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = this.doors.setTimeout(() => {
        this.sleeping.delete(timer);
        resolve();
      }, ms);
      this.sleeping.add(timer);
    });
  }
  private readonly sleeping = new Set<unknown>();

  private async reconnect(): Promise<void> {
    if (this.reconnecting) return;
    this.reconnecting = true;
    try {
      while (this.running && this.ahead() && !this.authenticatedFlag) {
        await this.sleep(RECONNECT_PAUSE_MS);
        if (!this.running || !this.ahead()) return;
        let channel: SessionChannel;
        try {
          channel = await this.client.openChannel(this.sessionId, this.peerContext ?? undefined);
        } catch (error) {
          const code = errorCode(error, '');
          if (code === 'peer_context_invalid' || code === 'peer_session_unavailable') {
            this.stopped(code);
            return;
          }
          continue;
        }
        if (!this.running || !this.ahead()) {
          channel.close();
          return;
        }
        this.attach(channel);
        return;
      }
    } finally {
      this.reconnecting = false;
    }
  }

  // -------------------------------------------------------------------------------
  // Timers

  private frameTick(): void {
    if (!this.running) return;
    if (this.doors.now() >= this.deadline()) {
      this.stopped(this.relayInterrupted ? 'relay_reconnect_timeout' : 'lease_expired');
      return;
    }
    this.tool('frames', (t) => t.tick?.(this.context));
  }

  private ping(): void {
    if (this.role !== 'controller' || !this.authenticatedFlag || !this.live()) return;
    this.pending.clear();
    const nonce = hex(this.doors.random(new Uint8Array(8)));
    this.pending.set(nonce, this.doors.now());
    this.send('ping', { nonce });
  }

  /** Renews the file lease on the file chain; a run no longer current skips it. */
  renewFileLease(): Promise<void> {
    return this.fileChain.run(async () => {
      if (this.cleaning || this.view.current !== this) return;
      const fileAllowed = this.flags().file && (this.role === 'controller' || this.peer.file);
      await this.doors
        .invoke('set_file_transfer_session', {
          sessionId: this.sessionId,
          role: this.role,
          active: this.authenticatedFlag,
          fileAllowed,
          maxFileBytes: MAX_TRANSFER_FILE_BYTES,
          leaseMs: hostLeaseMs(this.deadline(), this.doors.now()),
        })
        .catch(swallow);
    });
  }

  // -------------------------------------------------------------------------------
  // Clean-up

  /** Runs the clean-up once; every call answers the same completion. */
  cleanup(): Promise<void> {
    this.cleaning ??= this.cleanupNow();
    return this.cleaning;
  }

  private async cleanupNow(): Promise<void> {
    const invoke = (command: string, args: Record<string, unknown>) => this.doors.invoke(command, args).catch(swallow);
    const awaitAll = (values: unknown[]) => Promise.all(values.map((v) => Promise.resolve(v).catch(swallow))).then(swallow);
    // 1–2. Queued input is void from now on.
    this.inputGen += 1;
    this.supports.inputRecovery = false;
    this.each((tool) => tool.cleanup?.(this.context, 'input'));
    // 3. Bridges.
    this.bridges = { chat: false, printers: false };
    const printerStop = awaitAll([this.tool('chat', (t) => t.cleanup?.(this.context, 'bridges')), this.tool('printers', (t) => t.cleanup?.(this.context, 'bridges'))]);
    // 4. Not running any more.
    this.running = false;
    if (this.grant) this.grant.running = false;
    this.tool('diagnostics', (t) => t.cleanup?.(this.context, 'diagnostics'));
    // 5. Topology, after any renewal in flight.
    this.stopTimer('topology');
    const topologyDone =
      this.client.resourcesOnly === true
        ? Promise.resolve()
        : this.topologyChain.run(() =>
            invoke('set_session_topology', { sessionId: this.sessionId, hostDeviceId: '', controllerDeviceId: '', leaseMs: 0 }),
          );
    // 6. Timers.
    for (const name of [...this.timers.keys()]) this.stopTimer(name);
    for (const timer of this.sleeping) this.doors.clearTimeout(timer);
    this.sleeping.clear();
    this.each((tool) => tool.cleanup?.(this.context, 'timers'));
    // 7. The controller lets go of everything it holds on the host.
    const channel = this.current;
    if (this.role === 'controller' && this.authenticatedFlag && channel && channel.readyState === 1) this.releaseForwarded(null);
    this.forwardedKeys.clear();
    this.forwardedButtons.clear();
    // 8. Channel and what lives on it.
    const wallpaperStop = awaitAll([this.wallpaperChain.run(swallow), ...this.each((tool) => tool.cleanup?.(this.context, 'channel'))]);
    void invoke('clear_file_receive_plan', { sessionId: this.sessionId });
    this.authenticatedFlag = false;
    if (channel) {
      channel.onmessage = null;
      channel.onclose = null;
      try {
        channel.close();
      } catch {
        // Already closed.
      }
    }
    // 9. Files, then the file lease.
    this.fileGen += 1;
    const fileCleanup = awaitAll([this.tool('files', (t) => t.cleanup?.(this.context, 'files'))]).then(() =>
      this.fileChain.run(() =>
        invoke('set_file_transfer_session', {
          sessionId: this.sessionId,
          role: this.role,
          active: false,
          fileAllowed: false,
          maxFileBytes: MAX_TRANSFER_FILE_BYTES,
          leaseMs: 0,
        }),
      ),
    );
    // 10. The host's revocations, strictly in order: capture before input.
    let sequence: Promise<unknown>;
    if (this.ownsDesktop) {
      sequence = (async () => {
        await this.startup.catch(swallow);
        await this.hostQueue!.stop().catch(swallow);
        await this.grant!.chain.run(swallow).catch(swallow);
        await wallpaperStop;
        await this.hostBridge!.release().catch(swallow);
        await invoke('set_host_capture_session', { sessionId: this.sessionId, active: false, leaseMs: 0 });
        await invoke('set_host_input_session', {
          sessionId: this.sessionId,
          role: 'host',
          active: false,
          inputAllowed: false,
          leaseMs: 0,
        });
        this.hostBridge!.close();
        if (this.captured) await invoke('stop_screen_capture', { sessionId: this.sessionId });
        await fileCleanup;
      })();
    } else {
      sequence = Promise.all([this.hostQueue?.stop().catch(swallow), wallpaperStop, fileCleanup]);
    }
    if (this.role === 'controller') this.view.options.usage?.end(this.sessionId);
    // 11. Complete when that sequence, the printer stop and the topology revocation are.
    await Promise.all([sequence, printerStop, topologyDone]).catch(swallow);
  }
}
