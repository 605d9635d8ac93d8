// The session's transfer window in Chromium: window "main" runs the connection engine of
// one controller session on the lab page over a stub runtime whose file fields the test
// sets; the engine opens "transfer-<id>", the real page of the application, which talks
// to main on "velto.indicator.<id>". What main's engine was asked is read from the lab.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate } from '@velto/i18n';
import { DIST_PAGES, launch, PageServer, shot, type Browser } from './harness';
import { defineSessionWindowCommands } from '../support/fakeSessionWindows';
import { FakeFiles } from '../support/fakeFiles';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };
type Locale = 'en-US' | 'tr-TR';

const BATCH = '6a3f1c2e-7b8d-4e9f-a0b1-c2d3e4f5a6b7';
const offer = {
  transferId: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9',
  name: 'quarterly-report.pdf',
  size: 2_400_000,
  batchId: BATCH,
  batchIndex: 0,
  batchTotal: 3,
  batchFiles: [
    { name: 'quarterly-report.pdf', folder: '', size: 2_400_000, modifiedAt: 1_765_000_000_000 },
    { name: 'photo.jpg', folder: 'Pictures', size: 880_000, modifiedAt: null },
    { name: 'x\u202Egpj.exe', folder: '', size: 4_096, modifiedAt: null },
  ],
};

function view(phase: string, transferred: number[], extra: Record<string, unknown> = {}) {
  const states = (i: number) =>
    phase === 'completed' ? 'verified' : transferred[i] === offer.batchFiles[i]!.size ? 'verified' : transferred[i]! > 0 ? 'transferring' : 'waiting';
  const files = offer.batchFiles.map((f, i) => ({ ...f, transferred: transferred[i]!, state: states(i) }));
  return {
    route: 'turn',
    batchId: BATCH,
    direction: 'incoming',
    senderName: 'Office desk',
    recipientName: 'Lab controller',
    targetFolder: '/home/ana/Downloads',
    phase,
    currentIndex: Math.max(0, transferred.findIndex((n, i) => n < offer.batchFiles[i]!.size)),
    files,
    totalBytes: offer.batchFiles.reduce((s, f) => s + f.size, 0),
    transferredBytes: transferred.reduce((s, n) => s + n, 0),
    conflict: null,
    ...extra,
  };
}

