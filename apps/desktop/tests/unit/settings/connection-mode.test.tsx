// Window "main"'s mode composition against the fake native table: start-up checks,
// mode choices, the once-only release check and the update notice.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { StrictMode, useEffect, useState, type ReactNode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { ThemeProvider } from '../../../src/Theme';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { ConnectionMode } from '../../../src/v2/settings/ConnectionMode';
import type { ConnectionAppProps } from '../../../src/v2/settings/connectionApps';
import { NativeError, NativeTable } from '../../support/nativeTable';

const OFFER = { id: 'offer-1', version: '0.1.166', currentVersion: '0.1.165', size: 48_000_000 };

let table: NativeTable;
let fake: FakeShell;

beforeEach(() => {
  table = new NativeTable();
  fake = new FakeShell('main', { native: table });
  setShell(fake);
  // The page believes it runs in the shell, as under the page harness.
  window.__VELTO_IPC_BASE__ = '/__ipc/main/';
});
afterEach(() => {
  cleanup();
  setShell(null);
  delete window.__VELTO_IPC_BASE__;
});

function renderMode(node: ReactNode = <ConnectionMode />, strict = false) {
  const tree = (
    <I18nProvider initialLocale="en-US">
      <ThemeProvider>{node}</ThemeProvider>
    </I18nProvider>
  );
  return render(strict ? <StrictMode>{tree}</StrictMode> : tree);
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

// The application that shows: the hidden one is out of the accessibility tree.
const shownNav = () => screen.getByRole('navigation', { name: 'Navigation' });
const shownSwitch = () => screen.queryByRole('group', { name: 'Connection mode' });
const radio = (name: 'Internet' | 'Local network') => within(shownSwitch()!).getByRole('radio', { name });
const lanMounted = (container: HTMLElement) => container.querySelector('.velto-lan-app') !== null;
const onlineMounted = (container: HTMLElement) => container.querySelector('.velto-online-app') !== null;

async function started(container: HTMLElement) {
  await waitFor(() => expect(container.querySelector('.velto-connection-mode')).not.toBeNull());
  await settle();
}

describe('start of window "main"', () => {
  type Fail = 'answer' | 'fail';
  const cases: {
    name: string;
    helper: boolean | Fail;
    lan: boolean | Fail;
    serviceUi: 'false' | Fail;
    mode: 'online' | 'lan';
    lanApp: boolean;
    checks: number;
  }[] = [
    { name: 'a plain desktop', helper: false, lan: false, serviceUi: 'false', mode: 'online', lanApp: true, checks: 1 },
    { name: 'a --lan launch', helper: false, lan: true, serviceUi: 'false', mode: 'lan', lanApp: true, checks: 0 },
    { name: 'a helper', helper: true, lan: false, serviceUi: 'false', mode: 'online', lanApp: false, checks: 0 },
    { name: 'a helper launched with --lan', helper: true, lan: true, serviceUi: 'false', mode: 'online', lanApp: false, checks: 0 },
    { name: 'a failing service-UI check', helper: false, lan: true, serviceUi: 'fail', mode: 'lan', lanApp: true, checks: 0 },
    { name: 'a failing helper check', helper: 'fail', lan: true, serviceUi: 'false', mode: 'online', lanApp: true, checks: 1 },
    { name: 'a failing launch check', helper: false, lan: 'fail', serviceUi: 'false', mode: 'online', lanApp: true, checks: 1 },
    { name: 'both first checks failing', helper: 'fail', lan: 'fail', serviceUi: 'fail', mode: 'online', lanApp: true, checks: 1 },
    { name: 'a helper whose launch check fails', helper: true, lan: 'fail', serviceUi: 'false', mode: 'online', lanApp: false, checks: 0 },
  ];

  it.each(cases)('$name → $mode', async ({ helper, lan, serviceUi, mode, lanApp, checks }) => {
    const answer = (v: boolean | Fail | 'false') => () => {
      if (v === 'fail') throw new NativeError('command_failed');
      return v === true;
    };
    table.define('is_host_helper', answer(helper));
    table.define('is_lan_launch', answer(lan));
    table.define('is_service_ui', answer(serviceUi));
    table.hostOnly = helper === true;
    const { container } = renderMode();
    expect(screen.getByRole('status').textContent).toBe('Loading…');
    await started(container);
    // The three checks went out together, before anything else.
    expect(fake.calls.slice(0, 3).map((c) => c.command).sort()).toEqual(['is_host_helper', 'is_lan_launch', 'is_service_ui']);
    expect(container.querySelector('.velto-connection-mode')?.getAttribute('data-mode')).toBe(mode);
    expect(lanMounted(container)).toBe(lanApp);
    expect(onlineMounted(container)).toBe(mode === 'online');
    expect(fake.callsOf('check_release_update')).toHaveLength(checks);
    // A helper shows no switch at all.
    expect(shownSwitch() === null).toBe(helper === true);
    if (shownSwitch()) expect(radio(mode === 'online' ? 'Internet' : 'Local network')).toHaveProperty('checked', true);
  });

  it('outside the shell no release check is made', async () => {
    delete window.__VELTO_IPC_BASE__;
    const { container } = renderMode();
    await started(container);
    expect(container.querySelector('[data-mode="online"]')).not.toBeNull();
    expect(fake.callsOf('check_release_update')).toHaveLength(0);
  });

  it('under StrictMode the start and the release check run once', async () => {
    table.script('check_release_update', { answer: OFFER });
    const { container } = renderMode(<ConnectionMode />, true);
    await started(container);
    // Once for the mode choice, once among the online application's native facts.
    await waitFor(() => expect(fake.callsOf('is_host_helper')).toHaveLength(2));
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    expect(await screen.findByRole('region', { name: 'An update is available' })).toBeTruthy();
  });

  it('a release answer after unmount is dropped', async () => {
    let release!: () => void;
    table.script('check_release_update', { answer: OFFER, until: new Promise<void>((r) => (release = r)) });
    const { container, unmount } = renderMode();
    await started(container);
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    unmount();
    release();
    await settle();
    expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
  });
});

describe('choosing a mode', () => {
  it('a LAN launch checks for a release only on the first switch to "online"', async () => {
    table.lanLaunch = true;
    table.script('check_release_update', { answer: OFFER });
    const { container } = renderMode();
    await started(container);
    expect(onlineMounted(container)).toBe(false);
    expect(fake.callsOf('check_release_update')).toHaveLength(0);

    fireEvent.click(radio('Internet'));
    await settle();
    expect(container.querySelector('[data-mode="online"]')).not.toBeNull();
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    expect(screen.getByRole('region', { name: 'An update is available' })).toBeTruthy();

    // The notice belongs to the online application while it shows, not to LAN mode.
    fireEvent.click(radio('Local network'));
    await settle();
    expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
    fireEvent.click(radio('Internet'));
    await settle();
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    expect(screen.getByRole('region', { name: 'An update is available' })).toBeTruthy();
  });

  it('"lan" keeps the online application mounted with its state; the revision rises on each choice', async () => {
    let mounts = 0;
    const revisions: number[] = [];
    function CountingOnline({ revision, onModeChange }: ConnectionAppProps) {
      const [count, setCount] = useState(0);
      useEffect(() => void (mounts += 1), []);
      revisions.push(revision);
      return (
        <div>
          <button onClick={() => setCount(count + 1)}>held {count}</button>
          <button onClick={() => onModeChange?.()}>to lan</button>
        </div>
      );
    }
    function Lan({ onModeChange }: ConnectionAppProps) {
      return <button onClick={() => onModeChange?.()}>to online</button>;
    }
    const { container } = renderMode(<ConnectionMode apps={{ online: CountingOnline, lan: Lan }} />);
    await started(container);
    fireEvent.click(screen.getByRole('button', { name: 'held 0' }));
    fireEvent.click(screen.getByRole('button', { name: 'to lan' }));
    expect(screen.queryByRole('button', { name: 'held 1' })).toBeNull();
    expect(screen.getByRole('button', { name: 'held 1', hidden: true })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'to online' }));
    expect(screen.getByRole('button', { name: 'held 1' })).toBeTruthy();
    expect(mounts).toBe(1);
    expect(revisions.at(-1)).toBe(2);
  });

  it('a mode change closes the open panel of both applications', async () => {
    const { container } = renderMode();
    await started(container);
    const settings = () => within(shownNav()).getByRole('button', { name: 'Settings' });
    const home = () => within(shownNav()).getByRole('button', { name: 'Home' });
    fireEvent.click(settings());
    expect(settings().getAttribute('aria-pressed')).toBe('true');
    expect(home().getAttribute('aria-pressed')).toBe('false');

    fireEvent.click(radio('Local network'));
    expect(container.querySelector('[data-mode="lan"]')).not.toBeNull();
    fireEvent.click(within(shownNav()).getByRole('button', { name: 'About' }));
    expect(within(shownNav()).getByRole('button', { name: 'About' }).getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(radio('Internet'));
    expect(settings().getAttribute('aria-pressed')).toBe('false');
    expect(home().getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(radio('Local network'));
    expect(within(shownNav()).getByRole('button', { name: 'About' }).getAttribute('aria-pressed')).toBe('false');
  });
});

describe('update notice', () => {
  async function withOffer() {
    table.script('check_release_update', { answer: OFFER });
    const view = renderMode();
    await started(view.container);
    const notice = await screen.findByRole('region', { name: 'An update is available' });
    return { ...view, notice };
  }
  const buttons = (notice: HTMLElement) => ({
    install: within(notice).getByRole('button', { name: /Install update|Installing…/ }) as HTMLButtonElement,
    later: within(notice).getByRole('button', { name: 'Later' }) as HTMLButtonElement,
  });

  it('shows the two versions and the consent, and no notice without an offer or with a malformed one', async () => {
    const { notice, unmount } = await withOffer();
    expect(within(notice).getByText('Version 0.1.165 → 0.1.166')).toBeTruthy();
    expect(within(notice).getByText(/installs the update with administrator approval/)).toBeTruthy();
    unmount();

    for (const answer of [null, { id: 'x', version: '1' }, 'offer']) {
      cleanup();
      table = new NativeTable();
      fake = new FakeShell('main', { native: table });
      setShell(fake);
      table.script('check_release_update', { answer });
      const { container } = renderMode();
      await started(container);
      expect(fake.callsOf('check_release_update')).toHaveLength(1);
      expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
    }
  });

  it('a failed check shows nothing', async () => {
    table.script('check_release_update', { error: 'update_network_failed' });
    const { container } = renderMode();
    await started(container);
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
  });

  it('install pressed twice starts one installation; the page then waits', async () => {
    let finish!: () => void;
    const { notice } = await withOffer();
    table.script('install_release_update', { answer: null, until: new Promise<void>((r) => (finish = r)) });
    fireEvent.click(buttons(notice).install);
    fireEvent.click(buttons(notice).install);
    expect(buttons(notice).install.textContent).toBe('Installing…');
    expect(buttons(notice).install.disabled).toBe(true);
    expect(buttons(notice).later.disabled).toBe(true);
    finish();
    await settle();
    expect(fake.callsOf('install_release_update')).toEqual([expect.objectContaining({ args: { offerId: 'offer-1' } })]);
    expect(buttons(notice).install.disabled).toBe(true);
    expect(table.exitRequested).toBe(true);
  });

  it('a failed install shows the alert and enables the buttons again', async () => {
    const { notice } = await withOffer();
    table.script('install_release_update', { error: 'update_download_failed' });
    fireEvent.click(buttons(notice).install);
    expect(await within(notice).findByRole('alert')).toHaveProperty('textContent', 'The update could not be started.');
    expect(buttons(notice).install.disabled).toBe(false);
    expect(buttons(notice).install.textContent).toBe('Install update');
    expect(buttons(notice).later.disabled).toBe(false);
    // A second try clears the alert while it runs.
    let finish!: () => void;
    table.script('install_release_update', { answer: null, until: new Promise<void>((r) => (finish = r)) });
    fireEvent.click(buttons(notice).install);
    expect(within(notice).queryByRole('alert')).toBeNull();
    finish();
    await settle();
    expect(fake.callsOf('install_release_update')).toHaveLength(2);
  });

  it('later drops the offer for this window; switching modes does not check again', async () => {
    const { notice } = await withOffer();
    fireEvent.click(buttons(notice).later);
    expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
    fireEvent.click(radio('Local network'));
    fireEvent.click(radio('Internet'));
    await settle();
    expect(screen.queryByRole('region', { name: 'An update is available' })).toBeNull();
    expect(fake.callsOf('check_release_update')).toHaveLength(1);
    expect(fake.callsOf('install_release_update')).toHaveLength(0);
  });
});

describe('main navigation', () => {
  it('holds home, printers, about and settings in order; settings is an icon button named and titled', async () => {
    const { container } = renderMode();
    await started(container);
    const names = within(shownNav())
      .getAllByRole('button')
      .map((b) => b.getAttribute('aria-label') ?? b.textContent);
    expect(names).toEqual(['Home', 'Printers', 'About', 'Settings']);
    const settings = within(shownNav()).getByRole('button', { name: 'Settings' });
    expect(settings.getAttribute('title')).toBe('Settings');
    // Toggles: a second press goes home.
    const about = within(shownNav()).getByRole('button', { name: 'About' });
    fireEvent.click(about);
    fireEvent.click(about);
    expect(within(shownNav()).getByRole('button', { name: 'Home' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('the switch names its group after the mode shown and marks the chosen choice', async () => {
    const { container } = renderMode();
    await started(container);
    const online = radio('Internet') as HTMLInputElement;
    expect(online.name).toBe('connection-mode-online');
    expect(online.closest('label')?.className).toBe('selected');
    expect(radio('Local network').closest('label')?.className).toBe('');
    fireEvent.click(radio('Local network'));
    expect((radio('Local network') as HTMLInputElement).name).toBe('connection-mode-lan');
    expect(radio('Local network').closest('label')?.className).toBe('selected');
  });
});

describe('mode switch', () => {
  it('a disabled switch offers nothing to choose', async () => {
    const { ModeSwitch } = await import('../../../src/v2/settings/ModeSwitch');
    const chosen: string[] = [];
    render(
      <I18nProvider initialLocale="tr-TR">
        <ModeSwitch mode="lan" disabled onChange={(m) => chosen.push(m)} />
      </I18nProvider>,
    );
    const group = screen.getByRole('group', { name: 'Bağlantı türü' });
    const radios = within(group).getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((r) => [r.value, r.disabled])).toEqual([
      ['online', true],
      ['lan', true],
    ]);
    fireEvent.click(radios[0]!);
    expect(chosen).toEqual([]);
  });
});
