// The hook over the session runtime: a view that mounts starts a run on the real fake
// shell, its snapshot follows the run, and unmounting cleans the run up.
import { act, renderHook } from '@testing-library/react';
import { randomUUID } from 'node:crypto';
import { afterEach, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, type SessionChannel } from '../../../src/v2/online/relay';
import type { SessionClient } from '../../../src/v2/session/sessionRuntime';
import { useRemote } from '../../../src/v2/session/useRemote';
import { NativeTable } from '../../support/nativeTable';

afterEach(() => setShell(null));

function channel(): SessionChannel {
  const c = new EventTarget() as SessionChannel & { readyState: number };
  Object.assign(c, {
    readyState: 1,
    bufferedAmount: 0,
    onmessage: null,
    onerror: null,
    onclose: null,
    send: () => undefined,
    close() {
      c.readyState = 3;
      c.onclose?.(new ChannelCloseEvent(1000, ''));
    },
  });
  return c;
}

it('runs a controller session for the mounted view and cleans it up when the view ends', async () => {
  const shell = new FakeShell('main', { native: new NativeTable() })
    .handle('set_file_transfer_session', () => null)
    .handle('clear_file_receive_plan', () => null);
  setShell(shell);
  const c = channel();
  const session = {
    id: randomUUID(),
    hostLoginId: 'h',
    controllerLoginId: 'c',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: randomUUID(), name: 'h' },
    controllerDevice: { id: randomUUID(), name: 'c' },
  } as Session;
  const openChannel = vi.fn(async () => c);
  const client = { request: vi.fn(async () => ({})), openChannel } as unknown as SessionClient;
  const onStopped = vi.fn();
  const { result, unmount } = renderHook(() =>
    useRemote({
      client,
      login: { id: 'c' },
      session,
      locallyAllowed: false,
      leaseDeadline: performance.now() + 30000,
      clipboardModes: { text: false, image: false, file: false },
      onStopped,
    }),
  );
  await act(async () => {
    await vi.waitFor(() => expect(openChannel).toHaveBeenCalled());
  });
  expect(result.current.snapshot.phase).toBe('attached');
  expect(result.current.snapshot.role).toBe('controller');
  unmount();
  await vi.waitFor(() =>
    expect(shell.callsOf('set_session_topology').map((x) => x.args.leaseMs)).toContain(0),
  );
  expect(c.readyState).toBe(3);
  expect(onStopped).not.toHaveBeenCalled();
});
