// The file routes of an online session. File data never travels on the interactive
// channels or the session relay: it has routes of its own, "direct" (a WebRTC peer on
// direct candidates only), "wss" (the server's files socket) and "turn" (a WebRTC peer
// on relay candidates only). The coordinator searches them in that order, proves the one
// it selects with a probe answered by the other side on the same route, binds every
// transfer and batch to the route its offer travelled on, and reports the route state.
//
// A route that fails never moves a transfer: what was active on it leaves the active
// set and the runtime's file fallback cancels it. A policy change voids everything of
// the old policy through the epoch, which every asynchronous step re-checks.
//
// Where the session offers no routing (or the policy is direct only) the transport owns
// a single direct file peer instead (`DirectFilesChild`), whose state is the route state.
import type { PeerVerdict, RelayVerdict } from '../session/peerAdmission';
import { isObject } from '../session/sessionMessages';
import type { FileWssPort, FileWssState } from './fileWssTransport';
import type { DirectFileFailure, FileRouteState, PeerFileRoutes, TransportStatus } from './peerTransport';

export type FileRoute = 'direct' | 'wss' | 'turn';
export type FilePeerRoute = 'direct' | 'turn';

export const DIRECT_ONLY = 'direct-only';
export const ROUTE_ORDER: readonly FileRoute[] = ['direct', 'wss', 'turn'];
export const REPROBE_MS = 750;
export const REPROBE_TRIES = 2;
export const PROBE_MS = 5000;
export const PEER_READY_MS = 12500;
export const PEER_RESTART_MS = 5000;
export const MAX_BOUND_TRANSFERS = 64;
export const MAX_BOUND_BATCHES = 16;

/** A file-only peer transport as the coordinator uses it. */
export interface FileRoutePeer {
  readonly ready: boolean;
  readonly unavailable: boolean;
  readonly failureKind: DirectFileFailure | null;
  readonly bufferedAmount: number;
  readonly directBlockCapable: boolean;
  start(): void;
  handleSignal(payload: unknown): void;
  send(text: string): boolean;
  usesDirectBlocks(transferId: string): boolean;
  waitDirectBlockCapacity(): Promise<void>;
  close(): void;
}

/** What a file peer reports to its owner. */
export interface FilePeerHooks {
  status: (status: TransportStatus) => void;
  /** Delivers an envelope the peer admitted. */
  receive: (envelope: Record<string, unknown>) => void;
}

export interface FileRouteDoors {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  uuid: () => string;
}

export interface FileRouteCoordinatorOptions {
  sessionId: string;
  /** Live: the relay generation that made the transport is authenticated and current. */
  authorized: () => boolean;
  permitted: (type: string) => boolean;
  /** The file policy of this role (a policy class text). */
  policy: unknown;
  /** The runtime's sequence allocator. */
  nextSequence: () => number;
  /** A new file-only peer of a route, not yet started. */
  makePeer: (route: FilePeerRoute, hooks: FilePeerHooks) => FileRoutePeer;
  /** The files socket, built with the coordinator's own callbacks; null without one. */
  makeWss?: (hooks: { deliver: (envelope: Record<string, unknown>) => void; failed: (state: 'unavailable' | 'busy') => void }) => FileWssPort | null;
  /** File-socket admission of the transport for a received envelope. */
  admitFileSocket?: (envelope: Record<string, unknown>) => PeerVerdict;
  /** Sending-side admission on the file socket (commits the transfer's progress). */
  admitFileSocketSend?: (payload: Record<string, unknown>) => boolean;
  /** Sends a payload over the session relay within its budgets; false when refused. */
  relaySend?: (payload: Record<string, unknown>) => boolean;
  /** The route state for the runtime, with the ready route. */
  status: (state: FileRouteState, route: FileRoute | null) => void;
  /** Transfers that were active on a failed route, or under an old policy: the runtime cancels them. */
  fallback: () => void;
  /** Delivers an admitted file message to the runtime. */
  receive: (envelope: Record<string, unknown>) => void;
  doors?: Partial<FileRouteDoors>;
}

