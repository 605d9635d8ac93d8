// Window "main" of the real shell picks its connection mode from how it was launched:
// "--lan" opens on the LAN application, "--host-only" (a host helper) on the online one
// with no switch and no LAN application, and a plain launch on "online" with the switch.
// The plain launch's release check has no network to reach here, so no notice shows.
import { afterEach, describe, expect, it } from 'vitest';
import { launch, type Instance } from './instance';
import type { WebDriver } from './webdriver';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

interface ModeView {
  mode: string | null;
  online: { mounted: boolean; hidden: boolean; switchChoice: string | null };
  lan: { mounted: boolean; hidden: boolean; switchChoice: string | null };
  switches: number;
  notices: number;
}

/** What window "main" shows once its mode is chosen. */
async function modeView(driver: WebDriver): Promise<ModeView> {
  expect(await driver.until<boolean>(`!!document.querySelector('.velto-connection-mode')`)).toBe(true);
  return driver.execute<ModeView>(
    `const app = (name) => {
       const el = document.querySelector('.velto-' + name + '-app');
       const choice = el && el.querySelector('.connection-mode-switch label.selected input:checked');
       return { mounted: !!el, hidden: !!(el && el.closest('[hidden]')), switchChoice: choice ? choice.value : null };
     };
     return {
       mode: document.querySelector('.velto-connection-mode').dataset.mode,
       online: app('online'),
       lan: app('lan'),
       switches: document.querySelectorAll('.connection-mode-switch').length,
       notices: document.querySelectorAll('.velto-update-notice').length,
     };`,
  );
}

/**
 * Asks for a release check from the page until the one the window started at launch is
 * over ("update_busy" while it runs); answers the code of the first other answer.
 */
async function settledReleaseCheck(driver: WebDriver): Promise<unknown> {
  return driver.inPage(
    `for (;;) {
       const outcome = await window.__VELTO__.invoke('check_release_update', {}).then(
         (answer) => ({ answer }), (code) => ({ code: String(code) }));
       if (outcome.code !== 'update_busy') return outcome;
       await new Promise((r) => setTimeout(r, 50));
     }`,
  );
}

describe.skipIf(!inTestEnv)('connection mode of window "main" in the shell (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance | null = null;
  afterEach(async () => {
    await app?.stop();
    app = null;
  });

  async function open(args: string[]): Promise<WebDriver> {
    app = await launch({ args });
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    return app.driver;
  }

  it('"--lan" opens on "lan", its own switch chosen, before the online application ever mounts', async () => {
    const driver = await open(['--lan']);
    expect(await modeView(driver)).toEqual({
      mode: 'lan',
      online: { mounted: false, hidden: false, switchChoice: null },
      lan: { mounted: true, hidden: false, switchChoice: 'lan' },
      switches: 1,
      notices: 0,
    });
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await driver.shot('mode-lan');
  });

  it('"--host-only" shows "online" with no switch and no LAN application, and checks for no release', async () => {
    const driver = await open(['--host-only']);
    expect(await modeView(driver)).toEqual({
      mode: 'online',
      online: { mounted: true, hidden: false, switchChoice: null },
      lan: { mounted: false, hidden: false, switchChoice: null },
      switches: 0,
      notices: 0,
    });
    // A host helper may not check at all.
    expect(await settledReleaseCheck(driver)).toEqual({ code: 'update_permission_denied' });
  });

  it('a plain launch shows "online" with the switch; its release check fails offline and no notice shows', async () => {
    const driver = await open([]);
    expect(await modeView(driver)).toMatchObject({
      mode: 'online',
      online: { mounted: true, hidden: false, switchChoice: 'online' },
      lan: { mounted: true, hidden: true },
    });
    // The update host does not resolve in the private namespace, and a repository that
    // cannot be read, the network included, is one answer: "update_invalid". The window's
    // own check failed so before this one could run, and it left no offer.
    expect(await settledReleaseCheck(driver)).toEqual({ code: 'update_invalid' });
    expect((await modeView(driver)).notices).toBe(0);
  });
});
