// The state holder of the server connection: a live light per built-in server, the
// status monitor that re-checks them every 30 s, and the automatic guest connection
// that walks the attempt schedule once per revision the application hands it.
//
// `ServerConnection` is the engine (plain TypeScript, its doors handed in); the hook
// only attaches it to a view.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { inShell, shell } from '../../lib/shell';
import { IdentityClient, isAuthResult, type LoginOutcome } from './client';
import { VELTO_SERVERS } from './servers';
import {
  MONITOR_INTERVAL_MS,
  NativeProbeQueue,
  WEB_SITE_INDEX,
  cancellationError,
  connectionCancelled,
  isNativeEvidence,
  nativeEvidenceWanted,
  probeDiagnosis,
  probeServer,
  retryableServerError,
  runServerAttempts,
  type InternetState,
  type NativeInvoke,
  type ServerAvailability,
  type ServerProgress,
} from './serverConnection';

export interface ServerConnectionState {
  /** One entry per built-in server, in list order. */
  readonly servers: readonly ServerAvailability[];
  readonly progress: ServerProgress | null;
  readonly running: boolean;
  readonly exhausted: boolean;
  readonly internet: InternetState;
}

export interface ServerConnectionInputs<T = unknown> {
  enabled: boolean;
  allowed(): boolean;
  login(server: string): Promise<T>;
  selected(server: string): void;
  connected(server: string, value: T): void;
  failed(error: unknown): void;
  /** A new value lets the automatic connection run once more. */
  revision: number;
  /** Asks the application for a new revision. */
  restart(): void;
}

export interface ServerConnectionDoors {
  fetch?: typeof fetch;
  /** The native command door inside the application's web view; null elsewhere. */
  native?: NativeInvoke | null;
  /** False when the page reports itself offline. */
  online?: () => boolean;
  /** Ends a bearer token that a cancelled run obtained but can no longer use. */
  logout?: (server: string, token: string) => void;
}

function initialServers(): ServerAvailability[] {
  return VELTO_SERVERS.map((server) => ({ server, light: 'checking', diagnosis: 'unknown', checking: false }));
}

function dropToken(server: string, token: string): void {
  try {
    void new IdentityClient(server, token).request('/v2/logout', 'POST', {}).catch(() => undefined);
  } catch {
    // A server that is not an acceptable origin has no login to end.
  }
}

export class ServerConnection<T = unknown> {
  private state: ServerConnectionState;
  private readonly listeners = new Set<() => void>();
  private readonly doFetch: typeof fetch;
  private readonly native: NativeProbeQueue | null;
  private readonly online: () => boolean;
  private readonly logout: (server: string, token: string) => void;
  private readonly revisions = VELTO_SERVERS.map(() => 0);
  private inputs: ServerConnectionInputs<T> | null = null;
  private started = false;
  private monitorTimer: ReturnType<typeof setInterval> | null = null;
  private monitorRound: AbortController | null = null;
  private run: { controller: AbortController; revision: number } | null = null;
  /** The revision whose run has started and not been cancelled. */
  private ranRevision: number | null = null;

  constructor(doors: ServerConnectionDoors = {}) {
    this.doFetch = doors.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.native = doors.native ? new NativeProbeQueue(doors.native) : null;
    this.online = doors.online ?? (() => typeof navigator === 'undefined' || navigator.onLine !== false);
    this.logout = doors.logout ?? dropToken;
    this.state = { servers: initialServers(), progress: null, running: false, exhausted: false, internet: 'unknown' };
  }

