// @vitest-environment node
// The printer bridge on fake timers against a fake shell that stands for the native
// printer commands: message checks, the two-jobs-in-flight limit, chunking, results,
// the bounded incoming queue, withdrawn printers, the share limit, and two bridges
// whose printer sessions are gone trading no endless failures.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import {
  MAX_QUEUED_BYTES,
  PRINT_CHUNK_BYTES,
  queueAdmits,
  SessionPrinters,
  type SharedPrinter,
} from '../../../src/v2/tools/sessionPrinters';

const SESSION = '11111111-1111-4111-8111-111111111111';
const id = (n: number): string => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const SHA = 'ab'.repeat(32);

interface Job {
  jobId: string;
  printerId: string;
  size: number;
  sha256: string;
  cancelled: boolean;
}

interface Side {
  shell: FakeShell;
  bridge: SessionPrinters;
  sent: Record<string, unknown>[];
  jobs: Job[];
  local: SharedPrinter[];
  peerOf: (side: Side) => void;
}

function side(role: 'host' | 'controller', setup: (shell: FakeShell) => void = () => undefined): Side {
  const shell = new FakeShell();
  const s = { shell, sent: [] as Record<string, unknown>[], jobs: [] as Job[], local: [{ id: id(900), name: 'Office' }] } as Side;
  let peer: Side | null = null;
  s.peerOf = (other) => {
    peer = other;
  };
  shell
    .handle('list_local_printers', () => s.local)
    .handle('get_platform_info', () => 'linux')
    .handle('set_printer_session', (a) =>
      a.active ? s.local.filter((p) => (a.sharedIds as string[]).includes(p.id)) : [],
    )
    .handle('list_print_jobs', () => s.jobs.map((j) => ({ ...j })))
    .handle('read_print_chunk', (a) => {
      const job = s.jobs.find((j) => j.jobId === a.jobId)!;
      const n = Math.min(PRINT_CHUNK_BYTES, job.size - (a.offset as number));
      return Buffer.alloc(n, 0x25).toString('base64');
    })
    .handle('complete_print_job', (a) => {
      s.jobs = s.jobs.filter((j) => j.jobId !== a.jobId);
      return null;
    })
    .handle('sync_peer_printers', () => null)
    .handle('install_peer_printers', (a) => (a.printers as unknown[]).length)
    .handle('receive_print_offer', () => null)
    .handle('write_print_chunk', () => null)
    .handle('finish_print_job', () => null);
  setup(shell);
  s.bridge = new SessionPrinters({
    sessionId: SESSION,
    role,
    authorised: () => true,
    deadline: () => Date.now() + 60_000,
    buffered: () => 0,
    send: (type, fields) => {
      const message = { ...fields, type };
      s.sent.push(message);
      peer?.bridge.handle(message);
      return true;
    },
    changed: () => undefined,
    invoke: (command, args) => shell.invoke(command, args),
    now: () => Date.now(),
  });
  return s;
}

