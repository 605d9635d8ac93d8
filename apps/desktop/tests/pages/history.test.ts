// The connection history and the crash report panel in Chromium, on seeded local
// storage and the fake native side: pages, copying through the shell's clipboard,
// clearing behind its confirmation, the CSV through save_history_csv, and a crash list
// with an interrupted run that is sent once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { launch, PageServer, shot, type Browser } from './harness';
import { NativeError } from '../support/nativeTable';
import type { AuditEntry } from '../../src/v2/diagnostics/audit';

const HOUR = 3600000;
const sid = (i: number) => `${String(i).padStart(8, '0')}-1111-4111-8111-111111111111`;
const INTERRUPTED = '6f1c2b3a-0d4e-4f5a-8b6c-7d8e9f0a1b2c';
const UNEXPECTED = '7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d';

// Thirteen sessions, newest first: the newest a LAN request session still active here,
// the second with a file sent with a folder path, the rest plain ended ones.
function seed(now: number): AuditEntry[] {
  const entries: AuditEntry[] = [];
  for (let i = 0; i < 13; i++) {
    const start = now - (i + 1) * 5 * HOUR;
    const base = {
      sessionId: sid(i),
      role: i % 2 ? 'controller' : 'host',
      mode: i === 0 ? 'lan' : 'quick',
      peerId: 'p'.repeat(64),
      peerName: `peer-${i}`,
      controllerName: i % 2 ? 'this-pc' : `peer-${i}`,
      controllerIp: '10.0.0.9',
      hostName: i % 2 ? `peer-${i}` : 'this-pc',
      startedAt: start,
    } as const;
    entries.push({ ...base, at: start, event: 'started', ...(i === 0 ? { lanAccess: 'request' } : {}) } as AuditEntry);
    if (i === 1) {
      entries.push({ ...base, at: start + 60000, event: 'file_sent', files: ['report=1.pdf'], transferId: 't1', direction: 'send', fileRoute: 'wss' });
    }
    if (i > 0) entries.push({ ...base, at: start + 2 * HOUR, event: 'ended', reason: i === 1 ? 'ended_by_host' : 'local_stop', endedAt: start + 2 * HOUR + 3723000 });
  }
  return entries;
}

type Lab = { diagnostics: { mountSettings(o: { locale: string; activeIds?: string[] }): void } };

