// The online pieces of the lab page in the real shell (velto_pages under WebKitWebDriver),
// against the stand-in control server on its fixed ports, with the secondary's port
// 47802 left closed (safe only inside the private namespace of scripts/test-env
// --with=net): the saved owner account surviving a kill -9 in the middle of its rotation
// and a refused origin; the server panel's lights and diagnosis from the real native
// probe; the e-mail sign-up and the account page's step-up with the mailed keys typed by
// real keys, and the authenticator's QR code; the application's own guest sign-in and
// a helper's host form. One instance serves the lab cases: the restart case leaves its
// last start for the others.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jsQR from 'jsqr';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { offsetClock, startControlServer, type ControlServer, type RequestEntry } from '../standin/index.mjs';
import { readServiceOrigins } from '../../serviceOrigins';
import { launch, type Instance } from './instance';
import { by, Roles } from './roles';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const ORIGINS = readServiceOrigins('pages');
const PRIMARY = ORIGINS.primary;
const PRIMARY_HOST = new URL(ORIGINS.primary).host;
const SECONDARY_HOST = new URL(ORIGINS.secondary).host;
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

interface Saved {
  server: string;
  refresh_token: string;
  next_refresh_token: string | null;
}

describe.skipIf(!inTestEnv)('online pieces of the lab page in the shell (scripts/test-env --with=net,display,bus)', () => {
  const clock = offsetClock(0);
  let standin: ControlServer;
  let shared: Instance | null = null;
  let locale: Locale = 'en-US';
  const t = (key: string, params?: Record<string, string | number>) => translate(locale, key, params);

  beforeAll(async () => {
    // Port 0 for the secondary: it listens elsewhere, and 47802 stays closed.
    standin = await startControlServer({
      ports: { primary: 47801, secondary: 0, web: 47803, legacy: 47804 },
      pageOrigins: ['velto://localhost'],
      clock,
    });
  });
  afterAll(async () => {
    await shared?.stop({ keepHome: false });
    await standin?.close();
  });

  /**
   * Starts the shell on `home` with a driver session on window "main", which shows the
   * application itself (and restores a saved account) until a test opens the lab page.
   */
  async function start(home?: string): Promise<Instance> {
    const app = await launch({ home });
    try {
      await app.driver.newSession();
      await app.driver.windowByLabel('main');
      expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
      locale = (await app.driver.execute<string>('return navigator.language;')).startsWith('tr') ? 'tr-TR' : 'en-US';
    } catch (error) {
      await app.stop();
      throw error;
    }
    return app;
  }

  async function lab(app: Instance, query = ''): Promise<void> {
    await app.driver.navigate(`velto://localhost/lab.html${query}`);
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  }

  async function instance(): Promise<Instance> {
    shared ??= await start();
    return shared;
  }

  const record = (app: Instance) => app.driver.inPage<Saved | null>(`return await window.__VELTO__.invoke('load_account_refresh', {});`);

  /**
   * Waits in the page until the saved record has moved past `from` and holds no pending
   * next token (the application's own restore at start-up is done); answers it.
   */
  const restoredRecord = (app: Instance, from: string) =>
    app.driver.inPage<Saved | null>(
      `for (;;) {
         const saved = await window.__VELTO__.invoke('load_account_refresh', {});
         if (saved && saved.refresh_token !== arguments[0] && saved.next_refresh_token === null) return saved;
         await new Promise((r) => setTimeout(r, 50));
       }`,
      [from],
      60000,
    );

  /** Starts the saved account's restore in the lab page. */
  const restoreScript = `
    const { AccountSession } = window.lab.accountSession;
    const session = new AccountSession({ invoke: (command, args) => window.__VELTO__.invoke(command, args) });
    window.__restoring = session.restore('Shell desk').then(
      (r) => (r ? { ok: true, kind: r.auth.login.kind, refreshToken: r.auth.refreshToken } : { ok: true }),
      (e) => ({ ok: false, code: String((e && e.code) || e) }));`;
  const beginRestore = (app: Instance) => app.driver.inPage(restoreScript);

  const refreshBodies = (mark: number) =>
    standin.log.entries
      .slice(mark)
      .filter((e): e is RequestEntry => e.type === 'request' && e.path === '/v2/accounts/refresh' && e.method === 'POST')
      .map((e) => e.body as { refreshToken: string; nextRefreshToken: string });

  /**
   * A restore whose exchange the stand-in commits and whose answer it holds, then
   * kill -9: answers the next token the page chose (and saved before sending).
   */
  async function cutOff(app: Instance, current: string): Promise<string> {
    const fault = standin.faults.set({ path: '/v2/accounts/refresh', method: 'POST', holdAnswer: true, once: true });
    const mark = standin.log.entries.length;
    await beginRestore(app);
    await standin.faults.held(fault);
    const [sent] = refreshBodies(mark);
    expect(sent!.refreshToken).toBe(current);
    expect(sent!.nextRefreshToken).toMatch(TOKEN);
    // The server made the next token current; the page saved it before it asked.
    expect(standin.model.accountRefresh.has(sent!.nextRefreshToken)).toBe(true);
    expect(await record(app)).toEqual({ server: PRIMARY, refresh_token: current, next_refresh_token: sent!.nextRefreshToken });
    expect(await app.kill9()).toBe('SIGKILL');
    await app.stop();
    standin.faults.release(fault);
    return sent!.nextRefreshToken;
  }

  it('a rotation cut off by kill -9 completes on the next start on the same data, also after the retry window', async () => {
    const home = mkdtempSync(join(tmpdir(), 'velto-shell-account-'));
    const started: Instance[] = [];
    const startOn = async () => {
      const app = await start(home);
      started.push(app);
      return app;
    };
    try {
      // The owner signed in on this device earlier: its device key is in the web view's
      // storage, and the login is bound to it.
      const first = await startOn();
      await lab(first);
      const deviceId = await first.driver.inPage<string>(`return await new window.lab.client.DeviceKeyStore().fingerprint();`);
      const account = standin.model.addAccount({ email: 'restart@example.test' });
      const r0 = standin.model.loginOwner(account.id, { deviceId, name: 'Shell desk' }).refreshToken!;
      await first.driver.inPage(
        `await window.__VELTO__.invoke('save_account_refresh', { server: arguments[0], refreshToken: arguments[1], nextRefreshToken: null });`,
        [PRIMARY, r0],
      );
      const n = await cutOff(first, r0);

      // The next start's own application restores the saved account: within the retry
      // window the same pair answers the committed rotation once more.
      let mark = standin.log.entries.length;
      const second = await startOn();
      expect(await restoredRecord(second, r0)).toEqual({ server: PRIMARY, refresh_token: n, next_refresh_token: null });
      expect(refreshBodies(mark)).toMatchObject([{ refreshToken: r0, nextRefreshToken: n }]);
      expect(standin.log.last((e) => e.type === 'request' && e.path === '/v2/accounts/refresh')).toMatchObject({ status: 200 });

      // 121 s on, the saved pair is refused; the saved next token is current, and a
      // second exchange with it succeeds.
      await lab(second);
      const n2 = await cutOff(second, n);
      clock.advance(121000);
      mark = standin.log.entries.length;
      const third = await startOn();
      const saved = await restoredRecord(third, n);
      const sent = refreshBodies(mark);
      expect(sent).toHaveLength(2);
      expect(sent[0]).toMatchObject({ refreshToken: n, nextRefreshToken: n2 });
      expect(sent[1]!.refreshToken).toBe(n2);
      expect(sent[1]!.nextRefreshToken).toMatch(TOKEN);
      expect(saved).toEqual({ server: PRIMARY, refresh_token: sent[1]!.nextRefreshToken, next_refresh_token: null });
      expect(standin.model.accountRefresh.get(sent[1]!.nextRefreshToken)).toBe(account.id);
      shared = started.pop()!;
    } finally {
      for (const app of started) await app.stop();
      if (!shared || shared.home !== home) rmSync(home, { recursive: true, force: true });
    }
  }, 240000);

  it('the native record refuses the legacy origin and keeps what it held', async () => {
    const app = await instance();
    await lab(app);
    const before = await record(app);
    const code = await app.driver.inPage<string>(
      `return await window.__VELTO__.invoke('save_account_refresh',
         { server: window.lab.servers.LEGACY_SERVER, refreshToken: 'A'.repeat(43), nextRefreshToken: null })
         .then(() => 'saved', (e) => String(e));`,
    );
    expect(code).toBe('account_persistence_failed');
    expect(await record(app)).toEqual(before);
  });

  it('the server panel: the primary online, the closed secondary unreachable with the native probe\'s diagnosis', async () => {
    const app = await instance();
    await lab(app, '?view=server-connection');
    const ui = new Roles(app.driver);
    const row = (host: string, status: string) => by('listitem', `${host}${status}`);
    await ui.waitFor(row(PRIMARY_HOST, t('identity.serverOnline')));
    await ui.waitFor(row(SECONDARY_HOST, `${t('identity.serverOffline')}${t('identity.networkUnknown')}`));
    await ui.waitFor(by('button', `${t('identity.server')}: ${t('identity.serverOnline')}. ${t('identity.serverOpenSettings')}`));
    await ui.waitUntil(by('button', t('identity.testServer')), '!el.disabled');
    // The view sits below the lab's module list.
    await app.driver.execute(`document.getElementById('lab-view').scrollIntoView();`);
    await app.driver.shot('server-panel');
  });

  it('signs up in the e-mail form by keys, the mailed key typed in lower case', async () => {
    const app = await instance();
    await lab(app);
    await app.driver.execute(
      `window.lab.emailForm.mount(document.getElementById('lab'), { server: arguments[0], entryMode: 'register', deviceName: 'Shell desk' });`,
      [PRIMARY],
    );
    const ui = new Roles(app.driver);
    const keys = new XInput(app.display);
    await ui.waitFor(by('heading', t('identity.emailTitle')));
    await keys.focus('main');
    const email = 'shell-signup@example.test';
    await keys.key('Tab');
    await ui.waitFocused(by('textbox', t('identity.emailAddress')));
    await keys.type(email);
    await keys.key('Tab');
    await ui.waitFocused(by('textbox', t('identity.registrationUsername')));
    await keys.type('Shell.Desk');
    await ui.waitUntil(by('textbox', t('identity.registrationUsername')), `el.value === 'shell.desk'`);
    expect(await ui.value(by('textbox', t('identity.emailAddress')))).toBe(email);
    await keys.key('Return');

    const code = by('textbox', t('identity.emailLoginLabel'));
    await ui.waitFocused(code);
    const mail = await standin.mailbox.waitFor((m) => m.to === email);
    expect(mail.purpose).toBe('register');
    await keys.type(mail.code.toLowerCase());
    await ui.waitUntil(code, `el.value === ${JSON.stringify(mail.code)}`);
    expect(await app.driver.until<boolean>(`document.body.textContent.includes(${JSON.stringify(t('identity.mailQueued'))})`)).toBe(true);
    await app.driver.shot('email-form');
    await keys.key('Return');

    await ui.waitFor(by('status', 'Shell desk'));
    expect(await app.driver.execute('return window.lab.emailForm.logins;')).toEqual([{ kind: 'owner', name: 'Shell desk', current: true }]);
    expect([...standin.model.accounts.values()].find((a) => a.email === email)).toMatchObject({ username: 'shell.desk' });
  });

  let owners = 0;
  /** A new owner's account page in the lab, signed in on the primary. */
  async function accountPage(app: Instance) {
    owners += 1;
    const account = standin.model.addAccount({ email: `shell-owner${owners}@example.test`, username: `shellowner${owners}` });
    const auth = standin.model.loginOwner(account.id, { name: 'Shell desk' });
    await lab(app);
    await app.driver.execute(`window.lab.account.mount(document.getElementById('lab'), { server: arguments[0], auth: arguments[1] });`, [PRIMARY, auth]);
    return { account, auth };
  }

  it('changes the username through a mailed step-up, the key typed by keys', async () => {
    const app = await instance();
    const { account } = await accountPage(app);
    const ui = new Roles(app.driver);
    const keys = new XInput(app.display);
    const field = by('textbox', t('identity.uniqueUsername'));
    await ui.waitUntil(field, `el.value === ${JSON.stringify(account.username)}`);
    await keys.focus('main');
    await ui.focus(field);
    await keys.key('ctrl+a');
    await keys.type('Shell.Renamed');
    await ui.waitUntil(field, `el.value === 'shell.renamed'`);
    await ui.click(by('button', t('identity.saveUsername')));

    const dialog = t('identity.saveUsername');
    await ui.waitFor(by('button', t('identity.emailSend'), dialog));
    expect(await app.driver.execute<boolean>(`return document.body.textContent.includes(arguments[0]);`, [t('identity.securityEmailIntro')])).toBe(true);
    // The other tabs shut while the prompt is open.
    await ui.waitUntil(by('tab', t('identity.accountSecurityTab')), 'el.disabled');
    const code = by('textbox', t('identity.emailLoginLabel'), dialog);
    expect(await ui.disabled(code)).toBe(true);
    await ui.click(by('button', t('identity.emailSend'), dialog));
    const mail = await standin.mailbox.waitFor((m) => m.to === account.email && m.purpose === 'step_up');
    await ui.waitUntil(code, '!el.disabled');
    await ui.focus(code);
    await keys.type(mail.code.toLowerCase());
    await ui.waitUntil(code, `el.value === ${JSON.stringify(mail.code)}`);
    await app.driver.shot('account-stepup');
    await ui.click(by('button', t('identity.emailSignInVerify'), dialog));
    await ui.waitGone(by('dialog', dialog));
    expect(account.username).toBe('shell.renamed');
    const profile = standin.log.last((e) => e.type === 'request' && e.path === '/v2/account/profile') as RequestEntry;
    expect(profile).toMatchObject({ method: 'PUT', status: 200, body: { username: 'shell.renamed' } });
    expect(await ui.disabled(by('tab', t('identity.accountSecurityTab')))).toBe(false);
  });

  it("draws the authenticator's QR code in the page, and it decodes to the set-up address", async () => {
    const app = await instance();
    const { account } = await accountPage(app);
    const ui = new Roles(app.driver);
    const keys = new XInput(app.display);
    await ui.waitFor(by('textbox', t('identity.uniqueUsername')));
    await ui.click(by('tab', t('identity.accountSecurityTab')));
    await ui.click(by('button', t('identity.mfaEnable')));
    const dialog = t('identity.mfaEnable');
    await ui.waitFor(by('button', t('identity.emailSend'), dialog));
    await ui.click(by('button', t('identity.emailSend'), dialog));
    const mail = await standin.mailbox.waitFor((m) => m.to === account.email && m.purpose === 'step_up');
    const code = by('textbox', t('identity.emailLoginLabel'), dialog);
    await ui.waitUntil(code, '!el.disabled');
    await keys.focus('main');
    await ui.focus(code);
    await keys.type(mail.code);
    await keys.key('Return');

    const canvas = by('img', t('identity.mfaQrAlt'));
    await ui.waitFor(canvas);
    await ui.waitGone(by('dialog', dialog));
    const picture = await ui.with<{ width: number; height: number; data: number[] }>(
      canvas,
      `const data = el.getContext('2d').getImageData(0, 0, el.width, el.height);
       return { width: el.width, height: el.height, data: Array.from(data.data) };`,
    );
    expect([picture.width, picture.height]).toEqual([240, 240]);
    const setup = [...standin.model.mfaSetups.values()].find((s) => s.accountId === account.id)!;
    const uri = `otpauth://totp/Velto:${encodeURIComponent(account.email)}?secret=${setup.secret}&issuer=Velto&algorithm=SHA1&digits=6&period=30`;
    expect(jsQR(Uint8ClampedArray.from(picture.data), picture.width, picture.height)?.data).toBe(uri);
    await app.driver.shot('account-mfa');
  });

  it('a fresh start signs in as a guest by itself and shows the signed-in view; a helper process shows the host form', async () => {
    const mark = standin.log.entries.length;
    const guest = await start();
    try {
      expect(await guest.driver.until<boolean>(`!!document.querySelector('.velto-signed-in[data-kind="guest"]')`, 60000)).toBe(true);
      await new Roles(guest.driver).waitFor(by('button', t('identity.memberTab')));
      expect(standin.log.requests((r) => r.path === '/v2/guests' && r.status === 200 && standin.log.entries.indexOf(r) >= mark)).toHaveLength(1);
      await guest.driver.shot('online-signed-in');
    } finally {
      await guest.stop();
    }
    const helper = await launch({ args: ['--host-only'] });
    try {
      await helper.driver.newSession();
      await helper.driver.windowByLabel('main');
      expect(await helper.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
      expect(await helper.driver.until<boolean>(`!!document.querySelector('.velto-email-form')`, 60000)).toBe(true);
      expect(await helper.driver.execute<number>(`return document.querySelectorAll('[role="tab"]').length;`)).toBe(0);
      await helper.driver.shot('online-host-form');
    } finally {
      await helper.stop();
    }
  }, 180000);
});
