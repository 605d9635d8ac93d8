// The host's input queue: the ordered, bounded queue in which a host session runs every
// input injection and clipboard write, one job at a time.
//
// It exists so that an old pointer position never turns into a late click. Pointer
// moves that have not started yet are coalesced; input that waited too long is thrown
// away together with everything behind it, and the runtime's recovery releases every
// key and button the controller still holds, rather than replaying it late. A press is
// never made stale on its own release: "key_up" and "mouse_button_up" always run, so
// every accepted press gets its release.
//
// The clock and the two callbacks are handed in, so a test drives it with a fake clock.
import type { InputEventType } from './sessionMessages';

/** An input event as the host receives it from the controller. */
export type HostInputEvent =
  | { type: 'mouse_move'; x: number; y: number }
  | { type: 'mouse_button_down' | 'mouse_button_up'; button: 'left' | 'middle' | 'right' }
  | { type: 'mouse_wheel'; delta_x: number; delta_y: number }
  | { type: 'key_down' | 'key_up'; key_code: number }
  | { type: 'text_input'; text: string };

export const HOST_INPUT_QUEUE_LIMIT = 64;
/** A pointer move that waited longer than this is stale. */
export const STALE_MOVE_MS = 250;
/** Any other input (but a release) that waited longer than this is stale. */
export const STALE_INPUT_MS = 750;
/** The key codes the native injector takes; admission lets 255 through as well. */
export const MAX_INJECTABLE_KEY_CODE = 254;

export type QueueWork = () => unknown;

interface Job {
  /** Absent for non-input work (clipboard writes, recovery, barriers). */
  event?: HostInputEvent;
  precise: boolean;
  /** Monotonic milliseconds when the job was queued. */
  at: number;
  run: QueueWork;
  /** Only barriers have it: rejects the waiting caller. */
  cancel?: (error: Error) => void;
  /** The queue's own release of held input. */
  recovery?: true;
}

export interface HostInputQueueDoors {
  /** Releases every key and button the controller holds through this session. */
  recover: () => unknown;
  /** Shows an input failure code ("input_queue_full", "input_queue_stale", a job's code). */
  report: (code: string) => void;
  /** Monotonic milliseconds. */
  now?: () => number;
}

/** An error that carries a snake_case code. */
export class HostInputError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'HostInputError';
  }
}

/** The code of a failure: an error's `code`, a thrown text, or an error's message. */
export function errorCode(error: unknown, fallback = 'input_injection_failed'): string {
  if (typeof error === 'string' && error !== '') return error;
  if (typeof error === 'object' && error !== null) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string' && code !== '') return code;
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}

/**
 * True when the native injector can apply the event. Admission accepts key code 255,
 * which the injector refuses; such an event is dropped on the host instead of failing
 * the job, which would pause all input for one key that can never be typed.
 */
export function isInjectable(event: HostInputEvent): boolean {
  if (event.type === 'key_down' || event.type === 'key_up') {
    return Number.isInteger(event.key_code) && event.key_code >= 1 && event.key_code <= MAX_INJECTABLE_KEY_CODE;
  }
  return true;
}

function isRelease(type: InputEventType): boolean {
  return type === 'key_up' || type === 'mouse_button_up';
}

export class HostInputQueue {
  private readonly waiting: Job[] = [];
  private readonly now: () => number;
  private stopped = false;
  private active = false;
  private draining: Promise<void> = Promise.resolve();

  constructor(private readonly doors: HostInputQueueDoors) {
    this.now = doors.now ?? (() => performance.now());
  }

  /** Jobs waiting to run (the running one not counted). */
  get depth(): number {
    return this.waiting.length;
  }

