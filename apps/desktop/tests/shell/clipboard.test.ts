// The clipboard exchange in the real shell, window "main" of velto_pages, in LAN mode
// with an in-page peer: the system clipboard is set and read with xclip. A text copied
// with xclip leaves as "clipboard" once; a peer's text is written into the clipboard,
// by the controller at once and by the host through its input queue; a peer's
// 2000 × 1500 PNG reads back through xclip at that size. The same run prints how long a
// copy takes to leave beside xclip's own set-and-get.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { deflateSync, crc32 } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const hasXclip = existsSync('/usr/bin/xclip');

interface SideState {
  sent: string[];
  sentAt: number[];
  written: string[];
  reads: number;
}

/** Runs xclip on the instance's display: `input` is copied, else the clipboard is read. */
function xclip(display: string, args: string[], input?: string): Promise<Buffer> {
  return new Promise((done, fail) => {
    // A copying xclip forks a child that stays as the selection's owner and keeps what
    // it inherited open: only a reading one gets pipes for its output, and only a
    // copying one an input (a reader never reads it and may be gone before it is
    // closed, which would fail that write with EPIPE).
    const reading = input === undefined;
    const child = spawn('xclip', ['-selection', 'clipboard', ...args], {
      env: { ...process.env, DISPLAY: display },
      stdio: [reading ? 'ignore' : 'pipe', reading ? 'pipe' : 'ignore', reading ? 'pipe' : 'ignore'],
    });
    const out: Buffer[] = [];
    let err = '';
    child.stdout?.on('data', (d: Buffer) => out.push(d));
    child.stderr?.on('data', (d) => (err += d));
    child.once('error', fail);
    child.once('exit', (code) => (code === 0 ? done(Buffer.concat(out)) : fail(new Error(`xclip ${args.join(' ')}: ${code} ${err}`))));
    // An xclip that died early shows in its exit status; its closed input is no error here.
    child.stdin?.on('error', () => undefined);
    child.stdin?.end(input);
  });
}

/** A PNG of `width` × `height` in one colour. */
function png(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([0x30, 0x80, 0xd0], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

describe.skipIf(!inTestEnv || !hasXclip)('the clipboard exchange on the system clipboard (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let sequence = 0;

  beforeAll(async () => {
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.driver.execute('window.lab.clipboard.stopClipboard();').catch(() => undefined);
    await app?.stop();
  });

  const state = () => app.driver.execute<SideState>('return window.lab.clipboard.state();');
  const deliver = (payload: Record<string, unknown>) =>
    app.driver.execute('window.lab.clipboard.deliver(arguments[0]);', [JSON.stringify({ type: 'data', sessionId: 'lab', sequence: ++sequence, payload })]);
  /** Waits until the side has looked at the clipboard `polls` more times. */
  const polled = async (polls: number) => {
    const target = (await state()).reads + polls;
    expect(await app.driver.until<boolean>(`window.lab.clipboard.state().reads >= ${target}`, 30000)).toBe(true);
  };
  const sentCount = async (n: number) => expect(await app.driver.until<boolean>(`window.lab.clipboard.state().sent.length >= ${n}`, 30000)).toBe(true);
  const clipboardText = async () => (await xclip(app.display, ['-o'])).toString('utf8');

  it('as controller: a copy leaves once, a peer\'s text and image land in the clipboard', async () => {
    await xclip(app.display, [], 'before sharing');
    await app.driver.inPage('await window.lab.clipboard.startClipboard({ role: "controller", native: true });');
    await polled(1);

    await xclip(app.display, [], 'Grüße €');
    await sentCount(1);
    await polled(4);
    expect((await state()).sent).toEqual(['Grüße €']);

    await deliver({ type: 'clipboard', text: 'Merhaba, çalışma notları' });
    expect(await app.driver.until<boolean>(`window.lab.clipboard.state().written.length === 1`)).toBe(true);
    expect(await clipboardText()).toBe('Merhaba, çalışma notları');
    await polled(4);
    expect((await state()).sent).toEqual(['Grüße €']);

    const image = png(2000, 1500);
    await deliver({ type: 'clipboard_image', format: 'png', data: image.toString('base64') });
    let read: Buffer = Buffer.alloc(0);
    for (let attempt = 0; attempt < 100 && read.length < 24; attempt++) {
      await polled(1);
      read = await xclip(app.display, ['-t', 'image/png', '-o']).catch(() => Buffer.alloc(0));
    }
    expect(read.subarray(1, 4).toString('ascii')).toBe('PNG');
    expect([read.readUInt32BE(16), read.readUInt32BE(20)]).toEqual([2000, 1500]);
    await app.driver.shot('clipboard');

    // Twenty copies, each timed from xclip's start to the send, beside xclip's own set and get.
    const toSend: number[] = [];
    const setGet: number[] = [];
    for (let i = 0; i < 20; i++) {
      const before = (await state()).sent.length;
      const started = Date.now();
      await xclip(app.display, [], `copy ${i} ${Date.now()}`);
      await sentCount(before + 1);
      toSend.push((await state()).sentAt[before]! - started);
      const t0 = Date.now();
      await xclip(app.display, [], `xclip ${i}`);
      await xclip(app.display, ['-o']);
      setGet.push(Date.now() - t0);
      await sentCount(before + 2);
    }
    console.log(`figure clipboard_copy_to_send_ms ${median(toSend)} ms`);
    console.log(`figure xclip_set_get_ms ${median(setGet)} ms`);
    await app.driver.execute('window.lab.clipboard.stopClipboard();');
  }, 240000);

  it('as host: a peer\'s text is written through the input queue, and nothing leaves before the controller\'s modes', async () => {
    await app.driver.inPage('await window.lab.clipboard.startClipboard({ role: "host", native: true });');
    // The host reads nothing before the controller's modes; what it finds then is the baseline.
    await xclip(app.display, [], 'host before modes');
    await deliver({ type: 'clipboard_modes', textEnabled: true, image: false, file: false });
    await polled(4);
    expect((await state()).sent).toEqual([]);
    await deliver({ type: 'clipboard', text: 'Kontrol eden: Grüße €' });
    expect(await app.driver.until<boolean>(`window.lab.clipboard.state().written.length === 1`)).toBe(true);
    expect(await clipboardText()).toBe('Kontrol eden: Grüße €');
    await polled(4);
    expect((await state()).sent).toEqual([]);
    await app.driver.execute('window.lab.clipboard.stopClipboard();');
  });
});
