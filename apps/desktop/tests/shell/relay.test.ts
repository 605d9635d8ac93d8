// Session channels on the relay between the real shell and a Chromium page: the shell's
// lab page is the host, a page of another device in Chromium the controller, each a login
// of its own at the stand-in control server on its fixed ports (safe only inside the
// private network namespace of scripts/test-env --with=net). They exchange envelopes over
// their own signaling sockets; when the stand-in restarts on its records, both channels
// end with 1006, and each side's next open takes a new ticket and a new socket, on which
// the exchange goes on.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch as launchChromium, PageServer, type Browser } from '../pages/harness';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];
const COUNT = 10;

type Envelope = { sequence: number; payload: { type: string; nonce: string } };
type Side = {
  open(): Promise<void>;
  send(type: 'ping' | 'pong'): number;
  data(): Envelope[];
  texts: string[];
  closes: { code: number; reason: string }[];
  opens: number;
};

const expected = (type: string, from: number, to: number): Envelope[] =>
  Array.from({ length: to - from + 1 }, (_, i) => ({ sequence: from + i, payload: { type, nonce: (from + i).toString(16).padStart(16, '0') } }));

describe.skipIf(!inTestEnv)('relay channels between the shell and a Chromium page (scripts/test-env --with=net,display,bus)', () => {
  const pages = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let app: Instance;
  let browser: Browser;
  let controller: Page;
  let session: { id: string };
  let tokens: { host: string; controller: string };

  const start = () => startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost', pages.origin] });

  beforeAll(async () => {
    await pages.start();
    standin = await start();
    const model = standin.model;
    const host = model.guest({ deviceId: 'a5'.repeat(32), name: 'Shell host' });
    const guest = model.guest({ deviceId: 'c6'.repeat(32), name: 'Chromium controller' });
    tokens = { host: host.token, controller: guest.token };
    session = model.markReady(model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(guest.login.id)!, mode: 'quick' }).id);

    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    await app.driver.execute(
      `window.side = window.lab.relayLab.relaySide({ base: arguments[0], token: arguments[1], sessionId: arguments[2], name: 'host' });`,
      [standin.origins.primary, tokens.host, session.id],
    );

    browser = await launchChromium({ locale: 'en-US' });
    controller = await pages.open(browser.context, '/lab.html', 'main');
    await controller.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
    await controller.evaluate(
      ([base, token, sessionId]) => {
        const w = window as unknown as { lab: { relayLab: { relaySide(o: object): Side } }; side: Side };
        w.side = w.lab.relayLab.relaySide({ base, token, sessionId, name: 'controller' });
      },
      [standin.origins.primary, tokens.controller, session.id] as const,
    );
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    await standin?.close();
    await pages.stop();
  });

  const shell = {
    open: () => app.driver.inPage(`await window.side.open();`),
    send: (type: string) => app.driver.execute<number>(`return window.side.send(arguments[0]);`, [type]),
    until: (expression: string) => app.driver.until<unknown>(expression.replaceAll('side.', 'window.side.')),
    data: () => app.driver.execute<Envelope[]>(`return window.side.data();`),
  };
  const chromium = {
    open: () => controller.evaluate(() => (window as unknown as { side: Side }).side.open()),
    send: (type: 'ping' | 'pong') => controller.evaluate((t) => (window as unknown as { side: Side }).side.send(t), type),
    data: () => controller.evaluate(() => (window as unknown as { side: Side }).side.data()),
    atLeast: (n: number) => controller.waitForFunction((k) => (window as unknown as { side: Side }).side.data().length >= k, n),
  };

  /** Pings from the controller and pongs from the host, interleaved, numbered from..to. */
  async function exchange(from: number, to: number): Promise<void> {
    for (let n = from; n <= to; n++) {
      expect(await chromium.send('ping')).toBe(n);
      expect(await shell.send('pong')).toBe(n);
    }
    expect(await shell.until(`side.data().length >= ${to}`)).toBeTruthy();
    await chromium.atLeast(to);
    expect(await shell.data()).toEqual(expected('ping', 1, to));
    expect(await chromium.data()).toEqual(expected('pong', 1, to));
  }

  it('the shell and the page exchange envelopes in order over "ws://127.0.0.1:47801/v2/signaling"', async () => {
    await Promise.all([shell.open(), chromium.open()]);
    expect(await shell.until(`side.texts.length > 0 && JSON.parse(side.texts[0]).type === 'authenticated'`)).toBeTruthy();
    expect(standin.origins.primary).toBe('http://127.0.0.1:47801');
    const upgrades = standin.log.find((e) => e.type === 'upgrade' && e.path === '/v2/signaling').map((e) => (e as { origin: string }).origin);
    expect(upgrades.sort()).toEqual([pages.origin, 'velto://localhost'].sort());
    await exchange(1, COUNT);
  });

  it('after a stand-in restart both channels end with 1006, and the next opens go on with new tickets', async () => {
    // The server restarts on its records: logins, tokens and sessions survive, tickets
    // and sockets do not.
    const records = { logins: standin.model.logins, tokens: standin.model.tokens, sessions: standin.model.sessions };
    await standin.close();
    expect(await shell.until(`side.closes.length === 1`)).toBeTruthy();
    await controller.waitForFunction(() => (window as unknown as { side: Side }).side.closes.length === 1);
    expect(await app.driver.execute(`return window.side.closes;`)).toEqual([{ code: 1006, reason: '' }]);
    expect(await controller.evaluate(() => (window as unknown as { side: Side }).side.closes)).toEqual([{ code: 1006, reason: '' }]);

    standin = await start();
    Object.assign(standin.model, records);
    await Promise.all([shell.open(), chromium.open()]);
    expect(await shell.until(`side.opens === 2 && side.texts.filter((t) => JSON.parse(t).type === 'authenticated').length === 2`)).toBeTruthy();
    const tickets = standin.log.requests((e) => e.path === '/v2/signaling-ticket');
    expect(tickets).toHaveLength(2);
    await exchange(COUNT + 1, 2 * COUNT);
    expect(await shell.until(`document.visibilityState === 'visible'`)).toBeTruthy();
    await app.driver.shot('relay');
  });
});
