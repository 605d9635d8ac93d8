// Closing the real shell with an active online session while the control server no longer
// answers (scripts/test-env --with=net,display,bus): window "main" is asked to close as a
// window manager asks, the close is confirmed, the end cannot be confirmed, and the
// question whether to close only on this computer shows with "keep open" focused; a real
// Return keeps the program and its window.
import { resolveLocale, translate, type Locale } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands } from '../support/fakeInputEndpoint';
import { launch as launchChromium, PageServer, type Browser } from '../pages/harness';
import { launch, run, XTOOL_EXE, type Instance } from './instance';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

describe.skipIf(!inTestEnv)('closing the shell with an unconfirmed online end (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance | null = null;
  let browser: Browser | null = null;
  const controllerSide = new PageServer({ dist: 'pages' });

  beforeAll(async () => {
    await controllerSide.start();
    defineHostInputCommands(controllerSide.table, controllerSide.origin);
    controllerSide.table.define('set_file_transfer_session', () => null);
    controllerSide.table.define('clear_file_receive_plan', () => null);
    controllerSide.table.define('peer_record_bridge', () => new Promise(() => undefined));
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost', controllerSide.origin] });
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    await standin?.close();
    await controllerSide.stop();
  });

  it('asks whether to close locally, and "keep open" by a real key press keeps the program', async () => {
    app = await launch();
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    const locale: Locale = resolveLocale(await driver.execute<string>('return navigator.language;'));
    const t = (key: string) => translate(locale, key);
    const en = (key: string) => translate('en-US', key);
    const button = (scope: string, name: string) =>
      `[...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((b) => b.textContent === ${JSON.stringify(name)})`;

    const share = button('.velto-share-card', t('identity.resumeShare'));
    expect(await driver.until<boolean>(`(${share}) && !(${share}).disabled`, 60000)).toBe(true);
    await driver.execute(`(${share}).click();`);
    const shown = await driver.until<string>(`document.querySelector('.velto-share-card input') && document.querySelector('.velto-share-card input').value`, 30000);
    const password = await driver.execute<string>(`return document.querySelectorAll('.velto-share-card input')[1].value;`);

    browser = await launchChromium({ locale: 'en-US' });
    const controller = await controllerSide.open(browser.context, '/index.html', 'main');
    const form = controller.getByRole('region', { name: en('identity.connectQuick') });
    await form.getByRole('textbox', { name: en('identity.quickId'), exact: true }).fill(shown!);
    await form.getByRole('textbox', { name: en('identity.password') }).fill(password);
    await form.getByRole('textbox', { name: en('identity.password') }).press('Enter');
    const accept = button('[role="alertdialog"]', t('identity.acceptConnection'));
    expect(await driver.until<boolean>(`!!(${accept}) && !(${accept}).disabled`, 30000)).toBe(true);
    await driver.execute(`(${accept}).click();`);
    const id = shown!.replace(/ /g, '');
    await expect.poll(() => [...standin.model.sessions.values()].some((s) => s.shareId === id && s.state === 'active'), { timeout: 30000 }).toBe(true);
    expect(await driver.until<boolean>(`!document.querySelector('[role="alertdialog"]')`, 30000)).toBe(true);

    // The server stops answering; the window is asked to close and the close confirmed.
    standin.faults.set({ path: '/v2/**', status: 503, body: { error: 'server_unavailable' } });
    await run(XTOOL_EXE, ['close', 'main'], { ...process.env, DISPLAY: app.display });
    const closeAll = button('[role="alertdialog"]', t('identity.closeApplication'));
    expect(await driver.until<boolean>(`!!(${closeAll})`, 30000)).toBe(true);
    await driver.execute(`(${closeAll}).click();`);

    // The end stays unconfirmed: the local-close question, "keep open" focused.
    const question = `[...document.querySelectorAll('[role="alertdialog"]')].find((d) => d.textContent.includes(${JSON.stringify(t('identity.closeDesktopLocallyNotice'))}))`;
    expect(await driver.until<boolean>(`!!(${question})`, 60000)).toBe(true);
    const focused = `document.activeElement && document.activeElement.closest('[role="alertdialog"]') && document.activeElement.textContent`;
    expect(await driver.until<string>(focused)).toBe(t('identity.keepApplicationOpen'));
    await driver.shot('online-close-locally');
    const keys = new XInput(app.display);
    await keys.focus('main');
    await keys.key('Return');
    expect(await driver.until<boolean>(`!(${question})`)).toBe(true);

    // The program and its window stay.
    let exited = false;
    void app.exited.then(() => (exited = true));
    expect(await driver.until<boolean>(`document.visibilityState === 'visible' && !!document.querySelector('.velto-share-card')`)).toBe(true);
    expect(exited).toBe(false);
    standin.faults.clear();
  });
});