  getState = (): ServerConnectionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(next: Partial<ServerConnectionState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  private setServer(index: number, next: Partial<ServerAvailability>): void {
    const servers = this.state.servers.map((s, i) => (i === index ? { ...s, ...next } : s));
    this.set({ servers });
  }

  /** Starts the status monitor and, when the inputs allow, the automatic connection. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.checkServers();
    this.monitorTimer = setInterval(() => this.checkServers(), MONITOR_INTERVAL_MS);
    this.maybeRun();
  }

  /** Stops the monitor and aborts every probe and the running connection. */
  stop(): void {
    if (!this.started) return;
    this.started = false;
    if (this.monitorTimer !== null) clearInterval(this.monitorTimer);
    this.monitorTimer = null;
    this.monitorRound?.abort();
    this.monitorRound = null;
    this.abortRun();
  }

  /** The application's latest inputs; a change of `enabled` or `revision` aborts a running connection. */
  update(inputs: ServerConnectionInputs<T>): void {
    const before = this.inputs;
    this.inputs = inputs;
    if (before && (before.enabled !== inputs.enabled || before.revision !== inputs.revision)) this.abortRun();
    this.maybeRun();
  }

  /** One round of checks of every server, now ("Test server connection"). */
  checkServers = (): void => {
    this.monitorRound?.abort();
    const round = new AbortController();
    this.monitorRound = round;
    VELTO_SERVERS.forEach((_server, index) => {
      this.probe(index, round.signal).catch(() => undefined);
    });
  };

  /** Clears the exhausted state and asks the application for a new revision. */
  retry = (): void => {
    this.set({ exhausted: false });
    this.inputs?.restart();
  };

  /**
   * Probes one server and applies the result, unless a newer probe of the same server
   * started meanwhile. Resolves when healthy; rejects with the probe's error.
   */
  private async probe(index: number, signal: AbortSignal): Promise<void> {
    const server = VELTO_SERVERS[index]!;
    const revision = ++this.revisions[index]!;
    const current = () => this.revisions[index] === revision;
    this.setServer(index, { checking: true });
    try {
      await probeServer(server, signal, this.doFetch);
    } catch (error) {
      if (connectionCancelled(error)) {
        // The result stays as it was; only the running mark must not outlive the probe.
        if (current()) this.setServer(index, { checking: false });
        throw error;
      }
      let diagnosis = probeDiagnosis(error);
      if (current()) this.setServer(index, { light: 'offline', diagnosis, checking: false });
      if (this.native && nativeEvidenceWanted(diagnosis)) {
        const evidence = await this.native.ask(index, signal);
        if (isNativeEvidence(evidence)) {
          diagnosis = evidence;
          if (current()) this.setServer(index, { light: 'offline', diagnosis, checking: false });
        }
      }
      throw error;
    }
    if (current()) this.setServer(index, { light: 'online', diagnosis: 'reachable', checking: false });
  }

  private abortRun(): void {
    const run = this.run;
    if (run) this.cancelled(run);
  }

  /** Ends a run that did not finish: its revision may run again. */
  private cancelled(run: { controller: AbortController; revision: number }): void {
    if (this.run !== run) return;
    this.run = null;
    run.controller.abort();
    if (this.ranRevision === run.revision) this.ranRevision = null;
    this.set({ progress: null, running: false });
  }

  private maybeRun(): void {
    const inputs = this.inputs;
    if (!this.started || !inputs || this.run || !inputs.enabled || this.ranRevision === inputs.revision) return;
    if (!inputs.allowed()) return;
    void this.connect(inputs.revision);
  }

  private async connect(revision: number): Promise<void> {
    const controller = new AbortController();
    const run = { controller, revision };
    this.run = run;
    this.ranRevision = revision;
    this.set({ running: true, exhausted: false, internet: 'unknown' });
    const live = () => this.run === run && !controller.signal.aborted;
    const allowed = () => live() && (this.inputs?.allowed() ?? false);
    let obtained: { server: string; value: T } | null = null;
    try {
      const result = await runServerAttempts<T>({
        signal: controller.signal,
        allowed,
        attempt: async (server, signal) => {
          await this.probe(VELTO_SERVERS.indexOf(server), signal);
          if (signal.aborted || !allowed()) throw cancellationError();
          const value = await this.inputs!.login(server);
          obtained = { server, value };
          return value;
        },
        progress: (value) => {
          this.set({ progress: value });
          if (value.phase === 'trying') this.inputs?.selected(value.server);
        },
        retryable: retryableServerError,
      });
      if (!allowed()) throw cancellationError();
      obtained = null;
      this.finish({ progress: null, running: false });
      this.inputs!.connected(result.server, result.value);
    } catch (error) {
      if (connectionCancelled(error) || this.run !== run) {
        this.dropObtained(obtained);
        this.cancelled(run);
        return;
      }
      if (error instanceof Error && error.name === 'ServerAttemptsExhausted') {
        this.finish({ progress: null, running: false, exhausted: true });
        await this.judgeInternet(run);
        return;
      }
      this.finish({ progress: null, running: false });
      this.inputs?.failed(error);
    }
  }

  private finish(next: Partial<ServerConnectionState>): void {
    this.run = null;
    this.set(next);
  }

  /** A login that arrived after its run was abandoned is ended at the server. */
  private dropObtained(obtained: { server: string; value: T } | null): void {
    if (!obtained) return;
    const value = obtained.value as unknown;
    if (typeof value === 'object' && value !== null && isAuthResult(value as LoginOutcome)) {
      const token = (value as { token?: unknown }).token;
      if (typeof token === 'string' && token !== '') this.logout(obtained.server, token);
    }
  }

  private async judgeInternet(run: { controller: AbortController }): Promise<void> {
    if (!this.online()) {
      this.set({ internet: 'offline' });
      return;
    }
    if (!this.native) return;
    const signal = run.controller.signal;
    const answer = await this.native.ask(WEB_SITE_INDEX, signal);
    if (answer === 'reachable' && !signal.aborted && this.state.exhausted) this.set({ internet: 'available' });
  }
}

export interface ServerConnectionValue extends ServerConnectionState {
  retry(): void;
  checkServers(): void;
}

function shellDoors(): ServerConnectionDoors {
  return { native: inShell() ? (command, args) => shell().invoke(command, args) : null };
}

/** The server connection of the application: lights, monitor and automatic guest connection. */
export function useServerConnection<T>(inputs: ServerConnectionInputs<T>, doors?: ServerConnectionDoors): ServerConnectionValue {
  const [engine] = useState(() => new ServerConnection<T>(doors ?? shellDoors()));
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  useEffect(() => {
    engine.start();
    return () => engine.stop();
  }, [engine]);
  useEffect(() => {
    engine.update(inputs);
  });
  return { ...state, retry: engine.retry, checkServers: engine.checkServers };
}
