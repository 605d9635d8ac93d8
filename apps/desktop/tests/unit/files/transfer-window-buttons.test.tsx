// The "File transfer" buttons of the session cards ask for that session's transfer
// window with the window event the connection runtime of the session listens for.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { I18nProvider } from '../../../src/i18n';
import { OPEN_TRANSFERS_EVENT } from '../../../src/v2/files/requestTransferPanel';
import { SessionDetails } from '../../../src/v2/online/OnlineDesk';
import type { IdentityClient, Session } from '../../../src/v2/online/client';
import type { OnlineSessions, OnlineState } from '../../../src/v2/online/onlineSessions';
import { HostPeerCards, LanHandles, OwnSessionCard } from '../../../src/v2/lan/LanSessionViews';
import type { LanAppEngine } from '../../../src/v2/lan/lanApp';
import type { LanSnapshot } from '../../../src/v2/lan/localLan';

afterEach(cleanup);

const inEnglish = (node: ReactNode) => render(<I18nProvider initialLocale="en-US">{node}</I18nProvider>);

/** The transfer window requests `press` makes. */
function requestsOf(press: () => void): unknown[] {
  const seen: unknown[] = [];
  const listen = (event: Event) => seen.push((event as CustomEvent).detail);
  window.addEventListener(OPEN_TRANSFERS_EVENT, listen);
  try {
    press();
  } finally {
    window.removeEventListener(OPEN_TRANSFERS_EVENT, listen);
  }
  return seen;
}

const session = (id: string, fields: Partial<Session> = {}) =>
  ({
    id,
    hostLoginId: 'login-host',
    controllerLoginId: 'login-controller',
    mode: 'lan',
    state: 'active',
    createdAt: 1_700_000_000_000,
    startedAt: 1_700_000_000_000,
    hostDevice: { id: 'host-device', name: 'Office desk' },
    controllerDevice: { id: 'controller-device', name: 'Helper laptop' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
    ...fields,
  }) as unknown as Session;

const lanEngine = { subscribe: () => () => undefined, getState: () => ({ busy: false }) } as unknown as LanAppEngine;
const grants = { input: true, text: true, image: true, file: true };
const lanEntry = (s: Session, role: 'host' | 'controller', connectionId: string, peerName: string): LanSnapshot => ({
  role,
  phase: 'active',
  login: { id: role === 'host' ? s.hostLoginId : s.controllerLoginId } as LanSnapshot['login'],
  session: s,
  connectionId,
  share: null,
  permissions: grants,
  leaseMs: 8000,
  peerName,
  error: null,
});

describe('the "File transfer" button', () => {
  it('of the online session details card asks for the transfer window of that session', () => {
    const s = session('online-1', { mode: 'quick' });
    const state = { login: { id: 'login-controller' } } as unknown as OnlineState;
    const client = { serverNow: () => 1_700_000_060_000 } as unknown as IdentityClient;
    inEnglish(<SessionDetails engine={{} as OnlineSessions} state={state} session={s} connection={null} client={client} />);
    const card = screen.getByRole('region', { name: /Office desk/ });
    const group = within(card).getByRole('group', { name: 'Clipboard and files' });
    expect(requestsOf(() => fireEvent.click(within(group).getByRole('button', { name: 'File transfer' })))).toEqual([{ id: 'online-1' }]);
  });

  it('of the LAN own session card asks for the transfer window of that session', () => {
    const s = session('lan-own');
    inEnglish(<OwnSessionCard engine={lanEngine} handles={new LanHandles()} snapshot={lanEntry(s, 'controller', 'c-own', 'Office desk')} />);
    expect(requestsOf(() => fireEvent.click(screen.getByRole('button', { name: 'File transfer' })))).toEqual([{ id: 'lan-own' }]);
  });

  it('of the selected host peer card asks for the transfer window of that peer\'s session', () => {
    const peers = [lanEntry(session('lan-peer-a'), 'host', 'c-a', 'Laptop A'), lanEntry(session('lan-peer-b'), 'host', 'c-b', 'Laptop B')];
    inEnglish(<HostPeerCards engine={lanEngine} peers={peers} asking={new Set()} chosen="c-b" onChoose={() => undefined} />);
    const card = screen.getByRole('region', { name: 'Laptop B' });
    expect(requestsOf(() => fireEvent.click(within(card).getByRole('button', { name: 'File transfer' })))).toEqual([{ id: 'lan-peer-b' }]);
  });
});