describe('the transfer window in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  let commands: ReturnType<typeof defineSessionWindowCommands>;

  beforeAll(async () => {
    await server.start();
    commands = defineSessionWindowCommands(server.table, (label) => server.windows.has(label));
    new FakeFiles().define(server.table);
    browser = await launch({ locale: 'en-US' });
    // The viewer of the session is the lab's minimal one.
    const lab = readFileSync(join(DIST_PAGES, 'lab.html'));
    await browser.context.route(
      (url) => url.pathname === '/' && url.searchParams.has('remote'),
      (route) =>
        route.fulfill({ status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': server.csp }, body: lab }),
    );
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });
  afterEach(async () => {
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
  });

  async function openMain(locale: Locale = 'en-US') {
    const sessionId = randomUUID();
    const main = await server.open(browser.context, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    await main.evaluate(
      ([id, l]) => {
        const w = window as unknown as LabWindow;
        localStorage.setItem(w.lab.sessionWindows.VIEWER_MODE_KEY + id, 'now');
        w.lab.sessionWindows.mountMain({ sessionId: id, hostName: 'Office desk', locale: l as 'en-US' });
      },
      [sessionId, locale] as const,
    );
    const label = `transfer-${sessionId}`;
    const set = (fields: Record<string, unknown>) =>
      main.evaluate((f) => (window as unknown as LabWindow).lab.sessionWindows.setSnapshot(f), fields);
    const asked = (kind: string) =>
      main.evaluate((k) => (window as unknown as LabWindow).lab.sessionWindows.state().events.filter((e) => e.kind === k).map((e) => e.detail), kind);
    // An offer opens the transfer window by itself.
    await set({ incomingFile: offer, fileStatus: 'file_waiting_accept', fileTransfer: null });
    await expect.poll(() => server.windows.get(label)?.page != null, { timeout: 20000 }).toBe(true);
    const transfer = server.windows.get(label)!.page!;
    const t = (key: string) => translate(locale, key);
    await transfer.getByRole('button', { name: t('identity.acceptFile') }).waitFor();
    return { main, sessionId, label, transfer, set, asked, t };
  }

  const closeRequested = (page: Page, name: string) => page.getByRole('alertdialog', { name }).waitFor();

  it.each(['en-US', 'tr-TR'] as const)('shows offer, preflight, progress and verified states (%s)', async (locale) => {
    const lang = locale === 'tr-TR' ? 'tr' : 'en';
    const { transfer, set, asked, t, label } = await openMain(locale);
    expect(server.windows.get(label)!.url).toMatch(/^\/\?transfer=/);
    await expect.poll(() => transfer.getByRole('heading', { level: 1 }).textContent()).toBe(`${t('identity.fileTransfer')} · Office desk`);
    await expect.poll(() => transfer.evaluate(() => document.body.textContent ?? '')).toContain('x\\u202Egpj.exe');
    await shot(transfer, 'transfer-offer', lang);

    await transfer.getByRole('checkbox', { name: t('identity.fileOverwriteAll') }).uncheck();
    await transfer.getByRole('button', { name: t('identity.acceptFile') }).click();
    await expect.poll(() => asked('acceptFile')).toEqual([[{ overwriteExisting: false }]]);

    const conflict = { transferId: offer.transferId, name: 'photo.jpg', folder: '/home/ana/Downloads', suggestedName: 'photo (1).jpg', size: 880_000, preflight: true, index: 1, canOverwrite: false };
    await set({ incomingFile: null, fileStatus: 'file_preflight', fileTransfer: view('conflict', [0, 0, 0], { conflict, currentIndex: 1 }) });
    const overwrite = transfer.getByRole('button', { name: t('identity.fileOverwrite') });
    await overwrite.waitFor();
    expect(await overwrite.isDisabled()).toBe(true);
    await shot(transfer, 'transfer-preflight', lang);
    await transfer.getByRole('button', { name: t('identity.fileRename'), exact: true }).click();
    await expect.poll(() => asked('resolveFileConflict')).toEqual([[{ choice: 'rename', name: 'photo (1).jpg' }]]);

    await set({ fileStatus: 'file_progress:3280000/3284096', fileTransfer: view('receiving', [2_400_000, 880_000, 0]) });
    await transfer.getByRole('button', { name: t('identity.cancelTransfer') }).waitFor();
    await shot(transfer, 'transfer-progress', lang);

    const path = '/home/ana/Downloads/x\u202Egpj.exe';
    await set({ fileStatus: `file_verified:${path}`, fileTransfer: view('completed', [2_400_000, 880_000, 4_096]) });
    await transfer.getByRole('button', { name: t('identity.openFolder') }).waitFor();
    await shot(transfer, 'transfer-verified', lang);
    await server.destroyWindow(label);
  });

  it('asks before a close during a transfer; a second close cancels and closes', async () => {
    const { transfer, set, asked, t, label } = await openMain();
    await set({ incomingFile: null, fileStatus: 'file_receiving', fileTransfer: view('receiving', [1_000_000, 0, 0]) });
    await transfer.getByRole('button', { name: t('identity.cancelTransfer') }).waitFor();
    await server.requestClose(label);
    await closeRequested(transfer, t('identity.fileCloseTitle'));
    expect(server.windows.has(label)).toBe(true);
    await shot(transfer, 'transfer-confirm', 'en');
    await transfer.getByRole('button', { name: t('identity.fileKeepOpen') }).click();
    await transfer.getByRole('alertdialog').waitFor({ state: 'detached' });
    expect(server.windows.has(label)).toBe(true);
    // The panel's own cancel button asks the same question.
    await transfer.getByRole('button', { name: t('identity.cancelTransfer') }).click();
    await closeRequested(transfer, t('identity.fileCloseTitle'));
    await transfer.getByRole('button', { name: t('identity.fileCancelAndClose') }).click();
    await expect.poll(() => server.windows.has(label)).toBe(false);
    await expect.poll(() => asked('cancelFileTransfer')).toEqual([[{}]]);
    expect(await asked('dismissFileTransfer')).toEqual([]);
  });

  it('cancelling a real outgoing transfer from the confirmation tells the other computer', async () => {
    const sessionId = randomUUID();
    const main = await server.open(browser.context, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    await main.evaluate(async (id) => {
      const w = window as unknown as LabWindow;
      localStorage.setItem(w.lab.sessionWindows.VIEWER_MODE_KEY + id, 'now');
      w.lab.sessionWindows.mountMain({ sessionId: id, hostName: 'Office desk' });
      await w.lab.transfer.startScriptedSend(id);
    }, sessionId);
    const label = `transfer-${sessionId}`;
    await expect.poll(() => server.windows.get(label)?.page != null, { timeout: 20000 }).toBe(true);
    const transfer = server.windows.get(label)!.page!;
    const t = (key: string) => translate('en-US', key);
    await transfer.getByRole('button', { name: t('identity.cancelTransfer') }).waitFor();
    await server.requestClose(label);
    await closeRequested(transfer, t('identity.fileCloseTitle'));
    await transfer.getByRole('button', { name: t('identity.fileCancelAndClose') }).click();
    await expect.poll(() => server.windows.has(label)).toBe(false);
    await expect
      .poll(() => main.evaluate(() => (window as unknown as LabWindow).lab.transfer.peerHeard.map((m) => m.type)))
      .toContain('file_cancel');
    await main.evaluate(() => (window as unknown as LabWindow).lab.transfer.stopScriptedSend());
  });

  it('after completion a close dismisses the finished view and the window goes', async () => {
    const { transfer, set, asked, t, label } = await openMain();
    await set({ incomingFile: null, fileStatus: 'file_verified:/home/ana/Downloads/quarterly-report.pdf', fileTransfer: view('completed', [2_400_000, 880_000, 4_096]) });
    await transfer.getByRole('button', { name: t('identity.openFolder') }).waitFor();
    await server.requestClose(label);
    await expect.poll(() => server.windows.has(label)).toBe(false);
    expect(await asked('dismissFileTransfer')).toEqual([[BATCH]]);
    expect(await asked('cancelFileTransfer')).toEqual([]);
  });

  it('a cancelled transfer closes the window by itself', async () => {
    const { set, asked, label } = await openMain();
    await set({ incomingFile: null, fileStatus: 'file_receiving', fileTransfer: view('receiving', [1_000, 0, 0]) });
    await set({ fileStatus: 'file_cancelled', fileTransfer: view('cancelled', [1_000, 0, 0]) });
    await expect.poll(() => server.windows.has(label)).toBe(false);
    expect(await asked('dismissFileTransfer')).toEqual([[BATCH]]);
  });

  it('"open_downloads" reaches open_received_folder only for the path of a saved file', async () => {
    const { transfer, set, t, sessionId } = await openMain();
    const saved = '/home/ana/Downloads/quarterly-report.pdf';
    // A window that asks for any other folder is not heard.
    await transfer.evaluate(
      ([id]) => {
        const channel = new BroadcastChannel(`velto.indicator.${id}`);
        channel.postMessage({ type: 'open_downloads', path: '/etc' });
        channel.close();
      },
      [sessionId] as const,
    );
    await set({ incomingFile: null, fileStatus: `file_verified:${saved}`, fileTransfer: view('completed', [2_400_000, 880_000, 4_096]) });
    await transfer.getByRole('button', { name: t('identity.openFolder') }).click();
    await expect.poll(() => commands.opened).toEqual([saved]);
    expect(server.callsOf('open_received_folder').map((c) => c.args)).toEqual([{ path: saved }]);
  });
});
