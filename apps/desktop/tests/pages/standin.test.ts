// A page of the page-test build against the stand-in control server on its fixed
// ports 47801-47804, under the shell's content-security policy: cross-origin answers
// expose their "date", a bearer PUT passes its preflight, and the signaling socket
// authenticates. The fixed ports are only ever bound inside `scripts/test-env
// --with=net` (npm test runs this project there), so runs side by side never meet.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

type LabServers = { VELTO_SERVERS: string[]; PUBLIC_WEB_ORIGIN: string };

describe.skipIf(!inPrivateNetwork)('the stand-in control server seen from a page (scripts/test-env --with=net)', () => {
  const server = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    await server.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [server.origin] });
    browser = await launch();
    page = await server.open(browser.context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  it('listens on the origins the pages build carries', () => {
    expect(Object.values(standin.origins)).toEqual(PORTS.map((p) => `http://127.0.0.1:${p}`));
  });

  it('reads the "date" of a cross-origin answer', async () => {
    const answer = await page.evaluate(async () => {
      const servers = (window as unknown as { lab: { servers: LabServers } }).lab.servers;
      const response = await fetch(`${servers.VELTO_SERVERS[0]}/health`, { cache: 'no-store' });
      return { status: response.status, date: response.headers.get('date'), body: await response.json() };
    });
    expect(answer.status).toBe(200);
    expect(answer.body).toMatchObject({ status: 'ok', protocolVersion: 2 });
    expect(answer.date).not.toBeNull();
    expect(Number.isNaN(Date.parse(answer.date!))).toBe(false);
    expect(standin.log.last((e) => e.type === 'request' && e.path === '/health')).toMatchObject({ origin: server.origin });
  });

  it('a bearer PUT passes its preflight', async () => {
    const guest = standin.model.guest({ deviceId: 'a'.repeat(64), name: 'Lab' });
    const answer = await page.evaluate(async (token) => {
      const servers = (window as unknown as { lab: { servers: LabServers } }).lab.servers;
      const response = await fetch(`${servers.VELTO_SERVERS[1]}/v2/device-name`, {
        method: 'PUT',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ name: 'Lab desk' }),
      });
      return { status: response.status, body: await response.json() };
    }, guest.token);
    expect(answer).toMatchObject({ status: 200, body: { name: 'Lab desk' } });
    const requests = standin.log.find((e) => e.type === 'request' && e.path === '/v2/device-name');
    expect(requests.map((e) => (e as { method: string }).method)).toEqual(['OPTIONS', 'PUT']);
  });

  it('"/v2/signaling" authenticates with a ticket from the page', async () => {
    const guest = standin.model.guest({ deviceId: 'b'.repeat(64), name: 'Lab two' });
    const message = await page.evaluate(async (token) => {
      const servers = (window as unknown as { lab: { servers: LabServers } }).lab.servers;
      const origin = servers.VELTO_SERVERS[0]!;
      const { ticket } = (await (
        await fetch(`${origin}/v2/signaling-ticket`, { method: 'POST', headers: { authorization: `Bearer ${token}` } })
      ).json()) as { ticket: string };
      return new Promise<unknown>((resolve, reject) => {
        const socket = new WebSocket(`${origin.replace(/^http/, 'ws')}/v2/signaling`);
        socket.onopen = () => socket.send(JSON.stringify({ type: 'authenticate', ticket }));
        socket.onmessage = (e) => {
          resolve(JSON.parse(String(e.data)));
          socket.close(1000);
        };
        socket.onerror = () => reject(new Error('socket error'));
      });
    }, guest.token);
    expect(message).toMatchObject({ type: 'authenticated', features: { endToEnd: 1 } });
    expect((message as { transportId: string }).transportId).toMatch(/^[0-9a-f-]{36}$/);
  });
});
