// The transfer benchmark as the peer transport opens it: only on a direct file connection
// with a codec, once its file channel opened, while files are permitted and none move;
// and its panel, driven by role and name, over the in-memory peer pair.
import { randomUUID } from 'node:crypto';
import { File as NodeFile } from 'node:buffer';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/dom';
import { SessionPeerTransport, type FileBenchmarkContext, type FileBenchmarkLoader, type PeerTransportOptions } from '../../../src/v2/transport/peerTransport';
import { BENCHMARK_CHANNEL, BENCHMARK_LABEL, openFileBenchmark } from '../../../src/v2/files/activeSessionBenchmark';
import { FakeChannel, FakeClock, FakeNetwork, fakeCodec } from '../../support/fakeRtc';

type Side = 'controller' | 'host';

function filePair(extra: Partial<Record<Side, Partial<PeerTransportOptions>>> = {}) {
  const clock = new FakeClock();
  const net = new FakeNetwork();
  const sessionId = randomUUID();
  const sides = {} as Record<Side, SessionPeerTransport>;
  const make = (role: Side) =>
    new SessionPeerTransport({
      sessionId,
      role,
      authorized: () => true,
      permitted: () => true,
      iceServers: async () => [],
      signal: (payload) => {
        const other = role === 'controller' ? 'host' : 'controller';
        queueMicrotask(() => sides[other].handleSignal(structuredClone(payload)));
      },
      relay: () => undefined,
      receive: () => undefined,
      status: () => undefined,
      fallback: () => undefined,
      secureCodec: fakeCodec(),
      createPeer: net.factory(role),
      directFilesOnly: true,
      fileIceMode: 'direct',
      peerName: () => (role === 'host' ? 'Ayşe’s laptop' : 'Front desk'),
      doors: { ...clock.doors(), uuid: () => randomUUID() },
      ...extra[role],
    });
  sides.controller = make('controller');
  sides.host = make('host');
  sides.host.start();
  sides.controller.start();
  return { net, sides };
}

function spyLoader() {
  const opened: FileBenchmarkContext[] = [];
  const closed = vi.fn();
  const loader: FileBenchmarkLoader = async () => ({
    openFileBenchmark: (context) => {
      opened.push(context);
      return closed;
    },
  });
  return { loader, opened, closed };
}

afterEach(() => {
  document.body.replaceChildren();
});

