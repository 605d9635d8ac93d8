// Which LAN session's runtime the text and image clipboard follow. The connection runtime
// shares them only for the session it is told is selected; a host whose controller
// connected without anyone picking its session must still share them with it, and a
// choice that names a session no longer listed falls back the same way.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import type { LanAppEngine } from '../../../src/v2/lan/lanApp';
import { IDLE_LAN_SNAPSHOT } from '../../../src/v2/lan/lanAppState';
import { clipboardSessionId } from '../../../src/v2/lan/lanSessions';
import { LanHandles, LanRuntimes } from '../../../src/v2/lan/LanSessionViews';
import type { LanSnapshot } from '../../../src/v2/lan/localLan';

// What each mounted connection runtime was told: its session and whether it is selected.
const mounted = vi.hoisted(() => new Map<string, boolean>());
vi.mock('../../../src/v2/session/ConnectionRuntime', () => ({
  ConnectionRuntime: (props: { session: { id: string }; selected: boolean }) => {
    mounted.set(props.session.id, props.selected);
    return null;
  },
}));

const snap = (patch: Partial<LanSnapshot>): LanSnapshot => ({ ...IDLE_LAN_SNAPSHOT, ...patch });
const entry = (role: 'host' | 'controller', id: string, phase: LanSnapshot['phase'] = 'active'): LanSnapshot =>
  snap({
    role,
    phase,
    connectionId: `c-${id}`,
    session: { id, hostLoginId: 'h', controllerLoginId: 'c', mode: 'lan', lanAccess: 'request' } as never,
    login: { id: role === 'host' ? 'h' : 'c' } as never,
  });

const first = entry('host', 's-first');
const second = entry('host', 's-second');
const ownController = entry('controller', 's-own');
const hostWithTwo = snap({ role: 'host', phase: 'sharing', peers: [first, second] });

describe('the session the LAN clipboard follows', () => {
  afterEach(() => {
    cleanup();
    mounted.clear();
  });

  it.each<[string, LanSnapshot, string | null, string | null]>([
    ['a host with one controller and nothing chosen: that controller', snap({ role: 'host', phase: 'sharing', peers: [first] }), null, 's-first'],
    ['a host with two controllers and nothing chosen: the first', hostWithTwo, null, 's-first'],
    ['a host with the second controller chosen: the second', hostWithTwo, 's-second', 's-second'],
    ['a chosen session no longer listed: the first', hostWithTwo, 's-gone', 's-first'],
    ['an ended controller is passed over', snap({ role: 'host', phase: 'sharing', peers: [entry('host', 's-ended', 'ended'), second] }), null, 's-second'],
    ["a controller's own session", snap({ peers: [ownController] }), null, 's-own'],
    ['no session at all', snap({ role: 'host', phase: 'sharing' }), null, null],
  ])('%s', (_name, snapshot, chosen, expected) => {
    expect(clipboardSessionId(snapshot, chosen)).toBe(expected);
    const state = { view: { snapshot, leaseDeadline: 0 }, peerDeadlines: {} };
    const engine = { subscribe: () => () => undefined, getState: () => state } as unknown as LanAppEngine;
    render(<LanRuntimes engine={engine} handles={new LanHandles()} selectedId={chosen} onReveal={() => undefined} onSelect={() => undefined} />);
    // Exactly the expected runtime is the selected one.
    expect([...mounted].filter(([, selected]) => selected).map(([id]) => id)).toEqual(expected ? [expected] : []);
  });
});
