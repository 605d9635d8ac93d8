// The session logs, the connection history and the crash panel in the real shell, on a
// private HOME and XDG_DATA_HOME: a session event and a diagnostics batch written from
// the lab page land in the native logs, while draining the native diagnostics answers
// only what the native input path recorded; the history's CSV lands byte for byte in the
// Downloads folder that a test user-dirs.dirs names; a run ended by kill -9 is listed at
// the next start as an incomplete run, cannot be sent without a network and is cleared.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { translate } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runHostInputScenario, type ScenarioInput } from '../support/hostInputScenario';
import { launch, type Instance } from './instance';
import type { WebDriver } from './webdriver';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

const SESSION = '3d6f0a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b';
const RECOVERY = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const HOUR = 3600000;
const t = (key: string) => translate('en-US', key);

// Three sessions: one whose peer name would read as a formula in a spreadsheet, one with
// a name outside ASCII and a quote, one with a file sent.
function seed(now: number): Record<string, unknown>[] {
  const names = ['=1+1', 'Çağrı "ev" bilgisayarı', 'ofis'];
  return names.flatMap((peerName, i) => {
    const sessionId = `${String(i).padStart(8, '0')}-2222-4222-8222-222222222222`;
    const start = now - (i + 1) * 3 * HOUR;
    const base = { sessionId, role: 'host', mode: 'quick', peerId: 'p'.repeat(64), peerName, controllerName: peerName, controllerIp: '10.0.0.7', hostName: 'this-pc', startedAt: start };
    return [
      { ...base, at: start, event: 'started' },
      ...(i === 2 ? [{ ...base, at: start + 60000, event: 'file_sent', files: ['notes.txt'], transferId: 't1', direction: 'send', fileRoute: 'wss' }] : []),
      { ...base, at: start + HOUR, event: 'ended', reason: 'local_stop', endedAt: start + HOUR },
    ];
  });
}

/** Lines of a JSON-lines file that exist now (none while it is absent). */
function jsonLines(file: string): Record<string, unknown>[] {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as Record<string, unknown>);
}

/**
 * Waits until `test` holds; the native writers append on their own threads, and a file
 * has no event to wait on from here.
 */
async function eventually(test: () => boolean, what: string, limitMs = 20000): Promise<void> {
  const end = Date.now() + limitMs;
  for (let wait = 10; !test(); wait = Math.min(wait * 2, 200)) {
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

/** A small RFC 4180 reader: every cell of every row, quotes undone. */
function readCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') (cell += '"'), i++;
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') row.push(cell), (cell = '');
    else if (c === '\r' && text[i + 1] === '\n') row.push(cell), rows.push(row), (row = []), (cell = ''), i++;
    else cell += c;
  }
  row.push(cell);
  rows.push(row);
  return rows;
}

/**
 * Clicks the button named `name` (its text or label) inside `within` (a selector) once
 * it is there and enabled: a panel disables its buttons while a call of its own runs.
 */
async function click(driver: WebDriver, name: string, within = 'body'): Promise<void> {
  const find = `Array.from(document.querySelectorAll(${JSON.stringify(within)} + ' button'))
    .find((b) => !b.disabled && (b.getAttribute('aria-label') || b.textContent).trim() === ${JSON.stringify(name)})`;
  expect(await driver.until<boolean>(`!!(${find})`), `an enabled button "${name}"`).toBe(true);
  await driver.execute(`(${find}).click();`);
}

/** Waits until some element matching `selector` shows `text`. */
const shows = (driver: WebDriver, selector: string, text: string) =>
  driver.until<boolean>(
    `Array.from(document.querySelectorAll(${JSON.stringify(selector)})).some((e) => e.textContent.includes(${JSON.stringify(text)}))`,
  );

async function openLab(app: Instance): Promise<void> {
  await app.driver.newSession();
  await app.driver.windowByLabel('main');
  await app.driver.navigate('velto://localhost/lab.html');
  expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
}

