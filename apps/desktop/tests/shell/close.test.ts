// Closing the application in the real shell: window "main" (the lab's workspace with a
// live session) is closed as a window manager closes it, with WM_DELETE_WINDOW. The close
// dialog shows; "Keep open" keeps the process; "End connections and close" ends it, the
// run's lifecycle record says "user" and the next start lists no crash report. A session
// report's PDF made in WebKit's worker lands in the user's Downloads folder.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, run, XTOOL_EXE, type Instance } from './instance';
import { viewableByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const SESSION = '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';

describe.skipIf(!inTestEnv)('closing the application (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let home = '';

  // WM_DELETE_WINDOW as a window manager sends it. velto_xtool waits for the X server to
  // have handled the request before it leaves; a sender that only flushes and exits can
  // lose the message on a busy server.
  const closeMain = async () => {
    await viewableByRole(app.display, 'main');
    await run(XTOOL_EXE, ['close', 'main'], { ...process.env, DISPLAY: app.display });
  };
  const dialogShown = () => app.driver.until<boolean>(`!!document.querySelector('[role="alertdialog"]')`);
  // The click runs after the driver has its answer: a click that ends the program must
  // not take the answer down with the window.
  const press = (name: string) =>
    app.driver.inPage(
      `const button = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === arguments[0]);
       if (!button) throw new Error('no button ' + arguments[0]);
       setTimeout(() => button.click(), 0);`,
      [name],
    );

  beforeAll(async () => {
    app = await launch();
    home = app.home;
    writeFileSync(join(home, 'config/user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${join(home, 'home/Downloads')}"\n`);
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await app.driver.navigate('velto://localhost/lab.html?view=workspace&lang=en');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop({ keepHome: false });
  });

  it('saves a report PDF made in the worker into the Downloads folder', async () => {
    const started = Date.parse('2031-05-06T07:08:00Z');
    const entries = [
      { at: started + 60000, sessionId: SESSION, event: 'ended', role: 'host', mode: 'quick', peerId: 'p', peerName: 'Helper desk', reason: 'ended_by_host', startedAt: started, endedAt: started + 60000 },
      { at: started, sessionId: SESSION, event: 'started', role: 'host', mode: 'quick', peerId: 'p', peerName: 'Helper desk', startedAt: started, report: { schema: 1, kind: 'basic', text: 'Printer fixed; queue cleared.', updatedAt: started } },
    ];
    const answer = await app.driver.inPage<{ fileName?: string; error?: string }>(
      `localStorage.setItem('velto.v2.audit', JSON.stringify(arguments[0]));
       return await window.lab.reports.exportReport(arguments[1], 'en-US');`,
      [entries, SESSION],
      60000,
    );
    expect(answer.error).toBeUndefined();
    const file = join(home, 'home/Downloads', `Velto-Report-${SESSION}.pdf`);
    expect(existsSync(file)).toBe(true);
    expect(answer.fileName).toContain(`Velto-Report-${SESSION}`);
    let pdfinfo: string | null = null;
    try {
      pdfinfo = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    } catch {
      pdfinfo = null;
    }
    if (pdfinfo !== null) expect(pdfinfo).toMatch(/^Title:\s+Connection Report$/m);
    else expect(readFileSync(file).subarray(0, 5).toString()).toBe('%PDF-');
  });

  it('asks before closing with a live session, keeps it open, then ends as the user asked', async () => {
    await app.driver.inPage(`window.lab.workspace.setOwner('online', { peers: ['Helper desk'], accept: true });`);
    expect(await app.driver.until<boolean>(`document.querySelectorAll('.velto-connection-card').length === 1`)).toBe(true);

    await closeMain();
    expect(await dialogShown()).toBe(true);
    await app.driver.shot('close-dialog');
    await press('Keep open');
    expect(await app.driver.until<boolean>(`!document.querySelector('[role="alertdialog"]')`)).toBe(true);
    expect(await app.driver.execute<number>('return window.lab.workspace.shutdowns.length;')).toBe(0);

    await closeMain();
    expect(await dialogShown()).toBe(true);
    await press('End connections and close');
    expect(await app.exited).toBe(0);

    const dir = join(home, 'data/velto/logs/lifecycle');
    const records = readdirSync(dir)
      .filter((f) => f.endsWith('.json'))
      .map((f) => JSON.parse(readFileSync(join(dir, f), 'utf8')) as { kind?: string; endedAt?: number; pid?: number });
    const ours = records.find((r) => r.pid === app.pid);
    expect(ours).toMatchObject({ kind: 'user', exitCode: 0 });
    expect(typeof ours!.endedAt).toBe('number');

    // The next start finds nothing to report about this run.
    await app.stop({ keepHome: true });
    app = await launch({ home });
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    const reports = await app.driver.inPage<unknown[]>(
      `await window.__VELTO__.invoke('crash_report_enabled', { enabled: true });
       return await window.__VELTO__.invoke('list_crash_reports', {});`,
    );
    expect(reports).toEqual([]);
  });
});
