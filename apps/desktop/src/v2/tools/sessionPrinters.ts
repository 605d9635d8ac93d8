// The printer bridge of one authenticated session channel, the same on both sides.
//
// Each computer offers some of its printers to the peer and adds the peer's to its own
// print menu. A document printed into such a queue is spooled natively; this bridge
// only carries it: it lists the outgoing jobs, offers them, and pumps their bytes in
// base64 chunks to the printer's owner, whose bridge hands them back to the native side
// that checks and prints them. The printer session itself is a native lease that the
// bridge renews while the channel is authorised; closing the bridge ends it, which
// cancels its jobs and removes its queues.
//
// Printer messages travel raw on the session channel, never on the peer transport.
// Everything runs on the page's event loop: one poll, one pump step, one renewal and
// one incoming message at a time; only the printing after "print_complete" runs beside
// the incoming queue.
import { isPrinterMessage } from '@velto/shared-types';
import { SerialChain } from '../session/hostGrant';
import type { Role, RunContext, SessionFeatures, SessionTool } from '../session/sessionRuntime';
import type { SessionPayload } from '../session/sessionMessages';

export const PRINTER_POLL_MS = 500;
export const PRINTER_PUMP_MS = 40;
export const PRINTER_RENEWAL_MS = 1500;
export const PRINTER_ADVERTISE_MS = 10_000;
export const MAX_PRINTER_LEASE_MS = 35_000;
export const MAX_SHARED_PRINTERS = 16;
export const MAX_JOBS_IN_FLIGHT = 2;
export const PRINT_CHUNK_BYTES = 49_152;
export const PRINT_BUFFER_LIMIT = 262_144;
export const MAX_QUEUED_MESSAGES = 32;
export const MAX_QUEUED_BYTES = 4_194_304;
export const QUEUED_MESSAGE_BYTES = 1024;
export const FINISHED_JOBS_KEPT = 64;

export type PrinterStatus = 'idle' | 'sending' | 'receiving' | 'queued' | 'failed' | 'cancelled';

export interface SharedPrinter {
  id: string;
  name: string;
}

/** What the views show of one session's printers. */
export interface PrinterView {
  available: boolean;
  platform: string;
  local: SharedPrinter[];
  shared: string[];
  peer: SharedPrinter[];
  installed: number;
  installedIds: string[];
  busy: boolean;
  status: PrinterStatus;
  error: string | null;
}

export const EMPTY_PRINTER_VIEW: PrinterView = Object.freeze({
  available: false,
  platform: '',
  local: [],
  shared: [],
  peer: [],
  installed: 0,
  installedIds: [],
  busy: false,
  status: 'idle',
  error: null,
}) as PrinterView;

/** An outgoing job as the native spool lists it. */
interface SpooledJob {
  jobId: string;
  printerId: string;
  size: number;
  sha256: string;
  cancelled: boolean;
}

interface OutgoingJob {
  job: SpooledJob;
  accepted: boolean;
  offset: number;
  finishing: boolean;
}

export interface SessionPrintersOptions {
  sessionId: string;
  role: Role;
  /** Running, authenticated, the same channel and open, before the deadline. */
  authorised: () => boolean;
  deadline: () => number;
  /** The session channel's buffered byte count. */
  buffered: () => number;
  /** Sends one message raw on the session channel; false when it could not take it. */
  send: (type: string, fields: Record<string, unknown>) => boolean;
  changed: (view: PrinterView) => void;
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  now: () => number;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (timer: unknown) => void;
  /** The previous bridge's close: nothing native starts before it settled. */
  after?: Promise<unknown>;
}

/** Whether a message of `weight` bytes still fits a queue holding `count` messages of `bytes`. */
export function queueAdmits(count: number, bytes: number, weight: number): boolean {
  return count < MAX_QUEUED_MESSAGES && bytes + weight <= MAX_QUEUED_BYTES;
}