const job = (n: number, size = 1000): Job => ({ jobId: id(n), printerId: id(900), size, sha256: SHA, cancelled: false });
const of = (s: Side, type: string) => s.sent.filter((m) => m.type === type);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('received printer lists', () => {
  const good = { type: 'printers', printers: [{ id: id(1), name: 'Front desk' }] };
  it.each([
    ['a blank name', [{ id: id(2), name: '   ' }]],
    ['a duplicate id', [{ id: id(2), name: 'A' }, { id: id(2), name: 'B' }]],
    ['a right-to-left override', [{ id: id(2), name: 'Invoice\u202Efdp.exe' }]],
    ['an extra key', [{ id: id(2), name: 'A', uri: 'ipp://x' }]],
    ['17 entries', Array.from({ length: 17 }, (_, i) => ({ id: id(10 + i), name: `P${i}` }))],
  ])('a list with %s is dropped and changes nothing', async (_name, printers) => {
    const s = side('controller');
    await vi.advanceTimersByTimeAsync(0);
    expect(s.bridge.handle(good)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    const syncs = s.shell.callsOf('sync_peer_printers').length;
    expect(s.bridge.handle({ type: 'printers', printers })).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.bridge.view().peer).toEqual(good.printers);
    expect(s.shell.callsOf('sync_peer_printers')).toHaveLength(syncs);
    await s.bridge.close();
  });

  it('a printer the peer withdraws loses its queue and its place in the count', async () => {
    const s = side('controller');
    await vi.advanceTimersByTimeAsync(0);
    const a = { id: id(1), name: 'A' };
    const b = { id: id(2), name: 'B' };
    s.bridge.handle({ type: 'printers', printers: [a, b] });
    await vi.advanceTimersByTimeAsync(0);
    await s.bridge.install();
    expect(s.bridge.view()).toMatchObject({ installed: 2, installedIds: [a.id, b.id], busy: false });
    s.bridge.handle({ type: 'printers', printers: [b] });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.bridge.view()).toMatchObject({ installed: 1, installedIds: [b.id], peer: [b] });
    expect(s.shell.callsOf('sync_peer_printers').at(-1)!.args).toEqual({ sessionId: SESSION, keepIds: [b.id] });
    await s.bridge.close();
  });
});

describe('sharing', () => {
  it('advertises only what the native side accepted, refuses 17 ids, and releases the session on close', async () => {
    const s = side('host');
    await vi.advanceTimersByTimeAsync(0);
    expect(s.bridge.setShared([id(900), id(901)])).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(of(s, 'printers').at(-1)).toEqual({ type: 'printers', printers: [{ id: id(900), name: 'Office' }] });
    const renewals = s.shell.callsOf('set_printer_session').length;
    expect(s.bridge.setShared(Array.from({ length: 17 }, (_, i) => id(i)))).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.bridge.view().shared).toEqual([id(900), id(901)]);
    expect(s.shell.callsOf('set_printer_session')).toHaveLength(renewals);
    const lease = s.shell.callsOf('set_printer_session').at(-1)!.args;
    expect(lease).toMatchObject({ sessionId: SESSION, role: 'host', active: true, sharedIds: [id(900), id(901)] });
    expect(lease.leaseMs).toBeLessThanOrEqual(35_000);
    await Promise.all([s.bridge.close(), s.bridge.close()]);
    expect(s.shell.callsOf('set_printer_session').at(-1)!.args).toEqual({
      sessionId: SESSION,
      role: 'host',
      active: false,
      leaseMs: 0,
      sharedIds: [],
    });
  });
});

