// @vitest-environment node
// The main window's side of the printer desk: which commands it runs, once per request
// id, and what its snapshots show.
import { describe, expect, it, vi } from 'vitest';
import type { Session } from '../../../src/v2/online/client';
import { PrinterDeskHost, PrinterRegistry, REMEMBERED_REQUESTS, type DeskPort, type PrinterRegistration } from '../../../src/v2/tools/printerDesk';
import { EMPTY_PRINTER_VIEW, type PrinterView } from '../../../src/v2/tools/sessionPrinters';

const id = (n: number): string => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const SESSION = id(1000);

function registration(view: Partial<PrinterView> = {}, session: Partial<Session> = {}): PrinterRegistration {
  return {
    session: {
      id: SESSION,
      hostLoginId: 'self',
      controllerLoginId: 'peer',
      mode: 'lan',
      state: 'active',
      controllerDevice: { id: 'd', name: 'Reception PC' },
      ...session,
    } as Session,
    selfId: 'self',
    deadline: 10_000,
    view: {
      ...EMPTY_PRINTER_VIEW,
      available: true,
      local: Array.from({ length: 17 }, (_, i) => ({ id: id(i), name: `P${i}` })),
      peer: [{ id: id(500), name: 'Remote' }],
      ...view,
    },
    share: vi.fn(),
    install: vi.fn(),
    remove: vi.fn(),
  };
}

function desk(r: PrinterRegistration) {
  const registry = new PrinterRegistry();
  registry.set(SESSION, r);
  const posted: Record<string, unknown>[] = [];
  const port: DeskPort = { postMessage: (m) => void posted.push(m as Record<string, unknown>), onmessage: null, close: vi.fn() };
  const host = new PrinterDeskHost({
    registry,
    channel: port,
    now: () => 0,
    locale: () => 'en-US',
    setInterval: () => 0,
    clearInterval: () => undefined,
  });
  const send = (data: unknown) => port.onmessage!({ data } as MessageEvent);
  const results = () => posted.filter((m) => m.type === 'result');
  return { host, send, posted, results, registry };
}

describe('desk commands', () => {
  it.each([
    ['share of 16 local printers', registration(), { action: 'share', ids: Array.from({ length: 16 }, (_, i) => id(i)) }, true],
    ['share of 17 ids', registration(), { action: 'share', ids: Array.from({ length: 17 }, (_, i) => id(i)) }, false],
    ['share of a duplicate id', registration(), { action: 'share', ids: [id(1), id(1)] }, false],
    ['share of a printer that is not local', registration(), { action: 'share', ids: [id(500)] }, false],
    ['install of a peer printer', registration(), { action: 'install', printerId: id(500) }, true],
    ['install of all peer printers', registration(), { action: 'install' }, true],
    ['install of an unknown printer', registration(), { action: 'install', printerId: id(501) }, false],
    ['remove', registration(), { action: 'remove' }, true],
    ['an unknown action', registration(), { action: 'print' }, false],
    ['a command while unavailable', registration({ available: false }), { action: 'remove' }, false],
    ['a command of an ended session', registration({}, { state: 'ended' }), { action: 'remove' }, false],
    ['a command of a session that is not this login\'s', registration({}, { hostLoginId: 'other' }), { action: 'remove' }, false],
  ] as const)('%s: accepted %s', (_name, r, command, accepted) => {
    const d = desk(r);
    d.send({ type: 'command', id: SESSION, requestId: id(1), command });
    expect(d.results()).toEqual([{ type: 'result', requestId: id(1), accepted }]);
    const ran = [r.share, r.install, r.remove].some((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length > 0);
    expect(ran).toBe(accepted);
    // A fresh snapshot follows every result.
    expect(d.posted.at(-1)!.type).toBe('snapshot');
  });

  it('runs each request id once, remembers the last 256, and ignores ids that are not 36 characters', () => {
    const r = registration();
    const d = desk(r);
    const command = { action: 'remove' };
    d.send({ type: 'command', id: SESSION, requestId: id(0), command });
    d.send({ type: 'command', id: SESSION, requestId: id(0), command });
    d.send({ type: 'command', id: SESSION, requestId: 'short', command });
    expect(r.remove).toHaveBeenCalledTimes(1);
    for (let n = 1; n <= REMEMBERED_REQUESTS; n += 1) d.send({ type: 'command', id: SESSION, requestId: id(n), command });
    d.send({ type: 'command', id: SESSION, requestId: id(0), command });
    expect(r.remove).toHaveBeenCalledTimes(REMEMBERED_REQUESTS + 2);
    d.send({ type: 'command', id: SESSION, requestId: id(REMEMBERED_REQUESTS), command });
    expect(r.remove).toHaveBeenCalledTimes(REMEMBERED_REQUESTS + 2);
  });

  it('answers "ready" with a snapshot of the active sessions and takes a known selection only', () => {
    const d = desk(registration());
    d.send({ type: 'ready' });
    expect(d.posted.at(-1)).toMatchObject({
      type: 'snapshot',
      locale: 'en-US',
      selected: null,
      threads: [{ id: SESSION, mode: 'lan', peer: 'Reception PC' }],
    });
    d.send({ type: 'select', id: id(77) });
    expect(d.host.selected).toBeNull();
    d.send({ type: 'select', id: SESSION });
    expect(d.posted.at(-1)).toMatchObject({ selected: SESSION });
    d.registry.set(SESSION, registration({}, { state: 'ended' }));
    expect(d.posted.at(-1)).toMatchObject({ threads: [] });
  });
});