/** The lease asked for: what is left until the deadline, at most 35 s. */
export function printerLeaseMs(deadline: number, now: number): number {
  return Math.max(0, Math.min(MAX_PRINTER_LEASE_MS, Math.floor(deadline - now)));
}

/** The number of bytes a base64 text decodes to. */
export function base64Bytes(data: string): number {
  const padding = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return (data.length / 4) * 3 - padding;
}

const swallow = (): void => undefined;

function asPrinters(value: unknown): SharedPrinter[] {
  if (!Array.isArray(value)) return [];
  const out: SharedPrinter[] = [];
  for (const p of value) {
    if (p && typeof p === 'object' && typeof p.id === 'string' && typeof p.name === 'string') out.push({ id: p.id, name: p.name });
  }
  return out;
}

function asJobs(value: unknown): SpooledJob[] {
  if (!Array.isArray(value)) return [];
  const out: SpooledJob[] = [];
  for (const j of value) {
    if (!j || typeof j !== 'object') continue;
    if (typeof j.jobId !== 'string' || typeof j.printerId !== 'string' || typeof j.sha256 !== 'string') continue;
    if (!Number.isSafeInteger(j.size) || j.size < 1) continue;
    out.push({ jobId: j.jobId, printerId: j.printerId, size: j.size, sha256: j.sha256, cancelled: j.cancelled === true });
  }
  return out;
}

export class SessionPrinters {
  private state: PrinterView = { ...EMPTY_PRINTER_VIEW };
  private readonly outgoing = new Map<string, OutgoingJob>();
  private readonly finished: string[] = [];
  private readonly queue: SessionPayload[] = [];
  private queuedCount = 0;
  private queuedBytes = 0;
  private draining = false;
  private advertised: string | null = null;
  private advertisedAt = -Infinity;
  private renewedAt = -Infinity;
  private readonly renewals = new SerialChain();
  private installation: Promise<void> = Promise.resolve();
  private stopped = false;
  private polling = false;
  private pumping = false;
  private readonly timers: unknown[] = [];
  private readonly started: Promise<void>;
  private closing: Promise<void> | null = null;

  constructor(private readonly o: SessionPrintersOptions) {
    const every = o.setInterval ?? ((run, ms) => globalThis.setInterval(run, ms));
    this.timers.push(every(() => void this.poll(), PRINTER_POLL_MS));
    this.timers.push(every(() => void this.pump(), PRINTER_PUMP_MS));
    this.started = this.start();
  }

  view(): PrinterView {
    return this.state;
  }

  private update(patch: Partial<PrinterView>): void {
    this.state = { ...this.state, ...patch };
    this.o.changed(this.state);
  }

  private fail(): void {
    this.update({ status: 'failed' });
  }

  private live(): boolean {
    return !this.stopped && this.o.authorised();
  }

  private async start(): Promise<void> {
    await Promise.resolve(this.o.after).catch(swallow);
    if (this.stopped) return;
    try {
      const [local, platform] = await Promise.all([
        this.o.invoke<unknown>('list_local_printers'),
        this.o.invoke<unknown>('get_platform_info'),
      ]);
      if (this.stopped) return;
      this.update({ available: true, local: asPrinters(local), platform: typeof platform === 'string' ? platform : '' });
    } catch {
      if (!this.stopped) this.fail();
      return;
    }
    void this.poll();
  }

  // ---------------------------------------------------------------------------
  // Lease and advertisement

  /** One renewal of the printer session, chained after the one before. */
  renew(): Promise<void> {
    return this.renewals.run(async () => {
      if (!this.live()) return;
      this.renewedAt = this.o.now();
      const answer = await this.o.invoke<unknown>('set_printer_session', {
        sessionId: this.o.sessionId,
        role: this.o.role,
        active: true,
        leaseMs: printerLeaseMs(this.o.deadline(), this.o.now()),
        sharedIds: [...this.state.shared],
      });
      if (this.stopped) return;
      const printers = asPrinters(answer);
      const text = JSON.stringify(printers);
      const now = this.o.now();
      if (text !== this.advertised || now - this.advertisedAt > PRINTER_ADVERTISE_MS) {
        this.o.send('printers', { printers });
        this.advertised = text;
        this.advertisedAt = now;
      }
    });
  }

