import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/react';
import { App, ROUTE_KEYS, VIEWS, mountApplication, routeView } from '../../src/App';
import { FakeShell } from '../../src/lib/fakeShell';
import { setShell } from '../../src/lib/shell';

afterEach(() => {
  cleanup();
  setShell(null);
});

describe('window routing by query key', () => {
  // Every window label's URL, as its owner opens it.
  it.each([
    ['?service-chat=1&locale=tr-TR', 'service-chat'],
    ['?service-indicator=1', 'service-indicator'],
    ['?connections=shared', 'connections'],
    ['?identities=desk', 'identities'],
    ['?chat=desk', 'chat'],
    ['?transfer=4f7d0c3a-8e0b-4e0f-9a51-6b7c8d9e0f10', 'transfer'],
    ['?printers=desk', 'printers'],
    ['?indicator=shared', 'indicator'],
    ['?controls=shared', 'controls'],
    ['?remote=4f7d0c3a-8e0b-4e0f-9a51-6b7c8d9e0f10', 'remote'],
    ['', 'main'],
  ])('%s shows %s', (search, view) => {
    expect(routeView(search)).toBe(view);
  });

  it.each([
    // The earlier key in the order wins, wherever it sits in the URL.
    ['?remote=a&transfer=a', 'transfer'],
    ['?controls=shared&chat=desk', 'chat'],
    ['?remote=x&service-chat=1', 'service-chat'],
    // Presence alone counts.
    ['?remote', 'remote'],
    ['?remote=', 'remote'],
    // None of the keys, whatever else: the connection-mode application.
    ['?locale=tr-TR&foo=bar', 'main'],
    ['?Remote=x&REMOTE=y', 'main'],
    ['?remotes=1', 'main'],
  ])('%s shows %s', (search, view) => {
    expect(routeView(search)).toBe(view);
  });

  it('has a view for every key and checks the keys in the fixed order', () => {
    expect(ROUTE_KEYS).toEqual([
      'service-chat',
      'service-indicator',
      'connections',
      'identities',
      'chat',
      'transfer',
      'printers',
      'indicator',
      'controls',
      'remote',
    ]);
    expect(Object.keys(VIEWS).sort()).toEqual([...ROUTE_KEYS, 'main'].sort());
  });

  it('reads the query once at mount and keeps its view', async () => {
    setShell(new FakeShell());
    const { container, rerender } = render(<App search="?printers=desk" />);
    await waitFor(() => expect(container.querySelector('.velto-window')?.getAttribute('data-view')).toBe('printers'));
    rerender(<App search="?remote=x" />);
    expect(container.querySelector('.velto-window')?.getAttribute('data-view')).toBe('printers');
  });

  it('renders the main frame inside the providers, a later view as nothing yet, the identities desk, the messages window and the transfer window', async () => {
    setShell(new FakeShell());
    const main = render(<App search="" />);
    await waitFor(() => expect(main.container.querySelector('.velto-main h1')?.textContent).toBeTruthy());
    main.unmount();
    setShell(new FakeShell('service-chat-1'));
    const child = render(<App search="?service-chat=1" />);
    await waitFor(() => expect(child.container.querySelector('.velto-window')?.childElementCount).toBe(0));
    child.unmount();
    setShell(new FakeShell('identities-desk').handle('identity_desk_message', () => null));
    const identities = render(<App search="?identities=desk" />);
    await waitFor(() => expect(identities.getByRole('status').textContent).toBe('Loading…'));
    identities.unmount();
    setShell(new FakeShell('chat-desk'));
    const desk = render(<App search="?chat=desk" />);
    await waitFor(() => expect(desk.getByRole('log', { name: 'Messages' })).toBeTruthy());
    desk.unmount();
    setShell(new FakeShell('transfer-desk'));
    const transfer = render(<App search="?transfer=desk" />);
    await waitFor(() => expect(transfer.container.querySelector('.velto-transfer-window')).toBeTruthy());
  });

  it('refuses to mount without a root element', () => {
    const doc = document.implementation.createHTMLDocument('x');
    expect(() => mountApplication(doc)).toThrow(new Error('root element not found'));
  });
});
