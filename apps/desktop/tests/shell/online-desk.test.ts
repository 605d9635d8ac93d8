// The signed-in desk in the real shell as the host, with Chromium as the controller in
// the same network namespace (scripts/test-env --with=net,display,bus): the shell shares,
// its copied quick id reads back from the real clipboard, the controller's request opens
// the dialog with "reject" focused, and real key presses accept it.
import { resolveLocale, translate, type Locale } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands } from '../support/fakeInputEndpoint';
import { launch as launchChromium, PageServer, type Browser } from '../pages/harness';
import { launch, type Instance } from './instance';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

describe.skipIf(!inTestEnv)('the signed-in desk in the shell (scripts/test-env --with=net,display,bus)', () => {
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

  it('shares, copies the id to the real clipboard, and accepts a request by real key presses', async () => {
    app = await launch();
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    // The shell's texts follow its language; the controller's are English.
    const locale: Locale = resolveLocale(await driver.execute<string>('return navigator.language;'));
    const t = (key: string) => translate(locale, key);
    const en = (key: string) => translate('en-US', key);

    const share = `[...document.querySelectorAll('.velto-share-card button')].find((b) => b.textContent === ${JSON.stringify(t('identity.resumeShare'))})`;
    expect(await driver.until<boolean>(`(${share}) && !(${share}).disabled`, 60000)).toBe(true);
    await driver.execute(`(${share}).click();`);
    const shown = await driver.until<string>(`document.querySelector('.velto-share-card input') && document.querySelector('.velto-share-card input').value`, 30000);
    expect(shown).toMatch(/^\d{3} \d{3} \d{3}$/);
    const password = await driver.execute<string>(`return document.querySelectorAll('.velto-share-card input')[1].value;`);

    // The copy goes through the real clipboard of this display.
    await driver.execute(
      `[...document.querySelectorAll('.velto-share-card button')].find((b) => b.getAttribute('aria-label') === ${JSON.stringify(t('identity.copyIdentity'))}).click();`,
    );
    expect(await driver.until<boolean>(`[...document.querySelectorAll('.velto-share-card button')].some((b) => b.textContent === '✓✓')`)).toBe(true);
    const copied = await driver.inPage<string>(`return await window.__VELTO__.invoke('get_clipboard_text', {});`);
    expect(copied).toBe(shown!.replace(/ /g, ''));

    // The controller asks.
    browser = await launchChromium({ locale: 'en-US' });
    const controller = await controllerSide.open(browser.context, '/index.html', 'main');
    const form = controller.getByRole('region', { name: en('identity.connectQuick') });
    await form.getByRole('textbox', { name: en('identity.quickId'), exact: true }).fill(shown!);
    await form.getByRole('textbox', { name: en('identity.password') }).fill(password);
    await form.getByRole('textbox', { name: en('identity.password') }).press('Enter');

    // The dialog opens on the host with "reject" focused.
    const focused = `document.activeElement && document.activeElement.closest('[role="alertdialog"]') && document.activeElement.textContent`;
    expect(await driver.until<string>(focused, 30000)).toBe(t('identity.rejectConnection'));
    await driver.shot('online-approval');

    // Real key presses: Tab to "accept", Return.
    const keys = new XInput(app.display);
    await keys.focus('main');
    await keys.key('Tab');
    expect(await driver.until<string>(focused)).toBe(t('identity.acceptConnection'));
    await keys.key('Return');
    expect(await driver.until<boolean>(`!document.querySelector('[role="alertdialog"]')`)).toBe(true);
    const id = shown!.replace(/ /g, '');
    await expect
      .poll(() => [...standin.model.sessions.values()].some((s) => s.shareId === id && s.state !== 'pending'), { timeout: 30000 })
      .toBe(true);
    expect([...standin.model.sessions.values()].find((s) => s.shareId === id)!.startedAt).not.toBeNull();
  });
});