describe('outgoing jobs', () => {
  it('offers two jobs together and a third once one finished', async () => {
    const s = side('controller');
    s.jobs = [job(1), job(2), job(3)];
    await vi.advanceTimersByTimeAsync(600);
    expect(of(s, 'print_offer').map((m) => m.jobId)).toEqual([id(1), id(2)]);
    expect(s.bridge.view().status).toBe('sending');
    s.bridge.handle({ type: 'print_result', jobId: id(1), status: 'queued' });
    await vi.advanceTimersByTimeAsync(600);
    expect(of(s, 'print_offer').map((m) => m.jobId)).toEqual([id(1), id(2), id(3)]);
    await s.bridge.close();
  });

  it.each([
    [PRINT_CHUNK_BYTES, [PRINT_CHUNK_BYTES]],
    [100_000, [49_152, 49_152, 1_696]],
  ])('a document of %i bytes goes in chunks of %j, then "print_complete"', async (size, chunks) => {
    const s = side('controller');
    s.jobs = [job(1, size)];
    await vi.advanceTimersByTimeAsync(600);
    s.bridge.handle({ type: 'print_accept', jobId: id(1) });
    await vi.advanceTimersByTimeAsync(1000);
    const sent = of(s, 'print_chunk');
    expect(sent.map((m) => Buffer.from(m.data as string, 'base64').length)).toEqual(chunks);
    expect(sent.map((m) => m.offset)).toEqual(chunks.map((_, i) => chunks.slice(0, i).reduce((a, b) => a + b, 0)));
    const types = s.sent.map((m) => m.type).filter((t) => t !== 'printers');
    expect(types.at(-1)).toBe('print_complete');
    expect(of(s, 'print_complete')).toHaveLength(1);
    await s.bridge.close();
  });

  it('a failed result ends the job, which is not offered again while still listed', async () => {
    const s = side('controller', (shell) => shell.handle('complete_print_job', () => null));
    s.jobs = [job(1)];
    await vi.advanceTimersByTimeAsync(600);
    s.bridge.handle({ type: 'print_result', jobId: id(1), status: 'failed' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.bridge.view().status).toBe('failed');
    expect(s.shell.callsOf('complete_print_job').map((c) => c.args)).toEqual([{ sessionId: SESSION, jobId: id(1), status: 'failed' }]);
    expect(of(s, 'print_offer')).toHaveLength(1);
    s.bridge.handle({ type: 'print_accept', jobId: id(1) });
    await vi.advanceTimersByTimeAsync(200);
    expect(of(s, 'print_chunk')).toEqual([]);
    await s.bridge.close();
  });

  it('a cancelled job is reported to the peer once and dropped here', async () => {
    const s = side('controller', (shell) => shell.handle('complete_print_job', () => null));
    s.jobs = [{ ...job(1), cancelled: true }];
    await vi.advanceTimersByTimeAsync(2000);
    expect(of(s, 'print_result')).toEqual([{ type: 'print_result', jobId: id(1), status: 'cancelled' }]);
    expect(of(s, 'print_offer')).toEqual([]);
    await s.bridge.close();
  });
});

describe('the incoming queue', () => {
  it('answers the 33rd queued message with "print_result" "failed"', async () => {
    let release: (value: SharedPrinter[]) => void = () => undefined;
    const s = side('host', (shell) => shell.handle('list_local_printers', () => new Promise((r) => (release = r))));
    for (let n = 1; n <= 32; n += 1) s.bridge.handle({ type: 'print_complete', jobId: id(n) });
    expect(of(s, 'print_result')).toEqual([]);
    s.bridge.handle({ type: 'print_complete', jobId: id(33) });
    expect(of(s, 'print_result')).toEqual([{ type: 'print_result', jobId: id(33), status: 'failed' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.shell.callsOf('finish_print_job')).toEqual([]);
    release([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.shell.callsOf('finish_print_job')).toHaveLength(32);
    await s.bridge.close();
  });

  it.each([
    [31, 0, 1024, true],
    [32, 0, 1024, false],
    [10, MAX_QUEUED_BYTES - 65_536, 65_536, true],
    [10, MAX_QUEUED_BYTES - 65_535, 65_536, false],
  ])('with %i messages of %i bytes queued, one of %i bytes is admitted: %s', (count, bytes, weight, admitted) => {
    expect(queueAdmits(count, bytes, weight)).toBe(admitted);
  });
});

describe('two bridges whose printer sessions are gone', () => {
  it('trade one "print_result" each way and then stay quiet', async () => {
    const gone = (shell: FakeShell) =>
      shell.handle('complete_print_job', () => {
        throw 'printer_session_not_found';
      });
    const sender = side('controller', (shell) => {
      gone(shell);
      shell.handle('read_print_chunk', (a) => {
        if (a.jobId === id(2)) throw 'print_job_not_found';
        return Buffer.alloc(100, 1).toString('base64');
      });
    });
    const owner = side('host', (shell) => {
      gone(shell);
      shell.handle('finish_print_job', () => {
        throw 'print_job_not_found';
      });
    });
    sender.peerOf(owner);
    owner.peerOf(sender);
    sender.jobs = [job(1, 100), job(2, 100)];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(of(sender, 'print_result')).toEqual([{ type: 'print_result', jobId: id(2), status: 'failed' }]);
    expect(of(owner, 'print_result')).toEqual([{ type: 'print_result', jobId: id(1), status: 'failed' }]);
    expect(sender.bridge.view().status).toBe('failed');
    expect(owner.bridge.view().status).toBe('failed');
    await Promise.all([sender.bridge.close(), owner.bridge.close()]);
  });
});
