// The transfer window in the real WebKitGTK shell, closed as a window manager closes it:
// window "main" (the lab page) runs the connection engine of one controller session with
// the lab's real file end sending one file to an in-page other computer that accepts and
// then acknowledges nothing. The engine opens "transfer-<id>"; a WM_DELETE_WINDOW from
// velto_xtool during the transfer keeps it and shows the confirmation, "Continue transfer"
// keeps it, and a second close answered with "Cancel transfer and close" removes it and
// the other computer hears "file_cancel".
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate } from '@velto/i18n';
import { launch, REPO_ROOT, run, XTOOL_EXE, type Instance } from './instance';
import { WebDriverError } from './webdriver';
import { viewableByRole, windowByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const t = (key: string) => translate('en-US', key);
// The light theme's accent, the colour of a primary button.
const ACCENT = '1f6feb';

describe.skipIf(!inTestEnv)('the transfer window in the shell (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let env: NodeJS.ProcessEnv;
  const sessionId = randomUUID();
  const label = `transfer-${sessionId}`;

  const inMain = async <T,>(body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel('main');
    return app.driver.inPage<T>(body, args);
  };
  const inTransfer = async <T,>(body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel(label);
    return app.driver.inPage<T>(body, args);
  };
  const confirmationShown = () => inTransfer<boolean>(`return document.querySelector('[role="alertdialog"]') !== null;`);
  const waitInTransfer = async (expression: string) => {
    await app.driver.windowByLabel(label);
    return app.driver.until<boolean>(expression, 20000);
  };
  const click = (name: string) =>
    inTransfer(`const b = [...document.querySelectorAll('button')].find((x) => x.textContent === arguments[0]);
      if (!b) throw new Error('no button ' + arguments[0]);
      // After the answer: a click that closes the window must not take the answer with it.
      setTimeout(() => b.click(), 0);`, [name]);
  const closeLikeAWindowManager = () => run(XTOOL_EXE, ['close', label], env);

  beforeAll(async () => {
    app = await launch({ display: 'shared' });
    env = { ...process.env, DISPLAY: app.display };
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await inMain('await window.lab.transfer.stopScriptedSend();').catch(() => undefined);
    await app?.stop();
  });

  it('asks before a window manager close during a transfer; Cancel transfer and close removes it and tells the other computer', async () => {
    await inMain(
      `window.lab.sessionWindows.mountMain({ sessionId: arguments[0], hostName: 'Office desk' });
       await window.lab.transfer.startScriptedSend(arguments[0]);`,
      [sessionId],
    );
    const win = await viewableByRole(app.display, label, 20000);
    // Without a window manager nothing raises a window, and the viewer may stand over this
    // one; a covered web view does not draw.
    await run('xdotool', ['windowraise', win], env);
    expect(await waitInTransfer(`[...document.querySelectorAll('button')].some((b) => b.textContent === ${JSON.stringify(t('identity.cancelTransfer'))})`)).toBe(true);

    await closeLikeAWindowManager();
    expect(await waitInTransfer(`document.querySelector('[role="alertdialog"]') !== null`)).toBe(true);
    expect(await windowByRole(app.display, label)).not.toBeNull();
    mkdirSync(join(REPO_ROOT, 'build/screenshots'), { recursive: true });
    // The picture once the web view has drawn the confirmation on the X window: its
    // "Continue transfer" button is a block of the accent colour.
    const picture = join(REPO_ROOT, 'build/screenshots/shell-transfer-confirm.png');
    await expect
      .poll(async () => Number((await run(XTOOL_EXE, ['shot', picture, label, ACCENT], env)).trim().split(' ')[3]), { timeout: 20000, interval: 100 })
      .toBeGreaterThan(2000);

    await click(t('identity.fileKeepOpen'));
    expect(await waitInTransfer(`document.querySelector('[role="alertdialog"]') === null`)).toBe(true);
    expect(await windowByRole(app.display, label)).not.toBeNull();
    expect(await confirmationShown()).toBe(false);

    await closeLikeAWindowManager();
    expect(await waitInTransfer(`document.querySelector('[role="alertdialog"]') !== null`)).toBe(true);
    // The window goes while the driver answers: the answer may be lost with it.
    await click(t('identity.fileCancelAndClose')).catch((error: unknown) => {
      if (!(error instanceof WebDriverError)) throw error;
    });
    await expect.poll(() => windowByRole(app.display, label), { timeout: 20000, interval: 100 }).toBeNull();
    await expect
      .poll(() => inMain<string[]>('return window.lab.transfer.peerHeard.map((m) => m.type);'), { timeout: 20000, interval: 100 })
      .toContain('file_cancel');
  });
});