  /**
   * Queues an input injection. A non-precise pointer move replaces a non-precise move
   * still waiting at the tail. Answers false when the event was not queued: the queue
   * is stopped, the event is one the injector cannot apply, or the queue was full (then
   * it is emptied, the recovery queued and "input_queue_full" reported).
   */
  push(event: HostInputEvent, work: QueueWork, precise = false): boolean {
    if (this.stopped || !isInjectable(event)) return false;
    const at = this.now();
    const last = this.waiting[this.waiting.length - 1];
    if (event.type === 'mouse_move' && !precise && last?.event?.type === 'mouse_move' && !last.precise) {
      last.event = event;
      last.at = at;
      last.run = work;
      return true;
    }
    if (this.waiting.length >= HOST_INPUT_QUEUE_LIMIT) {
      this.reset();
      this.doors.report('input_queue_full');
      return false;
    }
    this.waiting.push({ event, precise, at, run: work });
    this.drain();
    return true;
  }

  /** Queues a clipboard write; a full queue is reset and the write dropped. */
  clipboard(work: QueueWork): void {
    if (this.stopped) return;
    if (this.waiting.length >= HOST_INPUT_QUEUE_LIMIT) {
      this.reset();
      this.doors.report('input_queue_full');
      return;
    }
    this.waiting.push({ precise: false, at: this.now(), run: work });
    this.drain();
  }

  /** Drops every waiting job and queues one recovery. */
  reset(): void {
    this.dropWaiting();
    if (this.stopped) return;
    this.waiting.push({ precise: false, at: this.now(), run: () => this.doors.recover(), recovery: true });
    this.drain();
  }

  /**
   * A barrier after a grant renewal or a capture change: waiting input is dropped,
   * other waiting work kept, and `work` runs next, after the job that is running now.
   * Resolves or rejects with `work`; a barrier dropped before it ran rejects with
   * "input_session_expired".
   */
  renew(work: QueueWork): Promise<void> {
    if (this.stopped) return Promise.reject(new HostInputError('input_session_expired'));
    const kept = this.waiting.filter((job) => job.event === undefined);
    if (kept.length >= HOST_INPUT_QUEUE_LIMIT) return Promise.reject(new HostInputError('input_queue_full'));
    this.waiting.length = 0;
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const barrier: Job = {
        precise: false,
        at: this.now(),
        run: async () => {
          settled = true;
          try {
            await work();
            resolve();
          } catch (error) {
            reject(error);
          }
        },
        cancel: (error) => {
          if (settled) return;
          settled = true;
          reject(error);
        },
      };
      this.waiting.push(barrier, ...kept);
      this.drain();
    });
  }

  /** Stops for good: waiting jobs are dropped; resolves once the running job ended. */
  async stop(): Promise<void> {
    this.stopped = true;
    this.dropWaiting();
    await this.draining;
  }

  private dropWaiting(): void {
    const dropped = this.waiting.splice(0);
    for (const job of dropped) job.cancel?.(new HostInputError('input_session_expired'));
  }

  private drain(): void {
    if (this.active) return;
    this.active = true;
    this.draining = this.run();
  }

  // The first job starts at once, inside the call that queued it; work that queues
  // more meanwhile only appends. The flag drops in the same turn as the last shift,
  // so nothing queued after it is left waiting.
  private async run(): Promise<void> {
    try {
      for (let job = this.waiting.shift(); job; job = this.waiting.shift()) await this.runJob(job);
    } finally {
      this.active = false;
    }
  }

  private async runJob(job: Job): Promise<void> {
    if (job.event && this.isStale(job.event.type, job.at)) {
      this.dropWaiting();
      try {
        await this.doors.recover();
      } catch (error) {
        this.doors.report(errorCode(error));
      }
      this.doors.report('input_queue_stale');
      return;
    }
    if (job.cancel) {
      // The barrier settles its caller itself and never fails the queue.
      await job.run();
      return;
    }
    try {
      await job.run();
    } catch (error) {
      if (!job.recovery) {
        this.dropWaiting();
        try {
          await this.doors.recover();
        } catch {
          // The job's own failure is the one worth showing.
        }
      }
      this.doors.report(errorCode(error));
    }
  }

  private isStale(type: InputEventType, at: number): boolean {
    if (isRelease(type)) return false;
    const age = this.now() - at;
    return type === 'mouse_move' ? age > STALE_MOVE_MS : age > STALE_INPUT_MS;
  }
}
