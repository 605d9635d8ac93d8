// The settings panels in jsdom: the update settings against the fake native table,
// the access-name setting, the language picker, the saved-address picker and the
// platform sections.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StrictMode, useState, type ReactNode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { I18nProvider, useI18n, type Locale } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { AccessNameSetting } from '../../../src/v2/settings/AccessNameSetting';
import { LanAddressPicker, listKeyTarget } from '../../../src/v2/settings/LanAddressPicker';
import type { LanAddress } from '../../../src/v2/settings/lanAddressBook';
import { LanguagePicker, menuKeyTarget } from '../../../src/v2/settings/LanguagePicker';
import { DesktopHostSection, FileManagerMenuSection } from '../../../src/v2/settings/PlatformSections';
import { UpdateSettings, type ActiveSessionSource } from '../../../src/v2/settings/UpdateSettings';
import { NativeError, NativeTable } from '../../support/nativeTable';

const OFFER = { id: 'offer-7', version: '0.1.170', currentVersion: '0.1.165', size: 48_000_000 };

let table: NativeTable;
let fake: FakeShell;

beforeEach(() => {
  table = new NativeTable();
  fake = new FakeShell('main', { native: table });
  setShell(fake);
  window.__VELTO_IPC_BASE__ = '/__ipc/main/';
});
afterEach(() => {
  cleanup();
  setShell(null);
  delete window.__VELTO_IPC_BASE__;
});

