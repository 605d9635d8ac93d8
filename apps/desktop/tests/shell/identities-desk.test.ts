// The identities desk in the real WebKitGTK shell against the stand-in control server:
// the lab page of window "main" mounts an owner's "Accounts and Devices" control; the
// desk window opens beside main (checked on the X server: 8 px right of main's frame,
// at the same top, inside the screen) and takes the input focus itself, lists the
// stand-in's identities through the native relay, and real key presses (Tab, Enter)
// reach "Connect" and open the password form.
import { resolveLocale, translate, type Locale } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, run, type Instance } from './instance';
import { XInput, viewableByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];
const numberAfter = (text: string, label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);

describe.skipIf(!inTestEnv)('the identities desk in the shell (scripts/test-env --with=net,display,bus,wm)', () => {
  let standin: ControlServer;
  let app: Instance | null = null;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'] });
  });
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('opens beside main, lists the identities and reaches "Connect" by real keys', async () => {
    const account = standin.model.addAccount({ email: 'shell-owner@example.test', username: 'shellowner' });
    const reception = standin.model.addIdentity(account.id, { name: 'Reception', group: 'Customers', username: 'reception', password: 'Tq7!mZr2@Lp9xWv4' });
    standin.model.addMachineHost(reception.id, { name: 'Reception PC' });
    standin.model.addIdentity(account.id, { name: 'Spare laptop', password: 'Tq7!mZr2@Lp9xWv4' });
    const auth = standin.model.loginOwner(account.id, { name: 'Shell desk' });

    app = await launch({ display: 'shared' });
    const env = { ...process.env, DISPLAY: app.display };
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    await driver.navigate('velto://localhost/lab.html');
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    const locale: Locale = resolveLocale(await driver.execute<string>('return navigator.language;'));
    const t = (key: string) => translate(locale, key);

    // Window "main" somewhere the desk fits beside it.
    await driver.inPage(`await window.__VELTO__.invoke('plugin:window|set_size', { label: 'main', width: 760, height: 560 });
      await window.__VELTO__.invoke('plugin:window|set_position', { label: 'main', x: 40, y: 60 });`);
    // Its X window may be mapped only after the page answers: wait for it.
    const mainId = await viewableByRole(app.display, 'main');
    // The outer frame: the client's absolute geometry widened by the window manager's extents.
    const frame = async (id: string) => {
      const info = await run('xwininfo', ['-id', id], env);
      const extents = await run('xprop', ['-id', id, '-notype', '_NET_FRAME_EXTENTS'], env).catch(() => '');
      const [left = 0, right = 0, top = 0, bottom = 0] = (/=\s*([\d, ]+)/.exec(extents)?.[1] ?? '').split(',').map((v) => Number(v.trim()) || 0);
      return {
        x: numberAfter(info, 'Absolute upper-left X') - left,
        y: numberAfter(info, 'Absolute upper-left Y') - top,
        width: numberAfter(info, 'Width') + left + right,
        height: numberAfter(info, 'Height') + top + bottom,
      };
    };
    for (let i = 0; i < 20 && (await frame(mainId)).x !== 40; i++) await new Promise((r) => setTimeout(r, 100));

    await driver.execute(`window.lab.identities.mount(document.getElementById('lab'), arguments[0]);`, [{ server: standin.origins.primary, auth }]);
    const open = `Array.from(document.querySelectorAll('button')).find((b) => !b.disabled && b.textContent.trim() === ${JSON.stringify(t('identity.accountsDevices'))})`;
    expect(await driver.until<boolean>(`!!(${open})`)).toBe(true);
    await driver.execute(`(${open}).click();`);

    const deskId = await viewableByRole(app.display, 'identities-desk', 30000);
    const main = await frame(mainId);
    const desk = await frame(deskId);
    expect(desk.x).toBe(main.x + main.width + 8);
    expect(desk.y).toBe(main.y);
    expect(desk.x + desk.width).toBeLessThanOrEqual(1920);
    expect(desk.y + desk.height).toBeLessThanOrEqual(1080);

    await driver.windowByLabel('identities-desk');
    const card = (name: string) => `Array.from(document.querySelectorAll('li[aria-label]')).find((li) => li.getAttribute('aria-label') === ${JSON.stringify(name)})`;
    expect(await driver.until<boolean>(`!!(${card('Reception')}) && !!(${card('Spare laptop')})`, 30000)).toBe(true);

    // The desk took the input focus when it was shown, with no help from here; Tab until
    // "Connect" of Reception has the page's focus, then Enter.
    const keys = new XInput(app.display);
    expect(await keys.focusedOn('identities-desk')).toBe(deskId);
    const onConnect = `document.activeElement === (${card('Reception')}).querySelector('button.primary')`;
    let reached = false;
    for (let i = 0; i < 20 && !reached; i++) {
      await driver.execute('window.__beforeTab = document.activeElement;');
      await keys.key('Tab');
      await driver.until<boolean>('document.activeElement !== window.__beforeTab', 5000);
      reached = await driver.execute<boolean>(`return ${onConnect};`);
    }
    expect(reached).toBe(true);
    expect(await driver.execute<string>('return document.activeElement.textContent;')).toBe(t('identity.connect'));
    await keys.key('Return');
    const field = `Array.from(document.querySelectorAll('form label')).find((l) => l.textContent.includes(${JSON.stringify(t('identity.targetPassword'))}))`;
    expect(await driver.until<boolean>(`!!(${field})`)).toBe(true);
    expect(await driver.execute<string>(`return document.querySelector('form h3').textContent;`)).toBe('Reception');
    await driver.shot('identities-desk');
  }, 120000);
});