/** The route order of a policy: direct only, or all three. */
export function routeOrder(policy: unknown): readonly FileRoute[] {
  if (typeof policy !== 'string' || policy === '') return [];
  return policy === DIRECT_ONLY ? ['direct'] : ROUTE_ORDER;
}

const busyError = () => Object.assign(new Error('file_channel_busy'), { code: 'file_channel_busy' });

interface Waiter {
  route: FileRoute;
  resolve: (ok: boolean) => void;
  timer: unknown;
}

/** Bounded map that forgets its oldest entries first. */
function remember<K, V>(map: Map<K, V>, key: K, value: V, limit: number): void {
  map.delete(key);
  map.set(key, value);
  while (map.size > limit) map.delete(map.keys().next().value as K);
}

export class FileRouteCoordinator implements PeerFileRoutes {
  readonly #o: FileRouteCoordinatorOptions;
  readonly #doors: FileRouteDoors;
  #policy: unknown;
  #order: readonly FileRoute[];
  #closed = false;
  #epoch = 0;
  #selected: FileRoute | null = null;
  #failure: DirectFileFailure | null = null;
  #search: Promise<boolean> | null = null;
  #searchStarted = false;
  #screenReady = false;
  #refreshQueued = false;
  readonly #peers = new Map<FilePeerRoute, FileRoutePeer>();
  readonly #restarts = new Map<FilePeerRoute, number>();
  readonly #transfers = new Map<string, FileRoute>();
  readonly #batches = new Map<string, FileRoute>();
  readonly #active = new Map<string, { route: FileRoute; batchId: string | null }>();
  readonly #probes = new Map<string, Waiter>();
  readonly #readiness = new Map<FilePeerRoute, Set<() => void>>();
  readonly #wss: FileWssPort | null;
  #wssBusy = false;