function renderIn(node: ReactNode, locale: Locale = 'en-US') {
  return render(
    <StrictMode>
      <I18nProvider initialLocale={locale}>{node}</I18nProvider>
    </StrictMode>,
  );
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const callsOf = (command: string) => fake.calls.filter((c) => c.command === command);
const button = (name: string | RegExp) => screen.getByRole('button', { name });

class Sessions implements ActiveSessionSource {
  ids: string[] = [];
  private readonly listeners = new Set<() => void>();
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  activeSessionIds = () => this.ids;
  set(ids: string[]) {
    this.ids = ids;
    act(() => this.listeners.forEach((l) => l()));
  }
}

describe('update settings', () => {
  it('offer → install: two clicks make one install_release_update with the offer id', async () => {
    let release!: () => void;
    table.script('check_release_update', { answer: OFFER });
    table.script('install_release_update', { until: new Promise<void>((r) => (release = r)) });
    renderIn(<UpdateSettings platform="linux" />);
    fireEvent.click(button('Check for updates'));
    expect(button('Checking for updates…')).toHaveProperty('disabled', true);
    await screen.findByText('0.1.165 → 0.1.170');
    expect(screen.getByText('An update is available')).toBeTruthy();
    expect(screen.getByText(/installs the update with administrator approval/)).toBeTruthy();
    const install = button('Install update');
    fireEvent.click(install);
    fireEvent.click(install);
    await settle();
    expect(button('Installing…')).toHaveProperty('disabled', true);
    expect(button('Check for updates')).toHaveProperty('disabled', true);
    expect(button('Later')).toHaveProperty('disabled', true);
    release();
    await settle();
    expect(callsOf('install_release_update').map((c) => c.args)).toEqual([{ offerId: 'offer-7' }]);
    expect(callsOf('check_release_update')).toHaveLength(1);
    expect(table.exitRequested).toBe(true);
    // The application exits now; the panel keeps saying so.
    expect(button('Installing…')).toBeTruthy();
  });

  it('an active session of the workspace disables install and asks to close connections', async () => {
    const sessions = new Sessions();
    table.script('check_release_update', { answer: OFFER });
    renderIn(<UpdateSettings platform="linux" workspace={sessions} />);
    fireEvent.click(button('Check for updates'));
    await screen.findByRole('button', { name: 'Install update' });
    expect(screen.queryByText('Close active connections to install the update.')).toBeNull();
    sessions.set(['9b2c6d4e-0000-4000-8000-000000000001']);
    expect(button('Install update')).toHaveProperty('disabled', true);
    expect(screen.getByRole('status').textContent).toBe('Close active connections to install the update.');
    fireEvent.click(button('Install update'));
    await settle();
    expect(callsOf('install_release_update')).toHaveLength(0);
    sessions.set([]);
    expect(button('Install update')).toHaveProperty('disabled', false);
  });

  it("the owner's blocked flag holds the install back the same way", async () => {
    table.script('check_release_update', { answer: OFFER });
    renderIn(<UpdateSettings platform="linux" blocked />);
    fireEvent.click(button('Check for updates'));
    expect(await screen.findByText('Close active connections to install the update.')).toBeTruthy();
    expect(button('Install update')).toHaveProperty('disabled', true);
  });

  it.each([
    ['the native install', undefined, 'install_release_update'],
    ['the preparation step', 'update_busy', null],
  ] as const)('"update_busy" from %s shows the start failure and the panel stays usable', async (_, prepared, reached) => {
    table.script('check_release_update', { answer: OFFER });
    table.script('install_release_update', { error: 'update_busy' });
    const prepare = vi.fn(async () => {
      if (prepared) throw new Error(prepared);
    });
    renderIn(<UpdateSettings platform="linux" prepare={prepare} />);
    fireEvent.click(button('Check for updates'));
    fireEvent.click(await screen.findByRole('button', { name: 'Install update' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The update could not be started.');
    expect(prepare).toHaveBeenCalledTimes(1);
    expect(callsOf('install_release_update')).toHaveLength(reached ? 1 : 0);
    expect(button('Install update')).toHaveProperty('disabled', false);
    // Later drops the offer and the failure.
    fireEvent.click(button('Later'));
    expect(screen.queryByRole('button', { name: 'Install update' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('no offer shows "up to date"; a failed check shows its alert; a check runs once at a time', async () => {
    let answer!: () => void;
    table.script('check_release_update', { until: new Promise<void>((r) => (answer = r)), answer: null }, { error: 'update_network_failed' });
    renderIn(<UpdateSettings platform="linux" />);
    fireEvent.click(button('Check for updates'));
    fireEvent.click(button('Checking for updates…'));
    await settle();
    expect(callsOf('check_release_update')).toHaveLength(1);
    answer();
    expect((await screen.findByRole('status')).textContent).toBe('Velto is up to date.');
    fireEvent.click(button('Check for updates'));
    expect((await screen.findByRole('alert')).textContent).toBe('The update check failed. Try again later.');
    expect(button('Check for updates')).toHaveProperty('disabled', false);
  });

  it('a malformed answer counts as a failed check', async () => {
    table.script('check_release_update', { answer: { id: '', version: 1 } });
    renderIn(<UpdateSettings platform="linux" />);
    fireEvent.click(button('Check for updates'));
    expect((await screen.findByRole('alert')).textContent).toBe('The update check failed. Try again later.');
  });

  it('the downloads link opens through the shell; a failure shows as a failed check', async () => {
    renderIn(<UpdateSettings platform="linux" />);
    const link = screen.getByRole('link', { name: 'Downloads page' });
    expect(link.getAttribute('href')).toBe('https://velto.invalid/download/');
    fireEvent.click(link);
    await settle();
    expect(callsOf('open_about_link').map((c) => c.args)).toEqual([{ link: 'downloads' }]);
    expect(table.openedLinks).toEqual(['https://velto.invalid/download/']);
    expect(screen.queryByRole('alert')).toBeNull();
    table.define('open_about_link', () => {
      throw new NativeError('xdg_open_failed');
    });
    fireEvent.click(link);
    expect((await screen.findByRole('alert')).textContent).toBe('The update check failed. Try again later.');
  });

  it.each([
    ['outside the shell', 'linux', false],
    ['on another platform', 'macos', true],
  ])('%s only the manual download shows', async (_, platform, shellFlag) => {
    renderIn(<UpdateSettings platform={platform} shellCheck={() => shellFlag} />);
    expect(screen.getByText('Download the package yourself')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
    const link = screen.getByRole('link', { name: 'Downloads page' });
    fireEvent.click(link);
    await settle();
    expect(callsOf('open_about_link')).toHaveLength(shellFlag ? 1 : 0);
  });

  it('asks the platform itself when the owner does not give it', async () => {
    renderIn(<UpdateSettings />);
    expect(await screen.findByRole('button', { name: 'Check for updates' })).toBeTruthy();
    expect(callsOf('get_platform_info').length).toBeGreaterThan(0);
  });

  it('answers after the panel went away change nothing', async () => {
    let answer!: () => void;
    table.script('check_release_update', { until: new Promise<void>((r) => (answer = r)), answer: OFFER });
    const view = renderIn(<UpdateSettings platform="linux" />);
    fireEvent.click(button('Check for updates'));
    view.unmount();
    answer();
    await settle();
    expect(callsOf('check_release_update')).toHaveLength(1);
  });
});

describe('access-name setting', () => {
  function Owner({ save, disabled = false }: { save: (name: string) => Promise<void>; disabled?: boolean }) {
    const [name, setName] = useState('Office PC');
    return (
      <AccessNameSetting
        name={name}
        disabled={disabled}
        onSave={async (next) => {
          await save(next);
          setName(next);
        }}
      />
    );
  }
  const field = () => screen.getByRole('textbox', { name: 'Access name' });
  const save = () => button('Save access name');

  it('shows the name in its summary; saving is offered only for a changed, valid draft', async () => {
    const calls: string[] = [];
    renderIn(<Owner save={async (n) => void calls.push(n)} />);
    expect(screen.getByText('Office PC', { selector: 'strong' })).toBeTruthy();
    expect(field()).toHaveProperty('maxLength', 80);
    expect(save()).toHaveProperty('disabled', true);
    for (const [draft, enabled] of [
      ['Office PC  ', false],
      ['   ', false],
      ['Evil\u202e', false],
      ['x'.repeat(80), true],
      ['  Kitchen ', true],
    ] as const) {
      fireEvent.change(field(), { target: { value: draft } });
      expect(save()).toHaveProperty('disabled', !enabled);
    }
    fireEvent.click(save());
    expect((await screen.findByRole('status')).textContent).toBe('Access name saved.');
    expect(calls).toEqual(['Kitchen']);
    expect(screen.getByText('Kitchen', { selector: 'strong' })).toBeTruthy();
    expect(field()).toHaveProperty('value', 'Kitchen');
    expect(save()).toHaveProperty('disabled', true);
    // Editing clears the result.
    fireEvent.change(field(), { target: { value: 'Kitchen 2' } });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('while saving the field and button are disabled; a failure can be retried unchanged', async () => {
    let fail!: (e: Error) => void;
    const save1 = vi.fn(() => new Promise<void>((_, reject) => (fail = reject)));
    renderIn(<Owner save={save1} />);
    fireEvent.change(field(), { target: { value: 'Kitchen' } });
    fireEvent.submit(field().closest('form')!);
    await settle();
    expect(field()).toHaveProperty('disabled', true);
    expect(save()).toHaveProperty('disabled', true);
    fireEvent.submit(field().closest('form')!);
    expect(save1).toHaveBeenCalledTimes(1);
    await act(async () => fail(new Error('server_error')));
    expect(screen.getByRole('alert').textContent).toBe('The access name could not be saved. Try again.');
    expect(save()).toHaveProperty('disabled', false);
  });

  it('the busy hint and disabled controls while the owner is busy', () => {
    renderIn(<Owner save={async () => undefined} disabled />);
    expect(screen.getByText('Saving the access name…')).toBeTruthy();
    expect(field()).toHaveProperty('disabled', true);
    cleanup();
    renderIn(<Owner save={async () => undefined} />);
    expect(screen.getByText(/Other people see this name/)).toBeTruthy();
  });
});

describe('language picker', () => {
  function Texts() {
    const { t } = useI18n();
    return <p>{t('identity.updateSettings')}</p>;
  }
  const trigger = () => screen.getByRole('button', { name: /^(Language|Dil): / });
  const items = () => screen.getAllByRole('menuitemradio');

  it('the key model: arrows wrap, Home and End go to the ends', () => {
    expect([0, 1].map((i) => menuKeyTarget('ArrowDown', i, 2))).toEqual([1, 0]);
    expect([0, 1].map((i) => menuKeyTarget('ArrowUp', i, 2))).toEqual([1, 0]);
    expect(menuKeyTarget('Home', 1, 2)).toBe(0);
    expect(menuKeyTarget('End', 0, 2)).toBe(1);
    expect(menuKeyTarget('a', 0, 2)).toBeNull();
  });

  it('ArrowUp opens on English, ArrowDown wraps to Turkish, Escape refocuses the trigger; choosing Turkish turns the texts', async () => {
    const outer = vi.fn();
    renderIn(
      <div onKeyDown={(e) => outer(e.key)}>
        <LanguagePicker />
        <Texts />
      </div>,
    );
    expect(trigger().getAttribute('aria-label')).toBe('Language: English');
    trigger().focus();
    fireEvent.keyDown(trigger(), { key: 'ArrowUp' });
    expect(screen.getByRole('menu', { name: 'Language' })).toBeTruthy();
    expect(document.activeElement?.textContent).toContain('English');
    expect(items().map((i) => [i.textContent, i.getAttribute('aria-checked'), i.tabIndex])).toEqual([
      ['Türkçe', 'false', -1],
      ['English✓', 'true', 0],
    ]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('Türkçe');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(trigger());
    expect(outer).not.toHaveBeenCalledWith('Escape');
    fireEvent.keyDown(trigger(), { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('Türkçe');
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    fireEvent.click(document.activeElement!);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(trigger().getAttribute('aria-label')).toBe('Dil: Türkçe');
    expect(screen.getByText('Güncellemeler')).toBeTruthy();
    expect(document.activeElement).toBe(trigger());
  });

  it('a click opens on the current language; focus leaving or disabling closes it', () => {
    function Toggle() {
      const [disabled, setDisabled] = useState(false);
      return (
        <>
          <LanguagePicker disabled={disabled} />
          <button type="button" onClick={() => setDisabled(true)}>
            outside
          </button>
        </>
      );
    }
    renderIn(<Toggle />, 'tr-TR');
    fireEvent.click(trigger());
    expect(document.activeElement?.textContent).toBe('Türkçe✓');
    fireEvent.click(trigger());
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(trigger());
    const outside = screen.getByRole('button', { name: 'outside' });
    act(() => outside.focus());
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(trigger());
    expect(screen.getByRole('menu')).toBeTruthy();
    fireEvent.click(outside);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(trigger()).toHaveProperty('disabled', true);
  });
});

describe('saved-address picker', () => {
  const BOOK: LanAddress[] = [
    { name: 'Office', ip: '192.168.1.5', port: 43897 },
    { name: 'Laptop', ip: '192.168.1.6', port: 43897 },
    { name: 'Lab', ip: '10.0.0.9', port: 50000 },
  ];
  const box = () => screen.getByRole('combobox', { name: 'Search saved addresses' });
  const activeName = () => {
    const id = box().getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.querySelector('strong')?.textContent : null;
  };

  it('the key model moves by one without wrapping', () => {
    expect(listKeyTarget('ArrowDown', 2, 3)).toBe(2);
    expect(listKeyTarget('ArrowUp', 0, 3)).toBe(0);
    expect(listKeyTarget('ArrowDown', 0, 3)).toBe(1);
    expect(listKeyTarget('ArrowDown', 0, 0)).toBeNull();
  });

  it('opens on focus, filters, moves without wrap, picks with Enter and empties the search', () => {
    const picked: LanAddress[] = [];
    renderIn(<LanAddressPicker entries={BOOK} onPick={(e) => picked.push(e)} />);
    expect(box().getAttribute('placeholder')).toBe('Search by name or address');
    act(() => box().focus());
    expect(box().getAttribute('aria-expanded')).toBe('true');
    expect(activeName()).toBe('Office');
    fireEvent.keyDown(box(), { key: 'ArrowUp' });
    expect(activeName()).toBe('Office');
    fireEvent.change(box(), { target: { value: 'la' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Laptop 192.168.1.6:43897', 'Lab 10.0.0.9:50000']);
    expect(activeName()).toBe('Laptop');
    fireEvent.keyDown(box(), { key: 'ArrowDown' });
    fireEvent.keyDown(box(), { key: 'ArrowDown' });
    expect(activeName()).toBe('Lab');
    fireEvent.keyDown(box(), { key: 'Enter' });
    expect(picked).toEqual([BOOK[2]]);
    expect(box()).toHaveProperty('value', '');
    expect(box().getAttribute('aria-expanded')).toBe('false');
    // From a closed list ArrowUp opens on the last match.
    fireEvent.keyDown(box(), { key: 'ArrowUp' });
    expect(activeName()).toBe('Lab');
    fireEvent.keyDown(box(), { key: 'Escape' });
    expect(box().getAttribute('aria-expanded')).toBe('false');
    fireEvent.keyDown(box(), { key: 'Enter' });
    expect(picked).toHaveLength(1);
  });

  it('the mouse: hover makes active, pressing keeps the focus, a click picks', () => {
    const picked: LanAddress[] = [];
    renderIn(<LanAddressPicker entries={BOOK} onPick={(e) => picked.push(e)} />);
    act(() => box().focus());
    const laptop = screen.getByRole('option', { name: /Laptop/ });
    fireEvent.mouseEnter(laptop);
    expect(activeName()).toBe('Laptop');
    expect(fireEvent.mouseDown(laptop)).toBe(false);
    fireEvent.click(laptop);
    expect(picked).toEqual([BOOK[1]]);
  });

  it('shows why nothing is listed', () => {
    renderIn(<LanAddressPicker entries={BOOK} onPick={() => undefined} />);
    act(() => box().focus());
    fireEvent.change(box(), { target: { value: 'zzz' } });
    expect(screen.getByRole('status').textContent).toBe('No saved address matches.');
    cleanup();
    renderIn(<LanAddressPicker entries={[]} onPick={() => undefined} />);
    act(() => box().focus());
    expect(screen.getByRole('status').textContent).toBe('No saved addresses yet.');
  });
});

describe('platform sections', () => {
  it('render nothing on linux', async () => {
    const view = renderIn(
      <>
        <DesktopHostSection />
        <FileManagerMenuSection />
      </>,
    );
    await waitFor(() => expect(callsOf('get_platform_info').length).toBeGreaterThan(0));
    await settle();
    expect(view.container.innerHTML).toBe('');
  });

  it('show their content for another platform', async () => {
    table.define('get_platform_info', () => 'windows');
    renderIn(<DesktopHostSection />);
    expect(await screen.findByRole('heading', { name: 'Desktop sharing service' })).toBeTruthy();
  });
});
