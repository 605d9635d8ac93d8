// The file-manager send dialog in the real web view, window "main" of velto_pages: a
// second start `velto --shell-send` on the same display and bus hands its selection over,
// the dialog lists the files, their sizes and the one leased session, and Send gives the
// in-page peer one batch offer. A folder and 17 files are refused with their alerts. The
// same run measures the hand-off against a plain second start.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate } from '@velto/i18n';
import { launch, VELTO_EXE, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const t = (key: string) => translate('en-US', key);

/** Runs `velto args...` against the instance's display and bus; answers its exit status. */
function velto(app: Instance, args: string[]): Promise<number | null> {
  return new Promise((resolve, reject) => {
    const child = spawn(VELTO_EXE, args, {
      env: { ...process.env, DISPLAY: app.display, DBUS_SESSION_BUS_ADDRESS: app.bus, HOME: join(app.home, 'home') },
      stdio: 'ignore',
    });
    child.once('error', reject);
    child.once('exit', (code) => resolve(code));
  });
}

// Marks in the page the wall-clock time at which the send dialog next holds focus.
const WATCH_FOCUS = `
  window.__dialogFocusedAt = 0;
  const mark = () => {
    const el = document.activeElement;
    if (!window.__dialogFocusedAt && el && el.getAttribute('role') === 'dialog') window.__dialogFocusedAt = Date.now();
  };
  document.addEventListener('focusin', mark, true);
  (function poll() { mark(); if (!window.__dialogFocusedAt) setTimeout(poll, 1); })();`;

/** Clicks the button (or radio) of the open dialog whose accessible text matches. */
const CLICK = `
  const [role, text] = arguments;
  const box = document.querySelector('[role="dialog"], [role="alertdialog"]');
  if (!box) throw new Error('no dialog');
  const el = role === 'radio'
    ? [...box.querySelectorAll('label')].find((l) => l.textContent.includes(text))?.querySelector('input')
    : [...box.querySelectorAll('button')].find((b) => b.textContent === text);
  if (!el) throw new Error('no ' + role + ' ' + text);
  el.click();`;

const p50 = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

describe.skipIf(!inTestEnv)('sending a file-manager selection from window "main" (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let sessionId = '';
  const home = () => join(app.home, 'home');

  beforeAll(async () => {
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    // The test program's own start options ("--automation") are no selection, and the
    // native side records them as an invalid one: read that away before the panel runs.
    await app.driver.inPage(`await window.__VELTO__.invoke('take_shell_selection_error', {});`);
    await app.driver.navigate('velto://localhost/lab.html?view=workspace&lang=en');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    sessionId = await app.driver.inPage<string>(
      `const peer = await window.lab.fileSend.openShellSendPeer();
       window.__peer = peer;
       window.lab.workspace.sendVia.fn = (target, requestId) => peer.send(requestId);
       window.lab.workspace.setOwner('online', { peers: ['Lab peer'], accept: true,
         targets: [{ id: peer.sessionId, name: 'Lab peer', detail: 'Internet · 123 456 789' }] });
       document.getElementById('lab')?.remove();
       return peer.sessionId;`,
    );
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('lists a hand-off of two files with their sizes and the leased session, and Send offers them as one batch', async () => {
    const a = join(home(), 'a.txt');
    const b = join(home(), 'b.bin');
    writeFileSync(a, 'hello\n');
    writeFileSync(b, Buffer.alloc(1536 * 1024, 7));
    await app.driver.inPage(WATCH_FOCUS);
    expect(await velto(app, ['--shell-send', a, b])).toBe(0);
    expect(await app.driver.until<number>('window.__dialogFocusedAt')).toBeGreaterThan(0);
    const text = await app.driver.inPage<string>(`return document.querySelector('[role="dialog"]').textContent;`);
    for (const part of ['a.txt', '6 B', 'b.bin', '1.5 MB', 'Lab peer', t('identity.shellSendTitle')]) expect(text).toContain(part);
    expect(text).not.toContain(t('identity.shellSendNoTargets'));

    await app.driver.inPage(CLICK, ['radio', 'Lab peer']);
    expect(await app.driver.until<boolean>(`[...document.querySelectorAll('[role="dialog"] button')].some((b) => b.textContent === 'Send' && !b.disabled)`)).toBe(true);
    await app.driver.shot('shell-send');
    await app.driver.inPage(CLICK, ['button', t('identity.sendFile')]);
    expect(await app.driver.until<boolean>('window.__peer.offers.length > 0', 30000)).toBe(true);
    const offer = await app.driver.inPage<Record<string, unknown>>('return window.__peer.offers[0];');
    expect(offer).toMatchObject({ type: 'file_offer', batchTotal: 2, batchNames: ['a.txt', 'b.bin'], name: 'a.txt' });
    expect(await app.driver.until<boolean>(`!document.querySelector('[role="dialog"]')`)).toBe(true);
    expect(sessionId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each([
    ['a folder', 'unsupported', 'identity.shellSelectionUnsupported'],
    ['17 files', 'too_many', 'identity.shellSelectionTooMany'],
  ])('explains %s once', async (what, _kind, key) => {
    let paths: string[];
    if (what === 'a folder') {
      const folder = join(home(), 'folder');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'inside.txt'), 'x');
      paths = [folder];
    } else {
      paths = Array.from({ length: 17 }, (_, i) => join(home(), `many-${i}.txt`));
      for (const p of paths) writeFileSync(p, 'y');
    }
    await velto(app, ['--shell-send', ...paths]);
    const shown = await app.driver.until<string>(`document.querySelector('[role="alertdialog"]')?.textContent`);
    expect(shown).toContain(t(key));
    await app.driver.inPage(CLICK, ['button', t('identity.shellSendContinue')]);
    expect(await app.driver.until<boolean>(`!document.querySelector('[role="alertdialog"]')`)).toBe(true);
    // The panel took the error; the native side holds none for the next poll to show.
    expect(await app.driver.inPage(`return await window.__VELTO__.invoke('take_shell_selection_error', {});`)).toBeNull();
    expect(await app.driver.inPage<number>(`return document.querySelectorAll('[role="alertdialog"], [role="dialog"]').length;`)).toBe(0);
  });

  it('benchmark: the hand-off to a focused dialog beside a plain second start', async () => {
    const a = join(home(), 'a.txt');
    const b = join(home(), 'b.bin');
    const handoff: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < 10; i++) {
      await app.driver.inPage(WATCH_FOCUS);
      const started = Date.now();
      expect(await velto(app, ['--shell-send', a, b])).toBe(0);
      const focusedAt = await app.driver.until<number>('window.__dialogFocusedAt');
      expect(focusedAt).toBeGreaterThan(0);
      handoff.push(focusedAt! - started);
      await app.driver.inPage(CLICK, ['button', t('identity.shellSendContinue')]);
      expect(await app.driver.until<boolean>(`!document.querySelector('[role="dialog"]')`)).toBe(true);

      const begun = performance.now();
      expect(await velto(app, [])).toBe(0);
      plain.push(performance.now() - begun);
    }
    console.log(`figure shell_send_handoff_ms ${p50(handoff).toFixed(1)} ms`);
    console.log(`figure plain_handoff_ms ${p50(plain).toFixed(1)} ms`);
    console.log(`ratio shell_send_handoff_vs_plain_handoff ${(p50(handoff) / p50(plain)).toFixed(2)}`);
  }, 120000);
});
