// The messages desk in the real shell: window "main" of the lab page holds both bridges
// of one session (the other device's without a view); the navigation's messages button
// opens the window "chat-desk", a message typed there goes between the two bridges and
// shows delivered, and "Download messages (CSV)" writes the conversation into the
// Downloads folder that a test user-dirs.dirs names, every cell a spreadsheet would take
// for a formula guarded, the peer's name included.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { translate } from '@velto/i18n';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, type Instance } from './instance';
import type { WebDriver } from './webdriver';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const SESSION = '5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b';
const PEER = '=HYPERLINK(1)';
const TYPED = 'The scanner is free now.';
const PEER_TEXTS = ['=1', '+1', '@x', '-2+3'];
const t = (key: string) => translate('en-US', key);

/** A small RFC 4180 reader: every cell of every row, quotes undone. */
function readCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') (cell += '"'), i++;
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') row.push(cell), (cell = '');
    else if (c === '\r' && text[i + 1] === '\n') row.push(cell), rows.push(row), (row = []), (cell = ''), i++;
    else cell += c;
  }
  row.push(cell);
  rows.push(row);
  return rows;
}

/** Clicks the enabled button named `name` once it is there. */
async function click(driver: WebDriver, name: string): Promise<void> {
  const find = `Array.from(document.querySelectorAll('button'))
    .find((b) => !b.disabled && (b.getAttribute('aria-label') || b.textContent).trim() === ${JSON.stringify(name)})`;
  expect(await driver.until<boolean>(`!!(${find})`), `an enabled button "${name}"`).toBe(true);
  await driver.execute(`(${find}).click();`);
}

/**
 * Waits until `test` holds; the file is written on the native side's own thread, and a
 * folder has no event to wait on from here.
 */
async function eventually(test: () => boolean, what: string, limitMs = 20000): Promise<void> {
  const end = Date.now() + limitMs;
  for (let wait = 10; !test(); wait = Math.min(wait * 2, 200)) {
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

describe.skipIf(!inTestEnv)('the messages desk in the shell (scripts/test-env --with=net,display,bus)', () => {
  const home = mkdtempSync(join(tmpdir(), 'velto-chat-'));
  const downloads = join(home, 'home/Incoming');
  let app: Instance | null = null;

  beforeAll(async () => {
    mkdirSync(join(home, 'config'), { recursive: true });
    writeFileSync(join(home, 'config/user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
    app = await launch({ home });
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('opens "chat-desk", carries a message between two bridges and downloads the guarded CSV', async () => {
    const driver = app!.driver;
    const main = await driver.windowByLabel('main');
    await driver.execute(`window.lab.chat.mountWithPeer(arguments[0]);`, [
      { sessionId: SESSION, role: 'host', selfName: 'Reception', peerName: PEER, locale: 'en-US' },
    ]);
    expect(await driver.until<boolean>('window.lab.chat.currentView().available && window.lab.chat.peerView().available')).toBe(true);
    const sent = await driver.execute<boolean[]>(`return arguments[0].map((text) => window.lab.chat.peerSend(text));`, [PEER_TEXTS]);
    expect(sent).toEqual(PEER_TEXTS.map(() => true));
    expect(await driver.until<boolean>(`window.lab.chat.currentView().messages.length === ${PEER_TEXTS.length}`)).toBe(true);

    await click(driver, `${t('identity.chatDesk')} ${PEER_TEXTS.length}`);
    await driver.windowByLabel('chat-desk');
    const field = `document.querySelector('textarea[aria-label=${JSON.stringify(t('identity.chatMessage'))}]')`;
    expect(await driver.until<boolean>(`!!${field} && !${field}.disabled`)).toBe(true);
    // Typed as a user would: the value set through the element's own setter and an
    // input event; set again while the view has not taken it yet (a late re-render of the
    // window's first snapshot can still reset the field).
    const send = `Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === ${JSON.stringify(t('identity.chatSend'))})`;
    expect(
      await driver.until<boolean>(
        `(() => {
           const field = ${field};
           if (field.value !== ${JSON.stringify(TYPED)}) {
             Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, ${JSON.stringify(TYPED)});
             field.dispatchEvent(new Event('input', { bubbles: true }));
           }
           return !${send}.disabled;
         })()`,
      ),
    ).toBe(true);
    await click(driver, t('identity.chatSend'));
    expect(
      await driver.until<boolean>(
        `Array.from(document.querySelectorAll('[role="log"] li')).some((li) => li.textContent.includes(${JSON.stringify(TYPED)}) && li.textContent.includes(${JSON.stringify(t('identity.chatStatus_delivered'))}))`,
      ),
    ).toBe(true);
    await driver.shot('chat-desk');

    await driver.switchTo(main);
    expect(await driver.until<boolean>(`window.lab.chat.peerView().messages.some((m) => m.text === ${JSON.stringify(TYPED)} && m.status === 'received')`)).toBe(true);

    await driver.windowByLabel('chat-desk');
    await click(driver, t('identity.chatDownload'));
    await eventually(() => existsSync(downloads) && readdirSync(downloads, { withFileTypes: true }).some((d) => d.isFile()), 'the CSV file');
    const files = readdirSync(downloads);
    expect(files).toHaveLength(1);
    expect(files[0]).toMatch(/^Velto-messages-\d+\.csv$/);
    const rows = readCsv(readFileSync(join(downloads, files[0]!), 'utf8').replace(/^\uFEFF/, ''));
    expect(rows[0]).toEqual(['Connection', 'Peer computer', 'Time', 'Sender', 'Message', 'Delivery status']);
    const body = rows.slice(1);
    expect(body.map((r) => r[4])).toEqual([...PEER_TEXTS.map((x) => "'" + x), TYPED]);
    for (const r of body) expect(r[1]).toBe("'" + PEER);
    expect(body.slice(0, PEER_TEXTS.length).every((r) => r[3] === "'" + PEER && r[5] === t('identity.chatStatus_received'))).toBe(true);
    expect(body.at(-1)!.slice(3)).toEqual([t('identity.chatYou'), TYPED, t('identity.chatStatus_delivered')]);
    expect(body[0]![0]).toBe(`${t('identity.connectionOnlineShort')} · ${SESSION}`);
  });
});