describe('the peer transport opens the benchmark', () => {
  it('on a direct file connection once its channel opened, and closes it with the transport', async () => {
    const host = spyLoader();
    const controller = spyLoader();
    const p = filePair({ host: { fileBenchmark: host.loader }, controller: { fileBenchmark: controller.loader } });
    await vi.waitFor(() => expect(host.opened.length + controller.opened.length).toBe(2));
    expect(host.opened[0]!.role).toBe('host');
    expect(host.opened[0]!.peer).toBe('Ayşe’s laptop');
    expect(host.opened[0]!.connection).toBe(p.net.host);
    expect(controller.opened[0]!.connection).toBe(p.net.controller);
    expect(host.opened[0]!.authorized() && host.opened[0]!.idle()).toBe(true);
    p.sides.host.close();
    expect(host.closed).toHaveBeenCalledTimes(1);
    expect(host.opened[0]!.authorized()).toBe(false);
    p.sides.controller.close();
  });

  it.each([
    ['file offers are not permitted', { permitted: (type: string) => type !== 'file_offer' }],
    ['the connection has no codec', { secureCodec: null }],
    ['the build has no benchmark', { fileBenchmark: null }],
  ])('not when %s', async (_name, options) => {
    const spy = spyLoader();
    const p = filePair({ host: { fileBenchmark: spy.loader, ...options }, controller: { fileBenchmark: spy.loader, ...options } });
    if ('secureCodec' in options) {
      // Without a codec the transport never starts at all.
      expect(p.sides.host.ready).toBe(false);
    } else {
      await vi.waitFor(() => expect(p.sides.host.ready && p.sides.controller.ready).toBe(true));
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(spy.opened).toEqual([]);
    p.sides.host.close();
    p.sides.controller.close();
  });

  it('not on a TURN file connection', async () => {
    const spy = spyLoader();
    const turn = { fileBenchmark: spy.loader, fileIceMode: 'turn' as const, fileIceServers: async () => [{ urls: 'turn:10.9.0.1:3478', username: 'u', credential: 'c' }] };
    const p = filePair({ host: turn, controller: turn });
    await vi.waitFor(() => expect(p.sides.host.ready && p.sides.controller.ready).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(spy.opened).toEqual([]);
    p.sides.host.close();
    p.sides.controller.close();
  });
});

/** Both sides' benchmark channels, found on the fake connections and joined. */
function joinBenchmarkChannels(net: FakeNetwork): void {
  const host = net.host.channels.find((c) => c.label === BENCHMARK_LABEL)!;
  const controller = net.controller.channels.find((c) => c.label === BENCHMARK_LABEL)!;
  expect(host.options).toEqual(BENCHMARK_CHANNEL);
  host.twin = controller;
  controller.twin = host;
  for (const pc of [net.host, net.controller]) {
    pc.stats = [
      { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
      { id: 'P', type: 'candidate-pair', state: 'succeeded', localCandidateId: 'L', remoteCandidateId: 'R', bytesSent: 0, bytesReceived: 0 },
      { id: 'L', type: 'local-candidate', candidateType: 'host' },
      { id: 'R', type: 'remote-candidate', candidateType: 'host' },
    ];
  }
  host.open();
  controller.open();
}

describe('the panel', () => {
  it('runs a suite from the host panel to the controller panel and offers the report', async () => {
    const p = filePair({ host: { fileBenchmark: async () => ({ openFileBenchmark }) }, controller: { fileBenchmark: async () => ({ openFileBenchmark }) } });
    await vi.waitFor(() => expect(screen.getAllByRole('region')).toHaveLength(2));
    joinBenchmarkChannels(p.net);
    const [hostPanel, controllerPanel] = ['Transfer test · Ayşe’s laptop', 'Transfer test · Front desk'].map((name) => screen.getByRole('region', { name }));
    const host = within(hostPanel!);
    const controller = within(controllerPanel!);
    const send = host.getByRole('button', { name: 'Start the test' });
    expect(send).toHaveProperty('disabled', true);
    expect(host.queryByRole('checkbox')).toBeNull();
    fireEvent.click(controller.getByRole('checkbox', { name: 'I am ready to receive test files in this session' }));
    const text = new TextEncoder().encode('line of text\n'.repeat(8000));
    const picker = host.getByLabelText('Test files') as HTMLInputElement;
    Object.defineProperty(picker, 'files', { value: [new NodeFile([text], 'notes.txt')] });
    fireEvent.change(picker);
    await vi.waitFor(() => expect(send).toHaveProperty('disabled', false));
    fireEvent.click(send);
    await vi.waitFor(() => expect(host.getByRole('status').textContent).toBe('The test finished; every file was verified.'), { timeout: 15000 });
    await vi.waitFor(() => expect(controller.getByRole('status').textContent).toBe('The test finished; every file was verified.'));
    for (const panel of [host, controller]) {
      const rows = within(panel.getByRole('table')).getAllByRole('row').slice(1);
      expect(rows.map((row) => within(row).getAllByRole('cell')[0]!.textContent)).toEqual(['single', 'window', 'adaptive']);
      expect(rows.every((row) => within(row).getAllByRole('cell')[3]!.textContent === 'Verified')).toBe(true);
      expect(panel.getByRole('button', { name: 'Save JSON report' })).toHaveProperty('disabled', false);
    }
    expect(controller.getByRole('link', { name: 'notes.txt' }).getAttribute('download')).toBe('notes.txt');
    // Closing the transport removes both panels; the benchmark channel closes with them.
    p.sides.host.close();
    p.sides.controller.close();
    expect(screen.queryAllByRole('region')).toEqual([]);
  });

  it('speaks Turkish when the browser language is Turkish', async () => {
    const language = vi.spyOn(navigator, 'language', 'get').mockReturnValue('tr-TR');
    const channel = new FakeChannel(BENCHMARK_LABEL, BENCHMARK_CHANNEL);
    const close = openFileBenchmark({
      role: 'controller',
      connection: { createDataChannel: () => channel, getStats: async () => ({ forEach: () => undefined }) },
      peer: 'Masa',
      authorized: () => true,
      idle: () => true,
    });
    const panel = within(screen.getByRole('region', { name: 'Aktarım testi · Masa' }));
    expect(panel.getByRole('checkbox', { name: 'Bu oturumda test dosyalarını almaya hazırım' })).toBeTruthy();
    const toggle = panel.getByRole('button', { name: 'Aktarım testini daralt' });
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(panel.queryByRole('checkbox')).toBeNull();
    fireEvent.click(panel.getByRole('button', { name: 'Aktarım testini genişlet' }));
    expect(panel.getByRole('checkbox')).toBeTruthy();
    close();
    language.mockRestore();
    expect(screen.queryByRole('region')).toBeNull();
  });
});
