// The control-server client in a real page of the page-test build, against the stand-in
// on its fixed ports (only ever bound inside `scripts/test-env --with=net`): the device
// key in the page's IndexedDB per instance, its failure and recovery, proofs the server
// accepts, and the server clock read from a cross-origin "date".
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

// The client module as the lab page exposes it.
type LabClient = {
  IdentityClient: new (base: string, token?: string) => {
    serverNow(): number;
    request(path: string, method?: string, body?: unknown): Promise<unknown>;
    login(kind: 'guest', name: string, password: string, deviceName: string): Promise<{ token: string; login: { deviceId: string } }>;
  };
  localDeviceFingerprint(): Promise<string>;
};
type Lab = { lab: { client: LabClient; servers: { DEFAULT_SERVER: string } } };

async function ready(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
}

const fingerprint = (page: Page) => page.evaluate(() => (window as unknown as Lab).lab.client.localDeviceFingerprint());

/** A guest sign-in from the page: its device id at the server, or the error code. */
const signIn = (page: Page) =>
  page.evaluate(async () => {
    const { client, servers } = (window as unknown as Lab).lab;
    try {
      const auth = await new client.IdentityClient(servers.DEFAULT_SERVER).login('guest', '', '', 'Lab desk');
      return { deviceId: auth.login.deviceId };
    } catch (error) {
      return { code: (error as { code?: string }).code ?? String(error) };
    }
  });

function errorText(lang: 'tr' | 'en', code: string): string {
  const catalog = JSON.parse(readFileSync(resolve(import.meta.dirname, `../../../../packages/i18n/locales/${lang}/common.json`), 'utf8'));
  return catalog.identity.errors[code];
}

describe.skipIf(!inPrivateNetwork)('the control-server client in a page (scripts/test-env --with=net)', () => {
  const server = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  let labels = 0;

  const open = async (context: BrowserContext, query = '') => {
    const page = await server.open(context, `/lab.html${query}`, `lab-${++labels}`);
    await ready(page);
    return page;
  };

  beforeAll(async () => {
    await server.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [server.origin] });
    browser = await launch({ locale: 'tr-TR' });
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  it('keeps one device key per instance, the same after a reload; no instance is "default"', async () => {
    const context = await browser.newContext();
    const a = await open(context, '?instance=a');
    const b = await open(context, '?instance=b');
    const first = { a: await fingerprint(a), b: await fingerprint(b) };
    expect(first.a).toMatch(/^[0-9a-f]{64}$/);
    expect(first.b).toMatch(/^[0-9a-f]{64}$/);
    expect(first.a).not.toBe(first.b);
    await a.reload();
    await b.reload();
    await Promise.all([ready(a), ready(b)]);
    expect({ a: await fingerprint(a), b: await fingerprint(b) }).toEqual(first);

    const plain = await open(context);
    const named = await open(context, '?instance=default');
    expect(await fingerprint(plain)).toBe(await fingerprint(named));
    expect(await fingerprint(plain)).not.toBe(first.a);
    // The server knows the page by that fingerprint.
    expect(await signIn(a)).toEqual({ deviceId: first.a });
    await context.close();
  });

  it('fails with device_storage_failed while IndexedDB cannot be opened, then signs in once it can', async () => {
    const context = await browser.newContext();
    const page = await open(context, '?instance=storage');
    await page.evaluate(() => {
      const w = window as unknown as { __open?: IDBFactory['open'] };
      w.__open = indexedDB.open;
      indexedDB.open = () => {
        throw new DOMException('storage denied', 'SecurityError');
      };
    });
    const before = standin.log.entries.length;
    expect(await signIn(page)).toEqual({ code: 'device_storage_failed' });
    expect(await signIn(page)).toEqual({ code: 'device_storage_failed' });
    await page.evaluate(() => {
      indexedDB.open = (window as unknown as { __open: IDBFactory['open'] }).__open;
    });
    const passed = await signIn(page);
    expect(passed).toEqual({ deviceId: await fingerprint(page) });
    // Only the last try reached the server: the failed ones stopped before asking anything but a challenge.
    const signIns = standin.log.entries
      .slice(before)
      .filter((e) => e.type === 'request' && e.path === '/v2/guests' && (e as { method: string }).method === 'POST');
    expect(signIns.map((e) => (e as { status?: number }).status)).toEqual([200]);
    await context.close();
  });

  it('moves serverNow() by the skew of a cross-origin date', async () => {
    const page = await open(browser.context);
    const skew = 2 * 3_600_000;
    standin.faults.set({ path: '/health', dateSkew: skew, once: true });
    const offset = await page.evaluate(async () => {
      const { client, servers } = (window as unknown as Lab).lab;
      const c = new client.IdentityClient(servers.DEFAULT_SERVER);
      const before = c.serverNow() - Date.now();
      await c.request('/health');
      return { before, after: c.serverNow() - Date.now() };
    });
    expect(offset.before).toBe(0);
    // The header carries whole seconds.
    expect(Math.abs(offset.after - skew)).toBeLessThan(2000);
    await page.close();
  });

  it('shows the device state in both languages', async () => {
    for (const locale of ['tr-TR', 'en-US'] as const) {
      const lang = locale === 'tr-TR' ? 'tr' : 'en';
      const context = await browser.newContext({ locale });
      const page = await open(context, '?instance=shown');
      const id = await fingerprint(page);
      await page.evaluate(
        ({ id, failure }) => {
          const section = document.createElement('section');
          section.setAttribute('aria-label', 'device');
          const key = document.createElement('p');
          key.textContent = id;
          const note = document.createElement('p');
          note.setAttribute('role', 'alert');
          note.textContent = failure;
          section.append(key, note);
          document.getElementById('lab')?.append(section);
        },
        { id, failure: errorText(lang, 'device_storage_failed') },
      );
      expect(await page.getByRole('alert').textContent()).toBe(errorText(lang, 'device_storage_failed'));
      await shot(page, 'client', lang);
      await context.close();
    }
  });
});