async function mount(server: PageServer, context: BrowserContext, locale: 'en-US' | 'tr-TR'): Promise<Page> {
  const page = await server.open(context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  await page.evaluate(
    ({ entries, locale, active }) => {
      localStorage.setItem('velto.v2.audit', JSON.stringify(entries));
      (window as unknown as { lab: Lab }).lab.diagnostics.mountSettings({ locale, activeIds: [active] });
    },
    { entries: seed(Date.now()), locale, active: sid(0) },
  );
  return page;
}

describe('connection history and crash reports', () => {
  const server = new PageServer({ dist: 'pages' });
  const crash = { enabled: false, reports: [] as Record<string, unknown>[] };
  const saved: { csv: string; fileName: string }[] = [];
  let browser: Browser;

  beforeAll(async () => {
    const t = server.table;
    const main = (label: string) => {
      if (label !== 'main') throw new NativeError('crash_permission_denied');
    };
    const on = () => {
      if (!crash.enabled) throw new NativeError('crash_permission_denied');
    };
    t.define('crash_report_enabled', ({ args, label }) => {
      const enabled = args.optionalBoolean('enabled');
      main(label);
      if (enabled !== null) crash.enabled = enabled;
      return crash.enabled;
    });
    t.define('list_crash_reports', ({ label }) => (main(label), on(), crash.reports));
    t.define('send_crash_report', async ({ args, label, table }) => {
      const id = args.text('reportId');
      main(label);
      on();
      await table.scripted('send_crash_report', { answer: null });
      const r = crash.reports.find((x) => x.reportId === id);
      if (!r) throw new NativeError('crash_unavailable');
      r.sent = true;
      return null;
    });
    t.define('clear_crash_reports', ({ label }) => {
      main(label);
      on();
      crash.reports = [];
      return null;
    });
    t.define('save_history_csv', ({ args, label }) => {
      const fileName = args.text('fileName');
      const csv = args.text('csv');
      if (label !== 'main' || !/^Velto-[A-Za-z0-9._-]*\.csv$/.test(fileName)) throw new NativeError('history_export_failed');
      saved.push({ csv, fileName });
      return fileName;
    });
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('pages, copies, exports and clears the history, and sends an interrupted run once', async () => {
    const started = Date.parse('2025-06-01T08:00:00Z');
    crash.reports = [
      { reportId: INTERRUPTED, appVersion: '0.1.165', platform: 'linux', startedAt: started, endedAt: null, kind: 'interrupted', exitCode: null, sent: false },
      { reportId: UNEXPECTED, appVersion: '0.1.164', platform: 'linux', startedAt: started - HOUR, endedAt: started - 1000, kind: 'unexpected', exitCode: -1, sent: true },
    ];
    const page = await mount(server, browser.context, 'en-US');
    const status = (name: RegExp | string) => page.getByRole('status').filter({ hasText: name });

    // Installation diagnostics answer null in "main": nothing of them shows.
    await page.getByRole('tab', { name: 'Connection History', selected: true }).waitFor();
    expect(await page.getByRole('checkbox', { name: 'Installation diagnostics' }).count()).toBe(0);

    // Pages: three sessions open and ten earlier on page 1, three on page 2.
    await page.getByText('Page 1 / 2 · 13').waitFor();
    expect(await page.getByRole('heading', { name: 'Earlier connections (10)' }).count()).toBe(1);
    expect(await page.locator('details[open]').count()).toBe(3);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Page 2 / 2 · 13').waitFor();
    expect(await page.getByRole('heading', { name: 'Earlier connections (3)' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Next' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Previous' }).click();
    await page.getByText('Page 1 / 2 · 13').waitFor();

    // The newest session is active here; the second was ended by its host.
    const first = page.locator('details').first();
    expect(await first.getByText('LAN request connection').count()).toBeGreaterThan(0);
    expect(await first.getByText('Active').count()).toBe(1);
    const second = page.locator('details').nth(1);
    expect(await second.getByText('Ended by Host').count()).toBe(1);
    expect(await second.getByText('File sent successfully').count()).toBe(1);
    expect(await second.getByText('report=1.pdf').count()).toBe(1);

    // Copy the file row through the shell's clipboard.
    await second.getByRole('button', { name: /^Copy File sent/ }).click();
    await status('Copied').waitFor();
    const copied = server.callsOf('set_clipboard_text').at(-1)!.args as { text: string };
    const lines = copied.text.split('\n');
    expect(lines).toHaveLength(11);
    expect(lines[0]).toBe('Controller name / IP: this-pc / 10.0.0.9');
    expect(lines[1]).toBe('Host name / IP: peer-1 / Unknown');
    expect(lines[5]).toBe('Duration: 00:03:02:03');
    expect(lines[7]).toBe('Action: File sent');
    expect(lines[8]).toBe('Action details: report=1.pdf');
    expect(lines[9]).toBe('Status: File sent successfully');

    // The CSV through save_history_csv, and the answered name in the notice.
    await page.getByRole('button', { name: 'Export (CSV)' }).click();
    await status('File saved to Downloads: Velto-all-all.csv').waitFor();
    const { csv, fileName } = saved.at(-1)!;
    expect(fileName).toBe('Velto-all-all.csv');
    expect(csv.startsWith('\uFEFF"Controller name / IP","Host name / IP","Connection type"')).toBe(true);
    expect(csv.split('\r\n')).toHaveLength(1 + 13 + 1); // header, one row per session, the file row
    expect(csv).toContain(`"'report=1.pdf"`.replace("'", '')); // no guard for a name that does not begin with a sign

    // The crash panel: off at first; on, it lists both runs.
    await page.getByRole('button', { name: 'Turn on error log' }).click();
    const list = page.getByRole('list', { name: 'Crash reports' });
    await list.waitFor();
    const interrupted = list.getByRole('listitem').filter({ hasText: 'Incomplete run (crash cause unconfirmed)' });
    const unexpected = list.getByRole('listitem').filter({ hasText: 'Unexpected exit' });
    expect(await unexpected.getByText('0xFFFFFFFF', { exact: false }).count()).toBe(1);
    expect(await unexpected.getByRole('button', { name: 'Sent' }).isDisabled()).toBe(true);
    expect(await interrupted.getByText(INTERRUPTED).count()).toBe(1);

    await shot(page, 'history');

    // A failed send leaves it unsent; the next one is held to show "Sending…", then "Sent".
    server.table.script('send_crash_report', { error: 'crash_send_failed' });
    await interrupted.getByRole('button', { name: 'Send crash data to server' }).click();
    await status(/could not be read or sent/).waitFor();
    let release!: () => void;
    server.table.script('send_crash_report', { answer: null, until: new Promise((r) => (release = () => r(null))) });
    await interrupted.getByRole('button', { name: 'Send crash data to server' }).click();
    await interrupted.getByRole('button', { name: 'Sending…' }).waitFor();
    release();
    await interrupted.getByRole('button', { name: 'Sent' }).waitFor();
    await status('The server received the crash report.').waitFor();

    // Clearing the crash reports and the history, each behind its confirmation.
    await page.getByRole('button', { name: 'Clear error log' }).click();
    const crashDialog = page.getByRole('alertdialog');
    expect(await crashDialog.textContent()).toContain('Records already sent will remain on the server.');
    await crashDialog.getByRole('button', { name: 'Delete records' }).click();
    await status('Local error log cleared.').waitFor();
    await page.getByText('No previous unexpected exit record is available to send.').waitFor();

    expect(await page.getByRole('button', { name: 'Clear date range' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Clear all history' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
    expect(await page.getByText('Page 1 / 2 · 13').count()).toBe(1);
    await page.getByRole('button', { name: 'Clear all history' }).click();
    expect(await page.getByRole('alertdialog').textContent()).toContain('The selected records will be permanently deleted. Continue?');
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete records' }).click();
    await page.getByText('No local connection records yet.').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('velto.v2.audit'))).toBe('[]');
    await page.close();
  });

  it('moves between the tabs by keyboard, and reads in Turkish', async () => {
    crash.enabled = true;
    crash.reports = [{ reportId: INTERRUPTED, appVersion: '0.1.165', platform: 'linux', startedAt: Date.now(), endedAt: null, kind: 'interrupted', exitCode: null, sent: false }];
    const context = await browser.newContext({ locale: 'tr-TR' });
    const page = await mount(server, context, 'tr-TR');
    await page.getByText('Sayfa 1 / 2 · 13').waitFor();
    await page.getByRole('heading', { name: 'Önceki bağlantılar (10)' }).waitFor();
    await page.getByText('Yarım kalan çalışma (çökme nedeni doğrulanmadı)').waitFor();
    await shot(page, 'history');
    const tab = page.getByRole('tab', { name: 'Bağlantı Geçmişi' });
    await tab.focus();
    await page.keyboard.press('ArrowRight');
    expect(await page.getByRole('tab', { name: 'Genel' }).getAttribute('aria-selected')).toBe('true');
    await page.keyboard.press('ArrowLeft');
    expect(await tab.getAttribute('aria-selected')).toBe('true');
    await page.keyboard.press('Home');
    expect(await page.getByRole('tab', { name: 'Genel' }).getAttribute('aria-selected')).toBe('true');
    await page.keyboard.press('End');
    expect(await tab.getAttribute('aria-selected')).toBe('true');
    await page.close();
    await context.close();
  });
});
