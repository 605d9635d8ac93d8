// The page-test program velto_pages in the real WebKitGTK shell, driven by
// WebKitWebDriver, against the stand-in control server on its fixed ports 47801-47804
// (safe only inside the private network namespace of scripts/test-env --with=net): the
// driver finds window "main", the lab page there (origin "velto://localhost") reads the
// stand-in's "date" and authenticates its signaling socket, the shell's policy stops a
// socket to an unlisted loopback port, and a window the page creates joins the handles.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { contentSecurityPolicy, readServiceOrigins } from '../../serviceOrigins';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

describe.skipIf(!inTestEnv)('velto_pages under WebKitWebDriver (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'] });
    app = await launch();
    await app.driver.newSession();
  });
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('a driver session finds window "main"', async () => {
    await app.driver.windowByLabel('main');
    expect(await app.driver.url()).toMatch(/^velto:\/\/localhost\//);
  });

  it('the lab page reads the stand-in, authenticates its socket and carries the policy of the pages block', async () => {
    const driver = app.driver;
    await driver.windowByLabel('main');
    await driver.navigate('velto://localhost/lab.html');
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);

    const answer = await driver.inPage<{ origin: string; status: number; date: string | null; policy: string | null }>(
      `const r = await fetch(window.lab.servers.VELTO_SERVERS[0] + '/health', { cache: 'no-store' });
       const page = await fetch(location.href, { cache: 'no-store' });
       return { origin: location.origin, status: r.status, date: r.headers.get('date'),
                policy: page.headers.get('content-security-policy') };`,
    );
    expect(answer.origin).toBe('velto://localhost');
    expect(answer.status).toBe(200);
    expect(Number.isNaN(Date.parse(answer.date ?? ''))).toBe(false);
    expect(standin.log.last((e) => e.type === 'request' && e.path === '/health')).toMatchObject({ origin: 'velto://localhost' });
    // The native shell builds its policy from the same block as the page harness does.
    expect(answer.policy).toBe(contentSecurityPolicy(readServiceOrigins('pages')));

    const guest = standin.model.guest({ deviceId: 'c'.repeat(64), name: 'Shell lab' });
    const message = await driver.inPage<{ type: string; transportId: string }>(
      `const [token] = arguments;
       const origin = window.lab.servers.VELTO_SERVERS[0];
       const { ticket } = await (await fetch(origin + '/v2/signaling-ticket',
         { method: 'POST', headers: { authorization: 'Bearer ' + token } })).json();
       return await new Promise((resolve, reject) => {
         const socket = new WebSocket(origin.replace(/^http/, 'ws') + '/v2/signaling');
         socket.onopen = () => socket.send(JSON.stringify({ type: 'authenticate', ticket }));
         socket.onmessage = (e) => { resolve(JSON.parse(String(e.data))); socket.close(1000); };
         socket.onerror = () => reject(new Error('socket error'));
       });`,
      [guest.token],
    );
    expect(message).toMatchObject({ type: 'authenticated', features: { endToEnd: 1 } });
    expect(message.transportId).toMatch(/^[0-9a-f-]{36}$/);

    // The window is shown once the start-up animation ends; its picture is then real.
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await driver.shot('lab');
  });

  it('a WebSocket to a loopback port the policy does not list raises securitypolicyviolation', async () => {
    const driver = app.driver;
    await driver.windowByLabel('main');
    const violation = await driver.inPage<{ directive: string; blocked: string; thrown: string | null }>(
      `return await new Promise((resolve) => {
         let thrown = null;
         document.addEventListener('securitypolicyviolation',
           (e) => setTimeout(() => resolve({ directive: e.effectiveDirective, blocked: e.blockedURI, thrown })), { once: true });
         try { new WebSocket('ws://127.0.0.1:47899/v2/signaling'); } catch (e) { thrown = e.name; }
       });`,
    );
    expect(violation.directive).toBe('connect-src');
    expect(violation.blocked).toContain('127.0.0.1:47899');
  });

  it('a window made with plugin:window|create appears among the handles', async () => {
    const driver = app.driver;
    await driver.windowByLabel('main');
    await driver.inPage(`await window.__VELTO__.window.create({ label: 'identities-desk', url: '/?identities=desk', visible: false });`);
    const desk = await driver.windowByLabel('identities-desk');
    expect(await driver.handles()).toContain(desk);
    expect(new URL(await driver.url()).search).toBe('?identities=desk');
    await driver.windowByLabel('main');
    await driver.inPage(`await window.__VELTO__.window.destroy('identities-desk');`);
  });
});