  constructor(options: FileRouteCoordinatorOptions) {
    this.#o = options;
    this.#doors = {
      now: () => performance.now(),
      setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
      clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
      uuid: () => crypto.randomUUID().toLowerCase(),
      ...options.doors,
    };
    this.#policy = options.policy;
    this.#order = routeOrder(options.policy);
    this.#wss =
      options.makeWss?.({
        deliver: (envelope) => this.observeFileSocket(envelope),
        failed: (state) => this.relayFailed(state),
      }) ?? null;
  }

  // --- state -----------------------------------------------------------------------------

  #authorized(): boolean {
    try {
      return this.#o.authorized() === true;
    } catch {
      return false;
    }
  }

  #permitted(type: string): boolean {
    try {
      return this.#o.permitted(type) === true;
    } catch {
      return false;
    }
  }

  #live(): boolean {
    return !this.#closed && this.#authorized();
  }

  #filesOn(): boolean {
    return this.#permitted('file_offer');
  }

  #report(state: FileRouteState): void {
    try {
      this.#o.status(state, state === 'ready' ? this.#selected : null);
    } catch {
      // The runtime's view of the route is its own.
    }
  }

  get ready(): boolean {
    return this.#live() && this.#selected !== null;
  }

  get selected(): FileRoute | null {
    return this.#selected;
  }

  get failureReason(): DirectFileFailure | null {
    return this.#failure;
  }

  /** Live, "wss" in the route order, and files permitted. */
  get relayPermitted(): boolean {
    return this.#live() && this.#order.includes('wss') && this.#filesOn();
  }

  routeFor(transferId: string): FileRoute | null {
    return this.#transfers.get(transferId) ?? this.#selected;
  }

  bufferedFor(transferId: string): number {
    const route = this.routeFor(transferId);
    if (route === 'direct' || route === 'turn') return this.#peers.get(route)?.bufferedAmount ?? 0;
    return 0;
  }

  /** The direct peer of a transfer when it can carry direct blocks. */
  directBlockPeer(transferId: string): FileRoutePeer | null {
    if (this.routeFor(transferId) !== 'direct') return null;
    const peer = this.#peers.get('direct');
    return peer && peer.directBlockCapable ? peer : null;
  }

  /** Transfers active now, by id. */
  get activeTransfers(): ReadonlyMap<string, { route: FileRoute; batchId: string | null }> {
    return this.#active;
  }

  // --- the transport's file-route operations -----------------------------------------------

  get fileReady(): boolean {
    return this.ready;
  }

  get filePolicyActive(): boolean {
    return true;
  }

  fileRouteFor(transferId: string): string | null {
    return this.routeFor(transferId);
  }

  fileBufferedAmount(transferId: string): number {
    return this.bufferedFor(transferId);
  }

  canReceiveDirectBlocks(transferId: string): boolean {
    return this.directBlockPeer(transferId) !== null;
  }

  usesDirectBlocks(transferId: string): boolean {
    if (this.routeFor(transferId) !== 'direct') return false;
    return this.#peers.get('direct')?.usesDirectBlocks(transferId) === true;
  }

  waitFileBlockCapacity(transferId: string): Promise<void> {
    const peer = this.routeFor(transferId) === 'direct' ? this.#peers.get('direct') : undefined;
    if (!peer) return Promise.reject(busyError());
    return peer.waitDirectBlockCapacity();
  }

  fileFailure(): DirectFileFailure | null {
    return this.#failure;
  }

  prepareFiles(): Promise<boolean> {
    return this.prepare(true);
  }

  warmFiles(): void {
    this.#screenReady = true;
    if (!this.#searchStarted) void this.prepare(false);
  }

  refreshFilePreparation(): void {
    if (this.#refreshQueued) return;
    this.#refreshQueued = true;
    queueMicrotask(() => {
      this.#refreshQueued = false;
      if (!this.#screenReady || !this.#live() || !this.#filesOn()) return;
      void this.prepare(false);
    });
  }

  updateFilePolicy(policy: unknown): void {
    this.updatePolicy(policy);
  }

  start(): void {
    // The search starts when the file screen is ready (`warmFiles`) or a transfer asks.
  }

  // --- route search ---------------------------------------------------------------------

  /** Searches (or re-proves) a route; true when one is selected. A running search is shared. */
  prepare(verify: boolean): Promise<boolean> {
    if (this.#search) return this.#search;
    if (!this.#live() || !this.#filesOn()) return Promise.resolve(false);
    if (this.#selected !== null && !(verify && this.#active.size === 0)) return Promise.resolve(true);
    const epoch = this.#epoch;
    const search = this.#runSearch(epoch).catch(() => false);
    this.#search = search;
    void search.finally(() => {
      if (this.#search === search) this.#search = null;
    });
    return search;
  }

  #current(epoch: number): boolean {
    return this.#live() && this.#filesOn() && this.#epoch === epoch;
  }

  async #runSearch(epoch: number): Promise<boolean> {
    this.#searchStarted = true;
    this.#failure = null;
    let skip: FileRoute | null = null;
    const held = this.#selected;
    if (held !== null) {
      for (let attempt = 0; attempt < REPROBE_TRIES; attempt++) {
        const ok = await this.#probe(held, REPROBE_MS);
        if (!this.#current(epoch)) return false;
        if (ok && this.#selected === held) {
          if (held === 'turn' && this.#wssBusy) break;
          return true;
        }
        if (this.#selected === 'wss' && this.#wssBusy) {
          this.#report('busy');
          return false;
        }
      }
      if (this.#active.size > 0) return this.#selected !== null;
      if (this.#selected === held) this.#selected = null;
      skip = held;
    }
    this.#report('connecting');
    for (const route of this.#order) {
      if (route === skip) continue;
      if (!this.#current(epoch)) return false;
      if (route === 'wss') {
        if (!this.#wss) continue;
        this.#askPeerToPrepare();
        const state = await this.#wss.prepare();
        if (!this.#current(epoch)) return false;
        if (state === 'busy' || this.#failure === 'busy') {
          this.#failure = 'busy';
          this.#report('busy');
          return false;
        }
        if (state !== 'ready') continue;
      } else if (!(await this.#peerReady(route, epoch))) {
        if (!this.#current(epoch)) return false;
        continue;
      }
      const ok = await this.#probe(route, PROBE_MS);
      if (!this.#current(epoch)) return false;
      if (ok) {
        if (this.#active.size > 0 && this.#selected !== null) return this.#selected !== null;
        this.#selected = route;
        this.#failure = null;
        this.#report('ready');
        return true;
      }
      if (this.#failure === 'busy') {
        this.#report('busy');
        return false;
      }
    }
    if (this.#failure === null) this.#failure = 'timeout';
    this.#report('unavailable');
    return false;
  }

  /** Sends a probe on the route itself and waits for its answer there. */
  #probe(route: FileRoute, ms: number): Promise<boolean> {
    const requestId = this.#doors.uuid().toLowerCase();
    return new Promise<boolean>((resolve) => {
      const waiter: Waiter = {
        route,
        resolve: (ok) => {
          if (this.#probes.get(requestId) !== waiter) return;
          this.#probes.delete(requestId);
          this.#doors.clearTimeout(waiter.timer);
          resolve(ok);
        },
        timer: undefined,
      };
      this.#probes.set(requestId, waiter);
      waiter.timer = this.#doors.setTimeout(() => waiter.resolve(false), ms);
      if (!this.#sendOn(route, this.#envelope({ type: 'file_route_probe', requestId, route }))) waiter.resolve(false);
    });
  }

  #envelope(payload: Record<string, unknown>): string {
    return JSON.stringify({ type: 'data', sessionId: this.#o.sessionId, sequence: this.#o.nextSequence(), payload });
  }

  #askPeerToPrepare(): void {
    if (!this.#order.includes('wss') || !this.#o.relaySend) return;
    try {
      this.#o.relaySend({ type: 'file_route_probe', requestId: this.#doors.uuid().toLowerCase(), route: 'wss' });
    } catch {
      // The probe over the files socket decides.
    }
  }

  // --- file peers -------------------------------------------------------------------------

  #makePeer(route: FilePeerRoute): FileRoutePeer {
    const old = this.#peers.get(route);
    if (old) {
      try {
        old.close();
      } catch {
        // Already gone.
      }
    }
    let peer: FileRoutePeer | null = null;
    const mine = () => peer !== null && this.#peers.get(route) === peer && !this.#closed;
    peer = this.#o.makePeer(route, {
      status: (status) => {
        if (mine()) this.#peerReport(route, peer!, status);
      },
      receive: (envelope) => {
        if (mine()) this.#received(route, envelope);
      },
    });
    this.#peers.set(route, peer);
    this.#restarts.set(route, this.#doors.now());
    peer.start();
    return peer;
  }

  #restartAllowed(route: FilePeerRoute): boolean {
    const last = this.#restarts.get(route);
    return last === undefined || this.#doors.now() - last >= PEER_RESTART_MS;
  }

  async #peerReady(route: FilePeerRoute, epoch: number): Promise<boolean> {
    let peer = this.#peers.get(route);
    if (!peer || (peer.unavailable && this.#restartAllowed(route))) peer = this.#makePeer(route);
    if (peer.ready) return true;
    if (peer.unavailable) return false;
    await new Promise<void>((resolve) => {
      let timer: unknown;
      let set = this.#readiness.get(route);
      if (!set) this.#readiness.set(route, (set = new Set()));
      const waiters = set;
      const wake = () => {
        waiters.delete(wake);
        this.#doors.clearTimeout(timer);
        resolve();
      };
      waiters.add(wake);
      timer = this.#doors.setTimeout(wake, PEER_READY_MS);
    });
    return this.#current(epoch) && this.#peers.get(route) === peer && peer.ready;
  }

  #peerReport(route: FilePeerRoute, peer: FileRoutePeer, status: TransportStatus): void {
    if (status.path === 'connecting') return;
    for (const wake of [...(this.#readiness.get(route) ?? [])]) wake();
    if (peer.failureKind !== null) this.#failure = peer.failureKind;
    if (peer.ready) return;
    if (this.#selected === route) {
      this.#selected = null;
      this.#report('unavailable');
    }
    this.#routeFailed(route);
  }

  /** Transfers active on a failed route leave the active set; the runtime cancels them. */
  #routeFailed(route: FileRoute): void {
    let any = false;
    for (const [id, t] of this.#active) {
      if (t.route !== route) continue;
      this.#active.delete(id);
      any = true;
    }
    if (!any) return;
    try {
      this.#o.fallback();
    } catch {
      // The runtime's reaction is its own.
    }
  }

  /** A "rtc_signal" of purpose "direct_files" or "turn_files": creates the answering side's peer. */
  handleSignal(payload: Record<string, unknown>): void {
    if (!this.#live() || !isObject(payload)) return;
    const route: FilePeerRoute | null = payload.purpose === 'direct_files' ? 'direct' : payload.purpose === 'turn_files' ? 'turn' : null;
    if (route === null || !this.#order.includes(route)) return;
    let peer = this.#peers.get(route);
    if (!peer || (payload.kind === 'hello' && peer.unavailable && this.#restartAllowed(route))) peer = this.#makePeer(route);
    try {
      peer.handleSignal(payload);
    } catch {
      // The peer's own checks end its side.
    }
  }

  // --- relay and files socket --------------------------------------------------------------

  /** Relay-path admission's word on a relay message: a preparation probe, or the peer's busy notice. */
  observeRelay(verdict: RelayVerdict): void {
    if (!this.#live()) return;
    if (verdict.fileSocketBusy) {
      this.#failure = 'busy';
      this.#wssBusy = true;
      this.#report('busy');
      return;
    }
    if (!verdict.prepareFiles || !this.relayPermitted || !this.#wss) return;
    const epoch = this.#epoch;
    void this.#wss.prepare().then((state: FileWssState) => {
      if (!this.#current(epoch)) return;
      if (state === 'ready' && this.#selected === null) void this.prepare(false);
      else if (state === 'busy') {
        try {
          this.#o.relaySend?.({ type: 'file_notice', code: 'server_busy' });
        } catch {
          // The notice is advice only.
        }
      }
    });
  }

  /** An envelope completed on the files socket. */
  observeFileSocket(envelope: Record<string, unknown>): boolean {
    if (!this.#live() || !this.#order.includes('wss')) return false;
    return this.#received('wss', envelope);
  }

  /** The files socket failed. */
  relayFailed(state: 'unavailable' | 'busy'): void {
    if (this.#closed) return;
    this.#failure = state === 'busy' ? 'busy' : 'connection';
    this.#wssBusy = state === 'busy';
    for (const waiter of [...this.#probes.values()]) if (waiter.route === 'wss') waiter.resolve(false);
    if (this.#selected === 'wss' || (state === 'busy' && this.#selected === 'turn' && this.#active.size === 0)) {
      this.#selected = null;
      this.#report(state);
    }
    this.#routeFailed('wss');
  }

  // --- receiving --------------------------------------------------------------------------

  #received(route: FileRoute, envelope: Record<string, unknown>): boolean {
    if (envelope.sessionId !== this.#o.sessionId || !this.#order.includes(route)) return false;
    const payload = envelope.payload;
    if (!isObject(payload) || typeof payload.type !== 'string') return false;
    const type = payload.type;
    if (type === 'file_route_probe' || type === 'file_route_ready') {
      if (payload.route !== route || typeof payload.requestId !== 'string') return false;
      if (type === 'file_route_probe') {
        if (route === 'wss' && this.#o.admitFileSocket && this.#o.admitFileSocket(envelope).verdict !== 'deliver') return false;
        this.#sendOn(route, this.#envelope({ type: 'file_route_ready', requestId: payload.requestId, route }));
      } else {
        if (route === 'wss' && this.#o.admitFileSocket && this.#o.admitFileSocket(envelope).verdict !== 'deliver') return false;
        const waiter = this.#probes.get(payload.requestId);
        if (waiter && waiter.route === route) waiter.resolve(true);
      }
      return false;
    }
    if (!this.#permitted(type)) return false;
    const transferId = typeof payload.transferId === 'string' ? payload.transferId : null;
    const batchId = typeof payload.batchId === 'string' ? payload.batchId : null;
    if (type === 'file_offer') {
      if (transferId === null || this.#transfers.has(transferId)) return false;
      if (batchId !== null && this.#batches.has(batchId) && this.#batches.get(batchId) !== route) return false;
    } else {
      const bound = transferId !== null ? this.#transfers.get(transferId) : batchId !== null ? this.#batches.get(batchId) : undefined;
      if (bound !== route) return false;
    }
    if (route === 'wss' && this.#o.admitFileSocket) {
      const verdict = this.#o.admitFileSocket(envelope);
      if (verdict.verdict !== 'deliver' && !(verdict.verdict === 'crossingOffer' && verdict.deliver)) return false;
    }
    if (type === 'file_offer') this.#bind(transferId!, batchId, route);
    this.#ended(type, transferId, batchId);
    try {
      this.#o.receive(envelope);
    } catch {
      // The runtime's handling of a message is its own.
    }
    return true;
  }

  #bind(transferId: string, batchId: string | null, route: FileRoute): void {
    remember(this.#transfers, transferId, route, MAX_BOUND_TRANSFERS);
    if (batchId !== null) remember(this.#batches, batchId, route, MAX_BOUND_BATCHES);
    this.#active.set(transferId, { route, batchId });
  }

  #ended(type: string, transferId: string | null, batchId: string | null): void {
    if (type !== 'file_result' && type !== 'file_cancel') return;
    if (transferId !== null) this.#active.delete(transferId);
    if (type === 'file_cancel' && batchId !== null) {
      for (const [id, t] of this.#active) if (t.batchId === batchId) this.#active.delete(id);
    }
  }

  // --- sending ----------------------------------------------------------------------------

  #sendOn(route: FileRoute, text: string): boolean {
    try {
      if (route === 'wss') {
        if (!this.#wss) return false;
        if (this.#o.admitFileSocketSend) {
          const payload = (JSON.parse(text) as { payload: Record<string, unknown> }).payload;
          if (!this.#o.admitFileSocketSend(payload)) return false;
        }
        return this.#wss.send(text) === true;
      }
      const peer = this.#peers.get(route);
      return peer !== undefined && peer.ready && peer.send(text) === true;
    } catch {
      return false;
    }
  }

  /** One outgoing file data envelope text; true when it went on its route. */
  send(text: string): boolean {
    if (!this.#live() || typeof text !== 'string') return false;
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      return false;
    }
    if (!isObject(envelope) || envelope.sessionId !== this.#o.sessionId || !isObject(envelope.payload)) return false;
    const payload = envelope.payload;
    const type = payload.type;
    if (typeof type !== 'string' || !this.#permitted(type)) return false;
    const transferId = typeof payload.transferId === 'string' ? payload.transferId : null;
    const batchId = typeof payload.batchId === 'string' ? payload.batchId : null;
    if (type === 'file_offer') {
      const route = this.#selected;
      if (route === null || !this.#order.includes(route) || transferId === null) return false;
      if (route !== 'direct' && this.#failure === 'busy') return false;
      if (batchId !== null && this.#batches.has(batchId) && this.#batches.get(batchId) !== route) return false;
      if (this.#transfers.has(transferId)) return false;
      this.#bind(transferId, batchId, route);
      if (this.#sendOn(route, text)) return true;
      this.#transfers.delete(transferId);
      this.#active.delete(transferId);
      return false;
    }
    const route = transferId !== null ? this.#transfers.get(transferId) : batchId !== null ? this.#batches.get(batchId) : undefined;
    if (route === undefined) return false;
    if (!this.#sendOn(route, text)) return false;
    this.#ended(type, transferId, batchId);
    return true;
  }

  // --- policy and close ---------------------------------------------------------------------

  #reset(): void {
    this.#epoch += 1;
    this.#selected = null;
    this.#search = null;
    for (const waiter of [...this.#probes.values()]) waiter.resolve(false);
    for (const set of this.#readiness.values()) for (const wake of [...set]) wake();
    for (const peer of this.#peers.values()) {
      try {
        peer.close();
      } catch {
        // Already gone.
      }
    }
    this.#peers.clear();
  }

  updatePolicy(policy: unknown): void {
    if (this.#closed || policy === this.#policy) return;
    this.#policy = policy;
    this.#order = routeOrder(policy);
    const hadActive = this.#active.size > 0;
    this.#reset();
    this.#transfers.clear();
    this.#batches.clear();
    this.#active.clear();
    this.#failure = null;
    this.#wssBusy = false;
    if (hadActive) {
      try {
        this.#o.fallback();
      } catch {
        // The runtime's reaction is its own.
      }
    }
    if (policy === DIRECT_ONLY) this.#report('unavailable');
    else if (this.#searchStarted) void this.prepare(false);
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#reset();
    this.#wss?.close();
  }
}

// ---------------------------------------------------------------------------------------
// The direct-only arrangement: one direct file peer, started with the transport.

export interface DirectFilesChildOptions {
  makePeer: (hooks: FilePeerHooks) => FileRoutePeer;
  status: (state: FileRouteState, route: FileRoute | null) => void;
  fallback: () => void;
  receive: (envelope: Record<string, unknown>) => void;
}

export class DirectFilesChild implements PeerFileRoutes {
  readonly #o: DirectFilesChildOptions;
  #peer: FileRoutePeer | null = null;
  #closed = false;
  readonly #active = new Set<string>();

  constructor(options: DirectFilesChildOptions) {
    this.#o = options;
  }

  get peer(): FileRoutePeer | null {
    return this.#peer;
  }

  start(): void {
    if (this.#peer || this.#closed) return;
    let peer: FileRoutePeer | null = null;
    const mine = () => peer !== null && this.#peer === peer && !this.#closed;
    peer = this.#o.makePeer({
      status: (status) => {
        if (!mine() || status.path === 'connecting') return;
        if (peer!.ready) {
          this.#o.status('ready', 'direct');
          return;
        }
        this.#o.status('unavailable', null);
        if (this.#active.size > 0) {
          this.#active.clear();
          this.#o.fallback();
        }
      },
      receive: (envelope) => {
        if (!mine()) return;
        this.#track(envelope);
        this.#o.receive(envelope);
      },
    });
    this.#peer = peer;
    this.#o.status('connecting', null);
    peer.start();
  }

  #track(envelope: unknown): void {
    const payload = isObject(envelope) ? envelope.payload : undefined;
    if (!isObject(payload) || typeof payload.transferId !== 'string') return;
    if (payload.type === 'file_offer') this.#active.add(payload.transferId);
    else if (payload.type === 'file_result' || payload.type === 'file_cancel') this.#active.delete(payload.transferId);
  }

  send(text: string): boolean {
    const peer = this.#peer;
    if (!peer || !peer.ready) return false;
    const sent = peer.send(text);
    if (sent) {
      try {
        this.#track(JSON.parse(text));
      } catch {
        // The peer refused what is not JSON already.
      }
    }
    return sent;
  }

  handleSignal(payload: Record<string, unknown>): void {
    if (payload.purpose !== 'direct_files') return;
    this.#peer?.handleSignal(payload);
  }

  get fileReady(): boolean {
    return this.#peer?.ready === true;
  }

  get filePolicyActive(): boolean {
    return false;
  }

  fileRouteFor(_transferId: string): string | null {
    return this.#peer?.ready ? 'direct' : null;
  }

  fileBufferedAmount(_transferId: string): number {
    return this.#peer?.bufferedAmount ?? 0;
  }

  canReceiveDirectBlocks(_transferId: string): boolean {
    return this.#peer?.directBlockCapable === true;
  }

  usesDirectBlocks(transferId: string): boolean {
    return this.#peer?.usesDirectBlocks(transferId) === true;
  }

  waitFileBlockCapacity(_transferId: string): Promise<void> {
    return this.#peer ? this.#peer.waitDirectBlockCapacity() : Promise.reject(busyError());
  }

  fileFailure(): DirectFileFailure | null {
    return this.#peer?.failureKind ?? null;
  }

  prepareFiles(): Promise<boolean> {
    return Promise.resolve(this.#peer?.ready === true);
  }

  warmFiles(): void {}

  refreshFilePreparation(): void {}

  updateFilePolicy(_policy: unknown): void {}

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#peer?.close();
  }
}
