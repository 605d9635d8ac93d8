// The main window's workspace in Chromium, with the page harness playing the shell: a
// close of window "main" while an owner holds a session asks first; "Keep open" and
// Escape keep it; an owner that refuses its shutdown keeps the application open with the
// dialog hidden; once every owner agrees the exit is recorded as the user's and the
// window goes. The end-confirmation dialog answers one request at a time.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';
import { NativeError } from '../support/nativeTable';

type WorkspaceLab = {
  setOwner(id: string, config: { peers: string[]; accept: boolean; lan?: boolean }): void;
  shutdowns: string[];
  stops: string[];
  activeIds(): string[];
  requestEnd(peer: string): Promise<boolean>;
};

describe('session workspace', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function open(lang: 'en' | 'tr' = 'en'): Promise<Page> {
    if (server.windows.has('main')) await server.destroyWindow('main');
    const page = await server.open(browser.context, `/lab.html?view=workspace&lang=${lang}`, 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
    return page;
  }
  const lab = <T,>(page: Page, body: (w: WorkspaceLab) => T | Promise<T>) =>
    page.evaluate(`(${body.toString()})(window.lab.workspace)`) as Promise<T>;
  const destroyed = () => server.destroyed.includes('main');

  it('asks before closing with a live session, and a refusing owner keeps the application open', async () => {
    const page = await open();
    await lab(page, (w) => {
      w.setOwner('online', { peers: ['Helper desk'], accept: false });
      w.setOwner('lan', { peers: [], accept: true, lan: true });
    });
    expect(await lab(page, (w) => w.activeIds())).toEqual(['a0000000-1111-4111-8111-111111111111']);
    const list = page.getByRole('list', { name: 'Active connections' });
    await list.getByRole('button', { name: /^Helper desk/ }).waitFor();
    expect(await list.getByRole('img', { name: 'File transfer in progress' }).count()).toBe(1);

    const dialog = page.getByRole('alertdialog', { name: 'Active connection' });
    await server.requestClose('main');
    await dialog.waitFor();
    expect(await dialog.getByText('Closing the application will end your active connections. Do you want to close it?').count()).toBe(1);
    await shot(page, 'close-dialog');

    // Keep open, then Escape: nothing shuts down.
    await dialog.getByRole('button', { name: 'Keep open' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await server.requestClose('main');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    expect(await lab(page, (w) => w.shutdowns.length)).toBe(0);

    // One owner refuses: both were asked together, the dialog goes, the window stays.
    await server.requestClose('main');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'End connections and close' }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect((await lab(page, (w) => w.shutdowns)).sort()).toEqual(['lan', 'online']);
    expect(server.callsOf('prepare_application_exit')).toEqual([]);
    expect(destroyed()).toBe(false);
    expect(await page.getByRole('heading', { name: 'Active connections' }).isVisible()).toBe(true);

    // Every owner agrees: the exit is the user's and the window closes.
    await lab(page, (w) => w.setOwner('online', { peers: ['Helper desk'], accept: true }));
    await server.requestClose('main');
    await dialog.waitFor();
    const closed = page.waitForEvent('close');
    await dialog.getByRole('button', { name: 'End connections and close' }).click();
    await closed;
    expect(server.table.userExitMarked).toBe(true);
    expect(server.callsOf('prepare_application_exit').map((c) => c.label)).toEqual(['main']);
    expect(destroyed()).toBe(true);
  });

  it('closes at once without sessions, and says so when the exit cannot be prepared', async () => {
    server.destroyed.length = 0;
    server.table.userExitMarked = false;
    const page = await open();
    await page.getByRole('heading', { name: 'Active connections' }).waitFor();
    // The first preparation fails; the next one marks the exit as the table does.
    let failures = 1;
    server.table.define('prepare_application_exit', ({ label, table }) => {
      if (failures-- > 0) throw new NativeError('command_failed');
      if (label !== 'main') throw new NativeError('input_main_window_required');
      table.userExitMarked = true;
      return null;
    });
    await server.requestClose('main');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe('Could not close the application. Try again.');
    expect(destroyed()).toBe(false);
    const closed = page.waitForEvent('close');
    await page.getByRole('button', { name: 'End connections and close' }).click();
    await closed;
    expect(server.table.userExitMarked).toBe(true);
  });

  it('confirms one connection end at a time and refuses a second meanwhile', async () => {
    server.destroyed.length = 0;
    const page = await open('tr');
    await lab(page, (w) => w.setOwner('online', { peers: ['Yardım masası'], accept: true }));
    const first = page.evaluate(() => (window as unknown as { lab: { workspace: WorkspaceLab } }).lab.workspace.requestEnd('Yardım masası'));
    const dialog = page.getByRole('alertdialog', { name: 'Bağlantıyı sonlandır' });
    await dialog.waitFor();
    expect(await dialog.getByText('Yardım masası', { exact: false }).count()).toBe(1);
    expect(await lab(page, (w) => w.requestEnd('Başka'))).toBe(false);
    await shot(page, 'end-confirmation', 'tr');
    await dialog.getByRole('button', { name: 'Bağlantıyı sonlandır' }).click();
    expect(await first).toBe(true);
    await dialog.waitFor({ state: 'hidden' });

    // The list's end button asks the same dialog before it sends "stop".
    await page.getByRole('button', { name: /Yardım masası$/ }).last().click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Açık kalsın' }).click();
    expect(await lab(page, (w) => w.stops.length)).toBe(0);
    await page.getByRole('button', { name: /Yardım masası$/ }).last().click();
    await dialog.getByRole('button', { name: 'Bağlantıyı sonlandır' }).click();
    await page.waitForFunction(() => (window as unknown as { lab: { workspace: WorkspaceLab } }).lab.workspace.stops.length === 1);
    await shot(page, 'workspace', 'tr');

    // The about links open through the native side, the page stays where it is.
    const url = page.url();
    const before = server.table.openedLinks.length;
    await page.getByRole('link', { name: 'Web sitesi' }).click();
    await page.getByRole('link', { name: 'İletişim' }).click();
    await waitFor(() => server.table.openedLinks.length === before + 2);
    expect(server.table.openedLinks.slice(-2)).toEqual([server.origins.aboutWebsite, server.origins.aboutEmail]);
    expect(page.url()).toBe(url);
  });
});