  /** Offers these local printers to the peer; more than 16 ids are refused (false). */
  setShared(ids: readonly string[]): boolean {
    if (ids.length > MAX_SHARED_PRINTERS) return false;
    this.update({ shared: [...ids] });
    this.renew().catch(() => this.fail());
    return true;
  }

  /** Adds one peer printer, or all of them, to the local print menu. */
  install(printerId?: string): Promise<void> {
    if (this.stopped || this.state.busy || !this.o.authorised()) return Promise.resolve();
    const run = async (): Promise<void> => {
      this.update({ busy: true });
      try {
        const selection = printerId === undefined ? this.state.peer : this.state.peer.filter((p) => p.id === printerId);
        if (selection.length === 0) return;
        await this.renew();
        if (!this.live()) return;
        const added = await this.o.invoke<unknown>('install_peer_printers', { sessionId: this.o.sessionId, printers: selection });
        if (this.stopped) return;
        const ids = new Set(this.state.installedIds);
        if (typeof added === 'number' && added > 0) for (const p of selection) ids.add(p.id);
        // The peer may have withdrawn a printer while it was being added.
        const offered = new Set(this.state.peer.map((p) => p.id));
        const installedIds = [...ids].filter((id) => offered.has(id));
        this.update({ installedIds, installed: installedIds.length, status: 'idle', error: null });
      } catch {
        if (!this.stopped) this.update({ status: 'failed', error: 'generic' });
      } finally {
        if (!this.stopped) this.update({ busy: false });
      }
    };
    this.installation = run();
    return this.installation;
  }

  /** Removes every added peer printer. */
  async remove(): Promise<void> {
    if (this.stopped) return;
    try {
      await this.o.invoke('sync_peer_printers', { sessionId: this.o.sessionId, keepIds: [] });
      if (!this.stopped) this.update({ installed: 0, installedIds: [] });
    } catch {
      if (!this.stopped) this.fail();
    }
  }

  // ---------------------------------------------------------------------------
  // The job sender

  private remember(jobId: string): void {
    this.outgoing.delete(jobId);
    if (this.finished.includes(jobId)) return;
    this.finished.push(jobId);
    if (this.finished.length > FINISHED_JOBS_KEPT) this.finished.shift();
  }

  private async poll(): Promise<void> {
    if (this.polling || !this.state.available || !this.live()) return;
    this.polling = true;
    try {
      if (this.o.now() - this.renewedAt >= PRINTER_RENEWAL_MS) await this.renew();
      if (!this.live()) return;
      const jobs = asJobs(await this.o.invoke<unknown>('list_print_jobs', { sessionId: this.o.sessionId }));
      for (const job of jobs) {
        if (!this.live()) return;
        if (this.finished.includes(job.jobId)) continue;
        if (job.cancelled) {
          this.o.send('print_result', { jobId: job.jobId, status: 'cancelled' });
          this.remember(job.jobId);
          await this.o.invoke('complete_print_job', { sessionId: this.o.sessionId, jobId: job.jobId, status: 'cancelled' });
          continue;
        }
        if (this.outgoing.has(job.jobId) || this.outgoing.size >= MAX_JOBS_IN_FLIGHT) continue;
        this.outgoing.set(job.jobId, { job, accepted: false, offset: 0, finishing: false });
        this.o.send('print_offer', { jobId: job.jobId, printerId: job.printerId, size: job.size, sha256: job.sha256 });
        this.update({ status: 'sending' });
      }
    } catch {
      if (!this.stopped) this.fail();
    } finally {
      this.polling = false;
    }
  }

