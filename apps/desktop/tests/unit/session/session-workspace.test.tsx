// The workspace's end-confirmation dialog and owner registry in jsdom: a request needs a
// 36-character id, the peer is cut to 160 characters, a second request meanwhile is
// refused at once, an unanswered one is refused after 60 s, and one still open when the
// dialog goes is refused too; owners count for `workspaceActiveSessionIds` while mounted.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { translate } from '@velto/i18n';
import { I18nProvider } from '../../../src/i18n';
import type { Session } from '../../../src/v2/online/client';
import { CONFIRMATION_CHANNEL } from '../../../src/v2/session/sessionEnd';
import { ConnectionEndConfirmation, SessionWorkspace, useWorkspaceOwner, workspaceActiveSessionIds } from '../../../src/v2/session/SessionWorkspace';

const t = (key: string, params?: Record<string, string>) => translate('en-US', key, params);
const ID = '0f1e2d3c-4b5a-4968-8776-655443322110';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** The test's end of the confirmation channel: the results it heard, by id. */
function requester() {
  const channel = new BroadcastChannel(CONFIRMATION_CHANNEL);
  const results: { id: string; confirmed: boolean }[] = [];
  channel.onmessage = (event) => {
    if (event.data?.type === 'result') results.push({ id: event.data.id, confirmed: event.data.confirmed });
  };
  return { results, ask: (id: string, peer: unknown) => channel.postMessage({ type: 'request', id, peer }), close: () => channel.close() };
}

const until = async (test: () => boolean) => {
  while (!test()) await act(() => new Promise<void>((r) => setImmediate(r)));
};

describe('ConnectionEndConfirmation', () => {
  it('answers one request at a time, cuts the peer, and refuses the open one when it goes away', async () => {
    const side = requester();
    const view = render(
      <I18nProvider initialLocale="en-US">
        <ConnectionEndConfirmation />
      </I18nProvider>,
    );
    try {
      side.ask('short', 'Helper desk');
      side.ask(ID, 'x'.repeat(200));
      const dialog = await screen.findByRole('alertdialog', { name: t('identity.endSession') });
      expect(dialog.textContent).toContain(t('identity.endNamedSession', { peer: 'x'.repeat(160) }));
      side.ask('1' + ID.slice(1), 'Other');
      await until(() => side.results.length === 1);
      expect(side.results).toEqual([{ id: '1' + ID.slice(1), confirmed: false }]);
      fireEvent.click(screen.getByRole('button', { name: t('identity.endSession') }));
      await until(() => side.results.length === 2);
      expect(side.results[1]).toEqual({ id: ID, confirmed: true });

      side.ask('2' + ID.slice(1), '');
      const again = await screen.findByRole('alertdialog');
      expect(again.textContent).toContain(t('identity.unknownPeer'));
      fireEvent.keyDown(again, { key: 'Escape' });
      await until(() => side.results.length === 3);
      expect(side.results[2]).toEqual({ id: '2' + ID.slice(1), confirmed: false });

      side.ask('3' + ID.slice(1), 'Helper desk');
      await screen.findByRole('alertdialog');
      view.unmount();
      await until(() => side.results.length === 4);
      expect(side.results[3]).toEqual({ id: '3' + ID.slice(1), confirmed: false });
    } finally {
      side.close();
    }
  });

  it('refuses a request nobody answers within 60 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const side = requester();
    render(
      <I18nProvider initialLocale="en-US">
        <ConnectionEndConfirmation />
      </I18nProvider>,
    );
    try {
      side.ask(ID, 'Helper desk');
      await until(() => screen.queryByRole('alertdialog') !== null);
      await act(() => vi.advanceTimersByTimeAsync(59999));
      expect(side.results).toEqual([]);
      await act(() => vi.advanceTimersByTimeAsync(1));
      await until(() => side.results.length === 1);
      expect(side.results).toEqual([{ id: ID, confirmed: false }]);
      expect(screen.queryByRole('alertdialog')).toBeNull();
    } finally {
      side.close();
    }
  });
});

function Owner({ id, state }: { id: string; state: Session['state'] }) {
  useWorkspaceOwner(id, {
    sessions: [{ session: { id, state, hostLoginId: 'me', controllerLoginId: 'peer', mode: 'quick' } as Session, selfId: 'me', select: () => undefined, selected: false, fileTransferActive: false }],
    targets: [],
    ready: true,
    shutdown: async () => true,
  });
  return null;
}

describe('owner registry', () => {
  it('lists the active sessions of the mounted owners', async () => {
    const view = render(
      <I18nProvider initialLocale="en-US">
        <SessionWorkspace>
          <Owner id="a" state="active" />
          <Owner id="b" state="pending" />
        </SessionWorkspace>
      </I18nProvider>,
    );
    expect(workspaceActiveSessionIds()).toEqual(['a']);
    view.rerender(
      <I18nProvider initialLocale="en-US">
        <SessionWorkspace>
          <Owner id="b" state="active" />
        </SessionWorkspace>
      </I18nProvider>,
    );
    expect(workspaceActiveSessionIds()).toEqual(['b']);
    view.unmount();
    expect(workspaceActiveSessionIds()).toEqual([]);
  });
});
