// The settings panels of the lab page in the real shell: real key strokes (XTEST) drive
// the language picker; the update check asks the real native check, which has no network
// to reach here and fails; the downloads link hands the build's downloads address to the
// desktop's opener, here a recording stand-in for xdg-open put first on the PATH.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { readServiceOrigins } from '../../serviceOrigins';
import { launch, type Instance } from './instance';
import type { WebDriver } from './webdriver';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

/** The accessible name of the focused element, as a test reads it; null on the body. */
const focusedName = (driver: WebDriver) =>
  driver.execute<string | null>(
    `const el = document.activeElement;
     return el && el !== document.body ? (el.getAttribute('aria-label') || el.textContent || '').trim() : null;`,
  );

/**
 * Waits in the page until the focused element's name is `name` (or, for a menu choice,
 * holds it beside its check mark); answers whether it came.
 */
const focusNamed = (driver: WebDriver, name: string) =>
  driver.until<boolean>(
    `(() => { const el = document.activeElement;
       if (!el || el === document.body) return false;
       const shown = (el.getAttribute('aria-label') || el.textContent || '').trim();
       return el.getAttribute('role') === 'menuitemradio' ? shown.includes(${JSON.stringify(name)}) : shown === ${JSON.stringify(name)}; })()`,
  );

describe.skipIf(!inTestEnv)('settings panels in the shell (scripts/test-env --with=net,display,bus,wm)', () => {
  const stub = mkdtempSync(join(tmpdir(), 'velto-xdg-open-'));
  const opened = join(stub, 'opened');
  writeFileSync(join(stub, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  chmodSync(join(stub, 'xdg-open'), 0o755);
  let app: Instance | null = null;
  afterAll(async () => {
    await app?.stop();
    rmSync(stub, { recursive: true, force: true });
  });

  it('keys drive the language picker; the real update check fails offline; the downloads link reaches xdg-open', async () => {
    app = await launch({ pathPrepend: [stub] });
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    await driver.navigate('velto://localhost/lab.html');
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    await driver.execute(`window.lab.settings.mount();`);
    expect(await driver.until<boolean>(`!!document.querySelector('.velto-language-trigger')`)).toBe(true);
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);

    const start: Locale = (await driver.execute<string>('return document.documentElement.lang;')) === 'tr' ? 'tr-TR' : 'en-US';
    const other: Locale = start === 'tr-TR' ? 'en-US' : 'tr-TR';
    const t = (key: string, at: Locale) => translate(at, key);
    const current = (at: Locale) => `${t('identity.language', at)}: ${t(at === 'tr-TR' ? 'identity.languageTurkish' : 'identity.languageEnglish', at)}`;

    const keys = new XInput(app.display);
    await keys.focus('main');
    await driver.execute(`document.querySelector('.velto-language-trigger').focus();`);
    expect(await focusedName(driver)).toBe(current(start));

    // Up opens the menu on its last choice, Down wraps to the first, Escape closes it.
    await keys.key('Up');
    expect(await driver.until<boolean>(`!!document.querySelector('[role="menu"]')`)).toBe(true);
    expect(await focusNamed(driver, 'English')).toBe(true);
    await keys.key('Down');
    expect(await focusNamed(driver, 'Türkçe')).toBe(true);
    await keys.key('Escape');
    expect(await focusNamed(driver, current(start))).toBe(true);
    expect(await driver.execute<number>(`return document.querySelectorAll('[role="menu"]').length;`)).toBe(0);

    // A choice by keys turns the page's texts and keeps the focus on the picker.
    const pick = async (target: Locale) => {
      await keys.key(target === 'tr-TR' ? 'Down' : 'Up');
      expect(await driver.until<boolean>(`!!document.querySelector('[role="menu"]')`)).toBe(true);
      await keys.key('Return');
      expect(
        await driver.until<boolean>(
          `Array.from(document.querySelectorAll('h2')).some((h) => h.textContent === ${JSON.stringify(t('identity.settings', target))})`,
        ),
      ).toBe(true);
      expect(await focusNamed(driver, current(target))).toBe(true);
      expect(await driver.execute<string>('return document.documentElement.lang;')).toBe(target.slice(0, 2));
    };
    await pick(other);
    await pick(start);

    // The window checked for a release at launch; that check is over before this one,
    // which would otherwise answer "update_busy".
    await driver.inPage(
      `for (;;) {
         const code = await window.__VELTO__.invoke('check_release_update', {}).then(() => null, (e) => String(e));
         if (code !== 'update_busy') return;
         await new Promise((r) => setTimeout(r, 50));
       }`,
    );
    const check = t('identity.updateCheck', start);
    expect(
      await driver.until<boolean>(`Array.from(document.querySelectorAll('.velto-update-settings button')).some((b) => b.textContent === ${JSON.stringify(check)})`),
    ).toBe(true);
    await driver.execute(
      `Array.from(document.querySelectorAll('.velto-update-settings button')).find((b) => b.textContent === arguments[0]).click();`,
      [check],
    );
    const failed = t('identity.updateCheckFailed', start);
    expect(
      await driver.until<boolean>(
        `Array.from(document.querySelectorAll('.velto-update-settings [role="alert"]')).some((p) => p.textContent === ${JSON.stringify(failed)})`,
      ),
    ).toBe(true);

    // The link's own target stays unopened in the web view: the shell hands the build's
    // downloads address to the desktop.
    await driver.execute(
      `Array.from(document.querySelectorAll('.velto-update-settings a')).find((a) => a.textContent === arguments[0]).click();`,
      [t('identity.updateDownloads', start)],
    );
    for (let wait = 10; !existsSync(opened) || !readFileSync(opened, 'utf8').endsWith('\n'); wait = Math.min(wait * 2, 200)) {
      await new Promise((r) => setTimeout(r, wait));
    }
    expect(readFileSync(opened, 'utf8')).toBe(`${readServiceOrigins('pages').aboutDownloads}\n`);
    expect(await driver.url()).toMatch(/^velto:\/\/localhost\/lab\.html/);
    // The failure stays up beside the link.
    expect(await driver.execute<number>(`return document.querySelectorAll('.velto-update-settings [role="alert"]').length;`)).toBe(1);
    await driver.shot('settings');
  });
});
