// Session channels on the relay in Chromium, between two devices: the host's lab page and
// the controller's, each a login of its own at the stand-in control server on its fixed
// ports (scripts/test-env --with=net), open the channel of one session on their own
// signaling sockets at "ws://127.0.0.1:47801/v2/signaling" and exchange envelopes, which
// arrive in order and only at the other login.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inNet = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];
const COUNT = 20;

type Side = {
  open(): Promise<void>;
  send(type: 'ping' | 'pong'): number;
  data(): { sequence: number; payload: { type: string } }[];
  texts: string[];
  closes: { code: number }[];
};
type Lab = { ready?: boolean; relayLab: { relaySide(o: { base: string; token: string; sessionId: string; name: string }): Side } };

describe.skipIf(!inNet)('session channels on the relay between two devices (scripts/test-env --with=net)', () => {
  const hostServer = new PageServer({ dist: 'pages' });
  const controllerServer = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    await hostServer.start();
    await controllerServer.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [hostServer.origin, controllerServer.origin] });
    browser = await launch();
  });
  afterAll(async () => {
    for (const c of contexts) await c.close();
    await browser?.close();
    await standin?.close();
    await hostServer.stop();
    await controllerServer.stop();
  });

  async function sideOf(server: PageServer, locale: string, token: string, sessionId: string, name: string): Promise<Page> {
    const context = await browser.newContext({ locale });
    contexts.push(context);
    const page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
    await page.evaluate(
      async ([base, token, sessionId, name]) => {
        const w = window as unknown as { lab: Lab; side: Side };
        w.side = w.lab.relayLab.relaySide({ base, token, sessionId, name });
        await w.side.open();
      },
      [standin.origins.primary, token, sessionId, name] as const,
    );
    return page;
  }

  it('host and controller exchange envelopes in order over their own signaling sockets', async () => {
    const model = standin.model;
    const host = model.guest({ deviceId: 'a3'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c4'.repeat(32), name: 'Controller desk' });
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = model.markReady(made.id);
    const other = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    model.markReady(other.id);

    const hostPage = await sideOf(hostServer, 'tr-TR', host.token, session.id, 'host');
    const controllerPage = await sideOf(controllerServer, 'en-US', controller.token, session.id, 'controller');
    for (const page of [hostPage, controllerPage]) {
      await page.waitForFunction(() => (window as unknown as { side: Side }).side.texts.length > 0);
      expect(JSON.parse(await page.evaluate(() => (window as unknown as { side: Side }).side.texts[0]!))).toMatchObject({ type: 'authenticated' });
    }
    const sockets = standin.sockets.list({ kind: 'signaling', open: true });
    expect(new Set(sockets.map((s) => s.loginId))).toEqual(new Set([host.login.id, controller.login.id]));
    expect(standin.origins.primary).toBe('http://127.0.0.1:47801');

    // Pings one way, pongs the other, interleaved; and an envelope of another session
    // sent on the same socket reaches nobody's channel of this session.
    for (let i = 0; i < COUNT; i++) {
      await controllerPage.evaluate(() => (window as unknown as { side: Side }).side.send('ping'));
      await hostPage.evaluate(() => (window as unknown as { side: Side }).side.send('pong'));
    }
    await hostPage.evaluate(
      ([otherId]) => {
        const channel = (window as unknown as { side: { channel: { send(t: string): void } } }).side.channel;
        try {
          channel.send(JSON.stringify({ sessionId: otherId, sequence: 999, payload: { type: 'pong', nonce: '00000000000003e7' } }));
        } catch (e) {
          return String((e as { code?: string }).code ?? e);
        }
        return 'sent';
      },
      [other.id] as const,
    ).then((answer) => expect(answer).toBe('session_channel_invalid'));
    const arrived = async (page: Page) => {
      await page.waitForFunction((n) => (window as unknown as { side: Side }).side.data().length >= n, COUNT);
      return page.evaluate(() => (window as unknown as { side: Side }).side.data());
    };
    const atHost = await arrived(hostPage);
    const atController = await arrived(controllerPage);
    const expected = (type: string) => Array.from({ length: COUNT }, (_, i) => ({ sequence: i + 1, payload: { type, nonce: (i + 1).toString(16).padStart(16, '0') } }));
    expect(atHost).toEqual(expected('ping'));
    expect(atController).toEqual(expected('pong'));
    expect(await hostPage.evaluate(() => (window as unknown as { side: Side }).side.closes)).toEqual([]);

    await shot(hostPage, 'relay', 'tr');
    await shot(controllerPage, 'relay', 'en');
  });
});