describe.skipIf(!inTestEnv)('session logs, history and crash reports in the shell (scripts/test-env --with=net,display,bus)', () => {
  const home = mkdtempSync(join(tmpdir(), 'velto-history-'));
  const logs = join(home, 'data/velto/logs');
  const downloads = join(home, 'home/Incoming');
  let app: Instance | null = null;

  beforeAll(async () => {
    mkdirSync(join(home, 'config'), { recursive: true });
    writeFileSync(join(home, 'config/user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
    app = await launch({ home });
    await openLab(app);
  });
  afterAll(async () => {
    await app?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('events and page diagnostics reach the logs; the native drain answers only native records', async () => {
    const driver = app!.driver;
    const written = await driver.inPage<{ records: Record<string, unknown>[] }>(
      `const [sessionId] = arguments;
       const { sessionAudit, sessionDiagnostics } = window.lab;
       await sessionAudit.recordRelayInterruption(sessionId, 'host', 1008, 'host_offline');
       const collector = new sessionDiagnostics.SessionDiagnostics(sessionId, 'host_js');
       collector.record('received', { sequence: 7001, eventKind: 'mouse_button_down', elapsedMs: 3 });
       collector.record('applied', { sequence: 7002, eventKind: 'key_down', elapsedMs: 4, queueDepth: 1 });
       const records = collector.relayBatch(null).records;
       await collector.flush();
       return { records };`,
      [SESSION],
    );
    expect(written.records).toHaveLength(2);

    await eventually(() => jsonLines(join(logs, 'events.jsonl')).some((l) => (l.record as { sessionId?: string })?.sessionId === SESSION), 'the event line');
    const event = jsonLines(join(logs, 'events.jsonl')).find((l) => (l.record as { sessionId?: string })?.sessionId === SESSION)!;
    expect(event.record).toEqual({ event: 'connection_interrupted', sessionId: SESSION, role: 'host', reason: 'host_offline', closeCode: 1008 });

    const pageLines = () => jsonLines(join(logs, 'diagnostics.jsonl')).filter((l) => l.sessionId === SESSION && (l.record as { origin: string }).origin === 'host_js');
    await eventually(() => pageLines().length === 2, 'the diagnostics lines');
    expect(pageLines().map((l) => l.record)).toEqual(written.records);

    // The native input path records into the ring; the page's batch went only to the log.
    const outcome = await driver.inPage<Awaited<ReturnType<typeof runHostInputScenario>>>(
      `return await (${runHostInputScenario.toString()})(arguments[0]);`,
      [
        {
          sessionId: SESSION,
          recoveryRequestId: RECOVERY,
          leaseMs: 30000,
          context: null,
          events: [
            { type: 'mouse_move', x: 0.2, y: 0.3 },
            { type: 'mouse_move', x: 0.6, y: 0.4 },
          ],
        } satisfies ScenarioInput,
      ],
      60000,
    );
    expect(outcome).toMatchObject({ granted: 'ok', injected: 2, failures: [] });
    const drained = await driver.inPage<{ records: { origin: string; sequence?: number }[]; dropped: number }>(
      `return await window.lab.shell.shell().invoke('drain_session_diagnostics', { sessionId: arguments[0] });`,
      [SESSION],
    );
    expect(drained.records.length).toBeGreaterThan(0);
    expect(new Set(drained.records.map((r) => r.origin))).toEqual(new Set(['host_native']));
    expect(drained.records.filter((r) => r.sequence === 7001 || r.sequence === 7002)).toEqual([]);
    await driver.inPage(
      `await window.lab.shell.shell().invoke('set_host_input_session', { sessionId: arguments[0], role: 'host', active: false, inputAllowed: false, leaseMs: 0 });`,
      [SESSION],
    );
  });

  it('the history CSV lands byte for byte in the Downloads folder of user-dirs.dirs', async () => {
    const driver = app!.driver;
    await driver.execute(
      `localStorage.setItem('velto.v2.audit', JSON.stringify(arguments[0]));
       window.lab.diagnostics.mountSettings({ locale: 'en-US', tab: 'logs' });`,
      [seed(Date.now())],
    );
    expect(await shows(driver, 'button', t('identity.historyExport'))).toBe(true);
    await click(driver, t('identity.historyExport'));
    expect(await shows(driver, '[role="status"]', `${t('identity.historySaved')} Velto-all-all.csv`)).toBe(true);

    // The same rows the view exports, made again in the page from the stored entries.
    const expected = await driver.execute<string>(
      `const { audit, historyModel: h, i18n } = window.lab;
       const model = h.historyModel(audit.readAudit(), '', '');
       const ctx = { t: (k) => i18n.translate('en-US', k), date: h.dateFormatter('en-US'), active: new Set(),
                     bySession: model.bySession, reportSummary: () => '' };
       return audit.historyCsv(h.csvRows(model, ctx, false));`,
    );
    const file = join(downloads, 'Velto-all-all.csv');
    expect(readdirSync(downloads)).toEqual(['Velto-all-all.csv']);
    const bytes = readFileSync(file);
    expect(bytes.equals(Buffer.from(expected, 'utf8'))).toBe(true);

    expect([...bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    const rows = readCsv(bytes.toString('utf8').slice(1));
    expect(rows).toHaveLength(1 + 4);
    expect(rows.every((r) => r.length === 11)).toBe(true);
    const controllers = rows.slice(1).map((r) => r[0]);
    expect(controllers).toContain("'=1+1 / 10.0.0.7");
    expect(controllers).toContain('Çağrı "ev" bilgisayarı / 10.0.0.7');
    expect(rows.slice(1).some((r) => r[8] === 'notes.txt')).toBe(true);

    // A second export is saved beside the first under a name of its own.
    await click(driver, t('identity.historyExport'));
    expect(await shows(driver, '[role="status"]', `${t('identity.historySaved')} Velto-all-all-1.csv`)).toBe(true);
    expect(readFileSync(join(downloads, 'Velto-all-all-1.csv')).equals(bytes)).toBe(true);
  });

  it('a run ended by kill -9 is listed next time as incomplete, fails to send offline and is cleared', async () => {
    await app!.kill9();
    await app!.stop();
    app = await launch({ home });
    await openLab(app);
    const driver = app.driver;
    await driver.execute(`window.lab.diagnostics.mountSettings({ locale: 'en-US', tab: 'logs' });`);
    expect(await shows(driver, 'button', t('identity.crashEnable'))).toBe(true);
    await click(driver, t('identity.crashEnable'));
    const list = `ul[aria-label="${t('identity.crashReports')}"]`;
    expect(await shows(driver, `${list} li`, t('identity.crashInterrupted'))).toBe(true);
    const listed = await driver.inPage<{ reportId: string; kind: string; sent: boolean }[]>(
      `return await window.lab.shell.shell().invoke('list_crash_reports');`,
    );
    expect(listed).toEqual([expect.objectContaining({ kind: 'interrupted', sent: false, endedAt: null })]);

    // No network reaches the report service here: the send fails and leaves it unsent.
    await click(driver, t('identity.crashReportSend'), list);
    expect(await shows(driver, '[role="status"]', t('identity.crashReportFailed'))).toBe(true);
    expect(await shows(driver, `${list} button`, t('identity.crashReportSend'))).toBe(true);
    expect(await driver.inPage(`return await window.lab.shell.shell().invoke('list_crash_reports');`)).toEqual([
      expect.objectContaining({ reportId: listed[0]!.reportId, sent: false }),
    ]);
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await driver.shot('history');
    // The same panels in Turkish; crash reporting stays on for the run.
    await driver.execute(`window.lab.diagnostics.mountSettings({ locale: 'tr-TR', tab: 'logs' });`);
    expect(await shows(driver, `ul[aria-label="${translate('tr-TR', 'identity.crashReports')}"] li`, translate('tr-TR', 'identity.crashInterrupted'))).toBe(true);
    await driver.shot('history-tr');
    await driver.execute(`window.lab.diagnostics.mountSettings({ locale: 'en-US', tab: 'logs' });`);
    expect(await shows(driver, `${list} li`, t('identity.crashInterrupted'))).toBe(true);

    await click(driver, t('identity.crashClear'));
    expect(await shows(driver, '[role="alertdialog"]', t('identity.crashClearConfirm'))).toBe(true);
    await click(driver, t('identity.historyConfirmDelete'), '[role="alertdialog"]');
    expect(await shows(driver, '[role="status"]', t('identity.crashCleared'))).toBe(true);
    expect(await shows(driver, 'p', t('identity.crashReportEmpty'))).toBe(true);
    expect(await driver.inPage(`return await window.lab.shell.shell().invoke('list_crash_reports');`)).toEqual([]);
    expect(existsSync(join(logs, 'lifecycle', `${listed[0]!.reportId}.json`))).toBe(false);
  });
});