  private async pump(): Promise<void> {
    if (this.pumping || !this.live() || this.o.buffered() > PRINT_BUFFER_LIMIT) return;
    let out: OutgoingJob | undefined;
    for (const job of this.outgoing.values()) {
      if (job.accepted && !job.finishing) {
        out = job;
        break;
      }
    }
    if (!out) return;
    this.pumping = true;
    const jobId = out.job.jobId;
    try {
      const data = await this.o.invoke<unknown>('read_print_chunk', { sessionId: this.o.sessionId, jobId, offset: out.offset });
      if (!this.live() || this.outgoing.get(jobId) !== out) return;
      if (typeof data !== 'string' || data === '' || data.length % 4 !== 0) throw new Error('print_chunk_invalid');
      const bytes = base64Bytes(data);
      if (bytes > PRINT_CHUNK_BYTES || out.offset + bytes > out.job.size) throw new Error('print_chunk_invalid');
      if (!this.o.send('print_chunk', { jobId, offset: out.offset, data })) throw new Error('channel_unavailable');
      out.offset += bytes;
      if (out.offset === out.job.size) {
        out.finishing = true;
        this.o.send('print_complete', { jobId });
      }
    } catch {
      if (this.stopped) return;
      this.o.send('print_result', { jobId, status: 'failed' });
      this.remember(jobId);
      void this.o.invoke('complete_print_job', { sessionId: this.o.sessionId, jobId, status: 'failed' }).catch(swallow);
      this.fail();
    } finally {
      this.pumping = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Incoming messages

  /** Takes one received printer message; false when it is not a valid one (dropped). */
  handle(message: unknown): boolean {
    if (!isPrinterMessage(message)) return false;
    const payload = message as SessionPayload;
    if (!this.live()) return true;
    const jobId = typeof payload.jobId === 'string' ? payload.jobId : null;
    const weight = payload.type === 'print_chunk' ? (payload.data as string).length : QUEUED_MESSAGE_BYTES;
    if (!queueAdmits(this.queuedCount, this.queuedBytes, weight)) {
      // A result is never answered: two bridges would otherwise trade failures forever.
      if (jobId !== null && payload.type !== 'print_result') this.o.send('print_result', { jobId, status: 'failed' });
      return true;
    }
    this.queuedCount += 1;
    this.queuedBytes += weight;
    this.queue.push({ ...payload, weight } as SessionPayload);
    void this.drain();
    return true;
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      await this.started;
      for (let next = this.queue.shift(); next !== undefined; next = this.queue.shift()) {
        try {
          if (this.live()) await this.process(next);
        } catch {
          if (!this.stopped) this.failIncoming(next);
        } finally {
          this.queuedCount -= 1;
          this.queuedBytes -= next.weight as number;
        }
      }
    } finally {
      this.draining = false;
    }
  }

  private failIncoming(message: SessionPayload): void {
    this.fail();
    const jobId = message.jobId;
    // A failed result only sets the status: answering it would bounce between two
    // bridges whose printer sessions are gone.
    if (typeof jobId !== 'string' || message.type === 'print_result') return;
    this.o.send('print_result', { jobId, status: 'failed' });
    void this.o.invoke('complete_print_job', { sessionId: this.o.sessionId, jobId, status: 'failed' }).catch(swallow);
  }

  private async process(message: SessionPayload): Promise<void> {
    const sessionId = this.o.sessionId;
    switch (message.type) {
      case 'printers': {
        const peer = asPrinters(message.printers);
        const offered = new Set(peer.map((p) => p.id));
        const installedIds = this.state.installedIds.filter((id) => offered.has(id));
        this.update({ peer, installedIds, installed: peer.length === 0 ? 0 : installedIds.length });
        await this.o.invoke('sync_peer_printers', { sessionId, keepIds: peer.map((p) => p.id) });
        return;
      }
      case 'print_offer': {
        await this.renew();
        if (!this.live()) return;
        const { jobId, printerId, size, sha256 } = message;
        await this.o.invoke('receive_print_offer', { sessionId, jobId, printerId, size, sha256 });
        if (!this.live()) return;
        this.update({ status: 'receiving' });
        this.o.send('print_accept', { jobId });
        return;
      }
      case 'print_accept': {
        const job = this.outgoing.get(message.jobId as string);
        if (job) job.accepted = true;
        return;
      }
      case 'print_chunk':
        await this.o.invoke('write_print_chunk', { sessionId, jobId: message.jobId, offset: message.offset, data: message.data });
        return;
      case 'print_complete': {
        const jobId = message.jobId as string;
        // Printing may take a while; the queue goes on meanwhile.
        this.o.invoke('finish_print_job', { sessionId, jobId }).then(
          () => {
            if (this.stopped) return;
            this.update({ status: 'queued' });
            this.o.send('print_result', { jobId, status: 'queued' });
          },
          () => {
            if (!this.stopped) this.failIncoming(message);
          },
        );
        return;
      }
      case 'print_result': {
        const jobId = message.jobId as string;
        const status = message.status as PrinterStatus;
        this.remember(jobId);
        this.update({ status });
        await this.o.invoke('complete_print_job', { sessionId, jobId, status });
        return;
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Close

  /** Ends the bridge and its printer session; every call answers the same completion. */
  close(): Promise<void> {
    this.closing ??= this.closeNow();
    return this.closing;
  }

  private async closeNow(): Promise<void> {
    this.stopped = true;
    const clear = this.o.clearInterval ?? ((timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>));
    for (const timer of this.timers) clear(timer);
    this.timers.length = 0;
    await this.installation.catch(swallow);
    await this.renewals
      .run(() =>
        this.o.invoke('set_printer_session', {
          sessionId: this.o.sessionId,
          role: this.o.role,
          active: false,
          leaseMs: 0,
          sharedIds: [],
        }),
      )
      .catch(swallow);
  }
}

/** What the printer tool tells its owner: the running bridge's view and operations. */
export interface PrinterToolOwner {
  (sessionId: string, bridge: SessionPrinters | null, view: PrinterView): void;
}

/**
 * The runtime's printer tool: a bridge for every "authenticated" message whose features
 * carry `printing` 1, each one started only after the previous one released its printer
 * session; closed on channel close and at clean-up.
 */
export function sessionPrintersTool(options: { owner?: PrinterToolOwner } = {}): SessionTool & { bridge(): SessionPrinters | null } {
  let bridge: SessionPrinters | null = null;
  let previous: Promise<void> = Promise.resolve();
  const publish = (run: RunContext, b: SessionPrinters | null, view: PrinterView): void => {
    options.owner?.(run.sessionId, b, view);
    run.changed();
  };
  const closeBridge = (run: RunContext): Promise<void> => {
    const b = bridge;
    if (!b) return previous;
    bridge = null;
    previous = b.close();
    publish(run, null, EMPTY_PRINTER_VIEW);
    return previous;
  };
  return {
    types: [],
    bridge: () => bridge,
    authenticated(run: RunContext, features: SessionFeatures) {
      const after = closeBridge(run);
      if (features.printing !== 1) return;
      const channel = run.channel();
      const b: SessionPrinters = new SessionPrinters({
        sessionId: run.sessionId,
        role: run.role,
        authorised: () => run.authenticated() && run.live(channel),
        deadline: () => run.deadline(),
        buffered: () => run.channel()?.bufferedAmount ?? 0,
        send: (type, fields) => run.sendRaw(type, fields),
        changed: (view) => {
          if (bridge === b) publish(run, b, view);
        },
        invoke: (command, args) => run.invoke(command, args),
        now: () => run.now(),
        after,
      });
      bridge = b;
      publish(run, b, b.view());
    },
    message(_run, payload) {
      bridge?.handle(payload);
    },
    close(run) {
      void closeBridge(run);
    },
    cleanup(run, step) {
      if (step === 'bridges') return closeBridge(run);
      return undefined;
    },
    snapshot() {
      return { printers: bridge?.view() ?? EMPTY_PRINTER_VIEW };
    },
  };
}
