// Session printers in the real shell: window "main" of velto_pages holds a host and a
// controller printer bridge wired to each other over the native printer sharing, and
// CUPS is the private cupsd of scripts/test-env (CUPS_SERVER), and ipptool asks the
// queue's device as any IPP client would. The host's raw queue
// "Sink" prints to a TCP socket this test listens on. The host shares "Sink" from the
// window "printer-desk", the controller adds it to its Print menu there, and `lp` on
// the queue that made prints page.pdf through both bridges into the sink. Closing the
// bridges, or killing the program and starting it again, leaves no queue of ours.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { translate } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Instance } from './instance';
import {
  CONTROLLER_SESSION,
  HOST_SESSION,
  mountNativeDesk,
  offersScript,
  onePagePdf,
  Sink,
  startPages,
  tool,
  veltoQueues,
  withCups,
} from './printerRig';
import type { WebDriver } from './webdriver';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY && withCups;
const t = (key: string) => translate('en-US', key);

/** Waits until `test` holds; CUPS has no event to wait on from here. */
async function eventually(test: () => Promise<boolean>, what: string, limitMs = 60000): Promise<void> {
  const end = Date.now() + limitMs;
  for (let wait = 20; !(await test()); wait = Math.min(wait * 2, 250)) {
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

/** The enabled control found by `find` (an expression) once it is there, clicked. */
async function click(driver: WebDriver, find: string, what: string): Promise<void> {
  expect(await driver.until<boolean>(`(() => { const e = ${find}; return !!e && !e.disabled; })()`, 30000), what).toBe(true);
  await driver.execute(`(${find}).click();`);
}

const checkbox = (name: string) =>
  `Array.from(document.querySelectorAll('label')).find((l) => l.textContent.trim() === ${JSON.stringify(name)})?.querySelector('input[type="checkbox"]')`;
const button = (label: string) => `document.querySelector('button[aria-label=${JSON.stringify(label)}]')`;
const statusText = `document.querySelector('.velto-printer-panel [role="status"]')?.textContent`;

/** Chooses a connection in the desk's selector, as a user picking it would. */
async function selectConnection(driver: WebDriver, id: string): Promise<void> {
  // The selector shows once the window's first snapshot listed the connections.
  expect(
    await driver.until<boolean>(
      `(() => { const s = document.querySelector('select'); return s instanceof HTMLSelectElement && Array.from(s.options).some((o) => o.value === ${JSON.stringify(id)}); })()`,
      30000,
    ),
    'the connection selector',
  ).toBe(true);
  await driver.execute(
    `const s = document.querySelector('select');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[0]);
     s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [id],
  );
  expect(await driver.until<boolean>(`document.querySelector('select').value === ${JSON.stringify(id)}`)).toBe(true);
}

describe.skipIf(!inTestEnv)('session printers in the shell (scripts/test-env --with=net,display,bus,cups)', () => {
  const sink = new Sink();
  const home = mkdtempSync(join(tmpdir(), 'velto-printers-'));
  let app: Instance | null = null;

  beforeAll(async () => {
    await sink.start();
    await tool('lpadmin', ['-p', 'Sink', '-E', '-v', `socket://127.0.0.1:${sink.port}`]);
    app = await startPages({ home });
  }, 120000);
  afterAll(async () => {
    await app?.stop({ keepHome: false });
    await tool('lpadmin', ['-x', 'Sink']).catch(() => undefined);
    await sink.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('shares "Sink" from the desk, adds it to the controller\'s Print menu, prints a page through it and removes the queue on close', { timeout: 240000 }, async () => {
    const driver = app!.driver;
    const main = await driver.windowByLabel('main');
    await mountNativeDesk(app!);
    await driver.execute(`window.lab.printerDesk.open(arguments[0]);`, [HOST_SESSION]);
    await driver.windowByLabel('printer-desk');
    expect(await driver.until<boolean>(`Array.from(document.querySelectorAll('h1')).some((h) => h.textContent === ${JSON.stringify(t('identity.printDesk'))})`)).toBe(true);

    // The host shares "Sink"; the window's next snapshot shows it ticked.
    await selectConnection(driver, HOST_SESSION);
    await click(driver, checkbox('Sink'), 'the "Sink" check box');
    expect(await driver.until<boolean>(`${checkbox('Sink')}?.checked === true`, 30000)).toBe(true);

    // The controller adds the printer the host advertised.
    await selectConnection(driver, CONTROLLER_SESSION);
    await click(driver, button(`${t('identity.printInstall')}: Sink`), 'the controller\'s add button');
    expect(
      await driver.until<boolean>(`document.body.textContent.includes(${JSON.stringify(`${t('identity.printInstalled')}: 1`)})`, 60000),
    ).toBe(true);

    await driver.switchTo(main);
    const sinkId = await driver.execute<string>(`return window.lab.printerDesk.view('host').shared[0];`);
    const ours = await veltoQueues();
    expect(ours).toHaveLength(1);
    const [name, uri] = ours[0]!;
    expect(name).toBe(`Velto-Sink-${CONTROLLER_SESSION}-${sinkId}`);
    expect(uri.startsWith(`ipp://127.0.0.1:`)).toBe(true);
    expect(uri).toContain(`/velto/${CONTROLLER_SESSION}/${sinkId}/`);

    // The queue's device answers a real IPP client as a PDF printer, and only under its token.
    const attributes = join(home, 'attributes.test');
    writeFileSync(
      attributes,
      `{
  NAME "The peer printer's attributes"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  STATUS successful-ok
  EXPECT document-format-supported OF-TYPE mimeMediaType WITH-VALUE "application/pdf"
  EXPECT printer-is-accepting-jobs OF-TYPE boolean
}
`,
    );
    await tool('ipptool', ['-T', '30', '-t', uri, attributes]);
    const forged = uri.replace(/[^/]$/, (c) => (c === 'a' ? 'b' : 'a'));
    await expect(tool('ipptool', ['-T', '30', '-t', forged, attributes])).rejects.toThrow();

    // `lp` on that queue: the document goes controller → host → "Sink" → the socket.
    const file = join(home, 'page.pdf');
    writeFileSync(file, onePagePdf());
    await tool('lp', ['-d', name, file]);
    const document = await sink.document(1);
    expect(document.subarray(0, 5).toString('latin1')).toBe('%PDF-');
    const offers = await driver.execute<{ sha256: string; size: number }[]>(offersScript);
    expect(offers).toHaveLength(1);
    expect(createHash('sha256').update(document).digest('hex')).toBe(offers[0]!.sha256);
    expect(document.length).toBe(offers[0]!.size);
    const received = join(home, 'received.pdf');
    writeFileSync(received, document);
    expect(await tool('pdfinfo', [received])).toMatch(/^Pages:\s+1$/m);

    // Both desks say the document went to the printer.
    const sent = t('identity.printStatus_queued');
    expect(await driver.until<boolean>(`window.lab.printerDesk.view('host').status === 'queued' && window.lab.printerDesk.view('controller').status === 'queued'`, 60000)).toBe(true);
    await driver.windowByLabel('printer-desk');
    expect(await driver.until<boolean>(`${statusText} === ${JSON.stringify(sent)}`)).toBe(true);
    await driver.shot('printer-desk');
    await selectConnection(driver, HOST_SESSION);
    expect(await driver.until<boolean>(`${statusText} === ${JSON.stringify(sent)}`)).toBe(true);

    // Closing the bridges ends both printer sessions, and the controller's queue goes.
    await driver.switchTo(main);
    await driver.inPage(`await window.lab.printerDesk.unmount();`, [], 60000);
    expect(await veltoQueues()).toEqual([]);
  });

  it('a queue left by a killed run is gone after the next start', { timeout: 240000 }, async () => {
    await app!.driver.windowByLabel('main');
    await mountNativeDesk(app!);
    const driver = app!.driver;
    expect(await driver.execute<boolean>(`return window.lab.printerDesk.share('host', ['Sink']);`)).toBe(true);
    expect(await driver.until<boolean>(`window.lab.printerDesk.view('controller').peer.some((p) => p.name === 'Sink')`, 30000)).toBe(true);
    await driver.inPage(`await window.lab.printerDesk.install('controller');`, [], 60000);
    expect(await driver.execute<number>(`return window.lab.printerDesk.view('controller').installed;`)).toBe(1);
    expect(await veltoQueues()).toHaveLength(1);

    await app!.kill9();
    await app!.stop({ keepHome: true });
    // Killed, nothing removed it.
    expect(await veltoQueues()).toHaveLength(1);
    app = await startPages({ home });
    await eventually(async () => (await veltoQueues()).length === 0, 'the removal of the killed run\'s queue');
  });
});
