// The first start with no control server, in the real shell. velto_pages (nothing
// listens on its servers' ports here) shows the quick card, the light "Checking" and, in
// the settings it opens, each server unreachable and the waiting line; its keys show the
// road the release program is then driven along. The release `velto`, which no driver
// attaches to, on a fresh HOME with a veth link up: real keys only switch to the LAN
// application and start a share, which listens on the link's address; its pictures come
// from velto_xtool. The release's settings, opened from the light, diagnose "dns".
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { launch, run, VELTO_EXE, XTOOL_EXE, type Instance } from './instance';
import { netnsPeer, type NetnsPeer } from './netns';
import { by, Roles } from './roles';
import { SCREENSHOTS } from './webdriver';
import { viewableByRole, XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
/** From a fresh page: the brand, the server light, then the connection-mode switch. */
const TO_SWITCH = ['Tab', 'Tab', 'Tab', 'Right'];
/**
 * From the switch, once the LAN application shows: the Tabs to its "Start sharing".
 * The velto_pages case checks the count against the page itself.
 */
const TABS_TO_SHARE = 12;

/** A fresh home whose desktop asks for no animation (the server light would pulse). */
function stillHome(): string {
  const home = mkdtempSync(join(tmpdir(), 'velto-shell-first-'));
  mkdirSync(join(home, 'config', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(home, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  return home;
}

/** The colour of an unreachable server's light. */
const OFFLINE_LIGHT = 'd64545';

interface Picture {
  file: string;
  hash: string;
  coloured: number;
  /** Pixels of the offline light's colour. */
  offline: number;
}

/** A picture of window "main" written to build/screenshots/shell-<name>.png. */
async function picture(display: string, name: string): Promise<Picture> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const file = join(SCREENSHOTS, `shell-${name}.png`);
  const line = (await run(XTOOL_EXE, ['shot', file, 'main', OFFLINE_LIGHT], { ...process.env, DISPLAY: display })).trim();
  const [, hash, coloured, offline] = line.split(' ');
  return { file, hash: hash!, coloured: Number(coloured), offline: Number(offline) };
}

/** Takes pictures until one passes `test` (the page painted what the test waits for). */
async function pictureWhen(display: string, name: string, test: (p: Picture) => boolean, limitMs = 60000): Promise<Picture> {
  const end = Date.now() + limitMs;
  for (let wait = 20; ; wait = Math.min(wait * 2, 200)) {
    const shot = await picture(display, name);
    if (test(shot)) return shot;
    if (Date.now() > end) throw new Error(`the picture "${name}" never came`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

/** Whether process `pid` listens on `address`:`port` (ss names the listener's process). */
async function listensOn(pid: number, address: string, port: number): Promise<boolean> {
  const out = await run('ss', ['-ltnpH', 'src', `${address}:${port}`]);
  return out.split('\n').some((line) => line.includes(`pid=${pid},`));
}

describe.skipIf(!inTestEnv)('the first start without a control server (scripts/test-env --with=net,display,bus,wm)', () => {
  let peer: NetnsPeer;
  const started: Instance[] = [];
  const homes: string[] = [];
  let locale: Locale = 'en-US';
  const t = (key: string, params?: Record<string, string | number>) => translate(locale, key, params);

  beforeAll(async () => {
    // A link up, as on a machine on a network: the LAN application offers its address.
    peer = await netnsPeer();
  });
  afterAll(async () => {
    for (const app of started) await app.stop();
    for (const home of homes) rmSync(home, { recursive: true, force: true });
    await peer?.drop();
  });

  /**
   * velto_pages with a driver on the test's display; the release program on an X server
   * of its own, where its window "main" is the only one for keys and pictures.
   */
  async function start(exe?: string): Promise<Instance> {
    const home = stillHome();
    homes.push(home);
    const app = await launch(exe === undefined ? { home } : { exe, home, driver: false, display: 'own', wm: true });
    started.push(app);
    return app;
  }

  it('velto_pages: the quick card and "Checking"; keys open the LAN application; the settings show both servers unreachable', async () => {
    const app = await start();
    try {
      await pagesCase(app);
    } finally {
      await app.stop();
    }
  }, 120000);

  async function pagesCase(app: Instance): Promise<void> {
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    locale = (await driver.execute<string>('return navigator.language;')).startsWith('tr') ? 'tr-TR' : 'en-US';
    const ui = new Roles(driver);
    await ui.waitFor(by('heading', t('identity.quickTitle')));
    const light = by('button', `${t('identity.server')}: ${t('identity.serverChecking')}. ${t('identity.serverOpenSettings')}`);
    await ui.waitFor(light);
    expect(await ui.exists(by('alert', null))).toBe(false);

    const keys = new XInput(app.display);
    await keys.focus('main');
    for (const key of TO_SWITCH) await keys.key(key);
    expect(await driver.until<boolean>(`!!document.querySelector('.velto-connection-mode[data-mode="lan"]')`)).toBe(true);
    await ui.waitFor(by('button', t('identity.lanStartShare')));
    await driver.shot('first-run-pages');
    // The road the release program takes to its share.
    let tabs = 0;
    const share = by('button', t('identity.lanStartShare'));
    while (tabs < 30 && !(await ui.with<boolean>(share, 'return el === document.activeElement;'))) {
      await keys.key('Tab');
      tabs += 1;
    }
    expect(tabs).toBe(TABS_TO_SHARE);

    // A fresh page; the light opens the settings at the server section.
    await driver.navigate('velto://localhost/index.html');
    await ui.waitFor(light);
    await ui.click(light);
    for (const host of ['127.0.0.1:47801', '127.0.0.1:47802']) {
      await ui.waitFor(by('listitem', `${host}${t('identity.serverOffline')}${t('identity.networkUnknown')}`));
    }
    const waiting = new RegExp(
      `^${t('identity.serverWaiting', { server: 'S', round: 0, attempt: 0, seconds: 0 })
        .replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
        .replace(/\b[S0]\b/g, '.+?')}$`,
    );
    expect(await driver.until<boolean>(`${waiting}.test(((document.querySelector('.velto-server-progress') || {}).textContent || '').trim())`, 30000)).toBe(true);
    await driver.shot('first-run-pages-settings');
  }

  it('the release program, keys only: the LAN application, then a share listening on the link\'s address', async () => {
    const app = await start(VELTO_EXE);
    await viewableByRole(app.display, 'main', 60000);
    const online = await pictureWhen(app.display, 'first-run-online', (p) => p.coloured > 2000);
    const keys = new XInput(app.display);
    await keys.focus('main');
    for (const key of TO_SWITCH) await keys.key(key);
    const lan = await pictureWhen(app.display, 'first-run-lan', (p) => p.hash !== online.hash);
    expect(readFileSync(lan.file).equals(readFileSync(online.file))).toBe(false);

    for (let i = 0; i < TABS_TO_SHARE; i += 1) await keys.key('Tab');
    await keys.key('Return');
    // The share listens on the link's address; once the page shows it open, it listens
    // for requests on the same address too.
    for (const port of [43897, 43898]) {
      const end = Date.now() + 60000;
      for (let wait = 20; !(await listensOn(app.pid, peer.localAddress, port)); wait = Math.min(wait * 2, 200)) {
        if (Date.now() > end) throw new Error(`velto never listened on ${peer.localAddress}:${port}\n${await run('ss', ['-ltnp'])}`);
        await new Promise((r) => setTimeout(r, wait));
      }
    }
    let last = '';
    await pictureWhen(app.display, 'first-run-lan-share', (p) => {
      const settled = p.hash !== lan.hash && p.hash === last;
      last = p.hash;
      return settled;
    });
    expect(await Promise.race([app.exited, Promise.resolve('running')])).toBe('running');
    await app.stop();
  }, 120000);

  it('the release program: the light opens the settings, where both servers go unreachable', async () => {
    const app = await start(VELTO_EXE);
    await viewableByRole(app.display, 'main', 60000);
    const online = await pictureWhen(app.display, 'first-run-settings', (p) => p.coloured > 2000);
    expect(online.offline).toBe(0);
    const keys = new XInput(app.display);
    await keys.focus('main');
    // The brand, then the light; Enter opens the settings at the server section.
    await keys.key('Tab', 'Tab', 'Return');
    // Both servers' lights turn red once their checks (the native probe's diagnosis
    // included) are done; the picture then holds both rows.
    let previous = -1;
    const settings = await pictureWhen(app.display, 'first-run-settings', (p) => {
      const settled = p.offline > 0 && p.offline === previous;
      previous = p.offline;
      return settled;
    });
    expect(settings.hash).not.toBe(online.hash);
    expect(await Promise.race([app.exited, Promise.resolve('running')])).toBe('running');
  }, 120000);
});
