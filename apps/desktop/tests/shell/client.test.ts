// The page's device key in the real shell: kept in the web view's persistent data
// directory, so a relaunch on the same HOME signs with the same key, and the stand-in
// control server (fixed ports 47801-47804, inside scripts/test-env --with=net) accepts
// the proof the relaunched page makes and knows the device by that fingerprint.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';
import type { WebDriver } from './webdriver';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

async function openLab(app: Instance): Promise<WebDriver> {
  const driver = app.driver;
  await driver.newSession();
  await driver.windowByLabel('main');
  await driver.navigate('velto://localhost/lab.html');
  expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  return driver;
}

const fingerprint = (driver: WebDriver) => driver.inPage<string>(`return await window.lab.client.localDeviceFingerprint();`);

describe.skipIf(!inTestEnv)('the device key in the shell (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  const home = mkdtempSync(join(tmpdir(), 'velto-shell-client-'));
  let app: Instance | null = null;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'] });
  });
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
    rmSync(home, { recursive: true, force: true });
  });

  it('keeps its fingerprint over a stop and a relaunch on the same HOME, and its proof passes at the server', async () => {
    app = await launch({ home });
    const first = await fingerprint(await openLab(app));
    expect(first).toMatch(/^[0-9a-f]{64}$/);
    await app.stop();

    app = await launch({ home });
    const driver = await openLab(app);
    expect(await fingerprint(driver)).toBe(first);

    // A guest sign-in carries a proof over a fresh challenge; the server derives the
    // device id from the key that signed it.
    const before = standin.log.entries.length;
    const signedIn = await driver.inPage<{ deviceId?: string; code?: string }>(
      `const { client, servers } = window.lab;
       try {
         const auth = await new client.IdentityClient(servers.DEFAULT_SERVER).login('guest', '', '', 'Shell desk');
         return { deviceId: auth.login.deviceId };
       } catch (error) {
         return { code: (error && error.code) || String(error) };
       }`,
    );
    expect(signedIn).toEqual({ deviceId: first });
    const requests = standin.log.entries.slice(before).filter((e) => e.type === 'request') as { path: string; method: string; status?: number }[];
    expect(requests.filter((e) => e.path === '/v2/devices/challenge' && e.method === 'POST').map((e) => e.status)).toEqual([200]);
    expect(requests.filter((e) => e.path === '/v2/guests' && e.method === 'POST').map((e) => e.status)).toEqual([200]);

    await driver.execute(
      `const section = document.createElement('section');
       section.setAttribute('aria-label', 'device');
       const key = document.createElement('p');
       key.textContent = 'device key ' + arguments[0];
       const server = document.createElement('p');
       server.setAttribute('role', 'status');
       server.textContent = 'signed in at the server as ' + arguments[1];
       section.append(key, server);
       document.getElementById('lab').append(section);`,
      [first, signedIn.deviceId],
    );
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await driver.shot('client');
  });
});
