// The controller's own LAN session in the LAN application, as the native side lists it:
// beside the controllers connected to a host, among `peers`, while the primary snapshot
// holds no attempt. The application renders that session's card from that entry, runs
// its session runtime on that entry's lease, and never stops it by itself. The scripted
// LAN mode of the fake native table plays the native side.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { ThemeProvider } from '../../../src/Theme';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { LocalLanApp } from '../../../src/v2/lan/LocalLanApp';
import { applyLanSnapshot, initialLanViewState, IDLE_LAN_SNAPSHOT } from '../../../src/v2/lan/lanAppState';
import { hostPeers, ownSessionSnapshot } from '../../../src/v2/lan/lanSessions';
import type { LanSnapshot } from '../../../src/v2/lan/localLan';
import { NativeTable } from '../../support/nativeTable';
import type { LanSession, LanSnapshot as FakeSnapshot } from '../../support/fakeLan';

const ALL = { input: true, text: true, image: true, file: true };
const HOST_LOGIN = 'a'.repeat(64);
const CONTROLLER_LOGIN = 'c'.repeat(64);

function session(state: LanSession['state']): LanSession {
  const now = Date.now();
  return {
    id: randomUUID(),
    hostLoginId: HOST_LOGIN,
    controllerLoginId: CONTROLLER_LOGIN,
    mode: 'lan',
    lanAccess: 'request',
    state,
    reason: null,
    createdAt: now,
    expiresAt: now + 900000,
    hostDevice: { id: HOST_LOGIN, name: 'Host desk', ip: '10.0.0.2' },
    controllerDevice: { id: CONTROLLER_LOGIN, name: 'Controller desk', ip: '10.0.0.3' },
    hostAccessMode: 'interactive',
    inputAllowed: true,
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
  };
}

/** A connection's entry as the native side writes it, in `phase` with `leaseMs` left. */
function entry(role: 'host' | 'controller', phase: LanSnapshot['phase'], leaseMs: number): LanSnapshot {
  const s = session(phase === 'active' ? 'active' : 'pending');
  return {
    ...IDLE_LAN_SNAPSHOT,
    role,
    phase,
    session: s as never,
    login: { id: role === 'host' ? HOST_LOGIN : CONTROLLER_LOGIN } as never,
    connectionId: randomUUID(),
    permissions: ALL,
    leaseMs,
    peerName: role === 'host' ? 'Controller desk' : 'Host desk',
    revision: 4,
  };
}

describe('where the own session is found', () => {
  const primary = (patch: Partial<LanSnapshot>): LanSnapshot => ({ ...IDLE_LAN_SNAPSHOT, revision: 2, ...patch });
  const controllerEntry = entry('controller', 'active', 7000);
  const hostEntry = entry('host', 'active', 7000);
  const preparing = entry('controller', 'preparing', 119000);
  const ended = { ...entry('controller', 'ended', 0), error: 'lan_connection_closed' };
  it.each<[string, LanSnapshot, LanSnapshot | null, LanSnapshot[], number]>([
    ["a controller's active session among the peers", primary({ peers: [controllerEntry] }), controllerEntry, [], 7000],
    ["a controller's preparing session among the peers", primary({ peers: [preparing] }), preparing, [], 119000],
    ["a controller's ended session among the peers", primary({ peers: [ended] }), null, [], 0],
    ['a host share with a connected controller', primary({ role: 'host', phase: 'sharing', peers: [hostEntry] }), null, [hostEntry], 0],
    ['the own session carried by the primary snapshot', { ...controllerEntry, peers: [] }, controllerEntry, [], 7000],
  ])('%s', (_name, snapshot, own, peers, lease) => {
    expect(ownSessionSnapshot(snapshot)?.session?.id ?? null).toBe(own?.session?.id ?? null);
    expect(hostPeers(snapshot).map((p) => p.connectionId)).toEqual(peers.map((p) => p.connectionId));
    // The own lease is the one its entry reports, wherever the entry is listed.
    expect(applyLanSnapshot(initialLanViewState(), snapshot, 1000).leaseDeadline).toBe(1000 + lease);
  });
});

describe("the controller's own session listed among the peers", () => {
  let table: NativeTable;
  let fake: FakeShell;
  const errors: unknown[] = [];
  const onError = (event: ErrorEvent) => void errors.push(event.error);

  beforeEach(() => {
    table = new NativeTable();
    fake = new FakeShell('main', { native: table });
    setShell(fake);
    window.__VELTO_IPC_BASE__ = '/__ipc/main/';
    // No host answers here: the runtime's start holds at its first native step.
    table.define('set_session_topology', () => new Promise(() => undefined));
    errors.length = 0;
    window.addEventListener('error', onError);
  });
  afterEach(() => {
    window.removeEventListener('error', onError);
    cleanup();
    setShell(null);
    delete window.__VELTO_IPC_BASE__;
  });

  it('shows its card, starts its runtime on its own lease and never stops it', async () => {
    const { container } = render(
      <I18nProvider initialLocale="en-US">
        <ThemeProvider>
          <LocalLanApp revision={0} onModeChange={() => undefined} onReveal={() => undefined} />
        </ThemeProvider>
      </I18nProvider>,
    );
    await waitFor(() => expect(fake.callsOf('lan_status').length).toBeGreaterThan(0));
    const own = entry('controller', 'active', 8000) as unknown as FakeSnapshot;
    const sessionId = own.session!.id;
    await table.lan.addPeer(own);
    const card = await screen.findByRole('region', { name: 'Remote screen' });
    expect(card.textContent).toContain('Host desk');
    // The runtime started on this session, with the lease its entry reports ahead of it.
    await waitFor(() => expect(fake.callsOf('set_session_topology').length).toBe(1));
    const args = fake.callsOf('set_session_topology')[0]!.args as { sessionId: string; leaseMs: number };
    expect(args.sessionId).toBe(sessionId);
    expect(args.leaseMs).toBeGreaterThan(1000);
    // A few status reads later the application is still there and stopped nothing.
    const reads = fake.callsOf('lan_status').length;
    await waitFor(() => expect(fake.callsOf('lan_status').length).toBeGreaterThan(reads + 1), { timeout: 5000 });
    expect(container.querySelector('.velto-lan-session')).not.toBeNull();
    expect(fake.callsOf('lan_stop')).toEqual([]);
    expect(errors).toEqual([]);
  });
});
