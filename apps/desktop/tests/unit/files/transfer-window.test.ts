// The transfer window's logic against a fake channel and fake timers.
import { describe, expect, it } from 'vitest';
import { TransferWindowEngine, type TransferMessage } from '../../../src/v2/files/transferWindow';

function setup() {
  const posted: TransferMessage[] = [];
  let deliver: (m: unknown) => void = () => undefined;
  let tick: (() => void) | null = null;
  const record = { destroyed: 0, locales: [] as unknown[], channel: '', closed: false };
  const engine = new TransferWindowEngine('s1', {
    openChannel: (name, onMessage) => {
      record.channel = name;
      deliver = onMessage;
      return { post: (m) => posted.push(m), close: () => void (record.closed = true) };
    },
    setInterval: (run) => ((tick = run), 1),
    clearInterval: () => void (tick = null),
    destroyWindow: async () => void record.destroyed++,
    applyLocale: (locale) => void record.locales.push(locale),
  });
  engine.start();
  const status = (phase: string | null, extra: Record<string, unknown> = {}) =>
    deliver({
      type: 'status',
      host: true,
      session: { hostDevice: { name: 'Desk' }, controllerDevice: { name: 'Laptop' } },
      fileEnabled: true,
      incomingFile: null,
      fileStatus: null,
      fileRoute: 'turn',
      fileTransfer: phase === null ? null : { batchId: 'b1', phase, files: [], route: null, currentIndex: 0, totalBytes: 1, transferredBytes: 0, conflict: null },
      locale: 'tr-TR',
      ...extra,
    });
  const types = () => posted.map((m) => m.type);
  return { engine, posted, types, status, deliver: (m: unknown) => deliver(m), record, tick: () => tick?.() };
}

describe('transfer window', () => {
  it('asks for the status at once and on every tick, and reads the peer and locale from it', () => {
    const t = setup();
    expect(t.record.channel).toBe('velto.indicator.s1');
    t.tick();
    expect(t.types()).toEqual(['ready', 'ready']);
    t.status('receiving');
    expect(t.engine.getState().status).toMatchObject({ peerName: 'Laptop', route: 'turn', fileEnabled: true });
    expect(t.record.locales).toEqual(['tr-TR']);
    t.status('receiving', { host: false });
    expect(t.engine.getState().status?.peerName).toBe('Desk');
  });

  it('holds a close during a transfer; Continue keeps it, Cancel and close cancels and closes once', () => {
    const t = setup();
    t.status('sending');
    expect(t.engine.windowCloseRequested()).toBe(false);
    expect(t.engine.getState().confirming).toBe(true);
    t.engine.keepOpen();
    expect(t.engine.getState().confirming).toBe(false);
    t.engine.requestClose();
    expect(t.engine.getState().confirming).toBe(true);
    t.engine.cancelAndClose();
    t.engine.cancelAndClose();
    expect(t.types().filter((type) => type !== 'ready')).toEqual(['cancel_file', 'transfer_closed']);
    expect(t.record.destroyed).toBe(1);
    expect(t.record.closed).toBe(true);
  });

  it('dismisses a finished view on close, and closes by itself for a cancelled transfer', () => {
    const done = setup();
    done.status('completed');
    expect(done.engine.windowCloseRequested()).toBe(true);
    expect(done.posted.filter((m) => m.type !== 'ready')).toEqual([{ type: 'dismiss_file_transfer', batchId: 'b1' }, { type: 'transfer_closed' }]);
    // The shell destroys the window after a window-manager close; the engine does not.
    expect(done.record.destroyed).toBe(0);

    const cancelled = setup();
    cancelled.status('cancelled');
    expect(cancelled.posted.filter((m) => m.type !== 'ready')).toEqual([{ type: 'dismiss_file_transfer', batchId: 'b1' }, { type: 'transfer_closed' }]);
    expect(cancelled.record.destroyed).toBe(1);
  });

  it('goes away without asking when the session ends', () => {
    const t = setup();
    t.status('sending');
    t.deliver({ type: 'ended' });
    expect(t.engine.getState()).toMatchObject({ status: null, closed: true });
    expect(t.record.destroyed).toBe(1);
    expect(t.types().filter((type) => type !== 'ready')).toEqual([]);
    expect(t.engine.windowCloseRequested()).toBe(true);
  });
});
