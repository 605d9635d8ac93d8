// Sending files in the real web view, window "main" of velto_pages, through the real
// native file commands: three `File`s made in the page, and a file-manager request made
// by a second start `velto --shell-send` on the same display and bus, each go through
// the file engine into the lab's in-page receiver; every SHA-256 the native side
// answered equals `sha256sum` of the same bytes. The same run measures a 200 MiB staged
// file through the LAN block loop against `openssl dgst -sha256` of that file (only when
// VELTO_BENCH=1 is set).
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { FileSendOutcome } from '../../src/lab/fileSendLab';
import { launch, run, VELTO_EXE, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const MIB = 1024 * 1024;

/** The bytes the page makes for a seed (xorshift32, the same in the page). */
function bytesOf(seed: number, size: number): Uint8Array {
  const out = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 255;
  }
  return out;
}

async function sha256sum(path: string): Promise<string> {
  return (await run('sha256sum', [path])).split(' ')[0] as string;
}

/** Runs `velto --shell-send paths...` against the instance's display and bus; answers its exit status. */
function shellSend(app: Instance, paths: string[]): Promise<number | null> {
  return new Promise((resolve, reject) => {
    const child = spawn(VELTO_EXE, ['--shell-send', ...paths], {
      env: { ...process.env, DISPLAY: app.display, DBUS_SESSION_BUS_ADDRESS: app.bus, HOME: join(app.home, 'home') },
      stdio: 'ignore',
    });
    child.once('error', reject);
    child.once('exit', (code) => resolve(code));
  });
}

const RUN_IN_PAGE = `const [options] = arguments; return await window.lab.fileSend.runFileSend(options);`;

/** Waits in the page for the pending file-manager request and answers its id. */
const PENDING_REQUEST = `
  for (let i = 0; i < 400; i++) {
    const list = await window.__VELTO__.invoke('list_shell_file_requests', {});
    if (list.length > 0) return list[0].requestId;
    await new Promise((r) => setTimeout(r, 25));
  }
  return null;`;

describe.skipIf(!inTestEnv)('sending files from window "main" (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;

  beforeAll(async () => {
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it("three File objects made in the page hash equal to sha256sum", async () => {
    const specs: [string, number, number][] = [
      ['Rapor 2024.pdf', 11, 2 * MIB + 17],
      ['ş.txt', 12, 1],
      ['photo 2.raw', 13, 700001],
    ];
    const outcome = await app.driver.inPage<FileSendOutcome>(
      `const [specs] = arguments;
       const gen = (seed, n) => { const b = new Uint8Array(n); let x = seed >>> 0 || 1;
         for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; b[i] = x & 255; } return b; };
       const files = specs.map(([name, seed, n]) => new File([gen(seed, n)], name));
       return await window.lab.fileSend.runFileSend({ files, verify: true });`,
      [specs],
      120000,
    );
    expect(outcome.status).toBe('file_sent');
    expect(outcome.results.map((r) => r.name)).toEqual(specs.map(([name]) => name));
    for (const [i, [name, seed, size]] of specs.entries()) {
      const path = join(app.home, 'home', `page-${i}.bin`);
      writeFileSync(path, bytesOf(seed, size));
      const expected = await sha256sum(path);
      expect(outcome.results[i]!.sha256, name).toBe(expected);
      expect(outcome.results[i]!.receivedSha256, name).toBe(expected);
      expect(outcome.results[i]!.largestBlock).toBe(Math.min(size, 49152));
    }
  });

  it('a file-manager request from "velto --shell-send" is staged, read, cleared and followed to its last file', async () => {
    const paths = ['a.bin', 'b.bin', 'c.bin'].map((name) => join(app.home, 'home', name));
    paths.forEach((path, i) => writeFileSync(path, bytesOf(21 + i, [3 * MIB + 5, 49152, 100000][i] as number)));
    expect(await shellSend(app, paths)).toBe(0);
    const requestId = await app.driver.inPage<string | null>(PENDING_REQUEST);
    expect(requestId).toMatch(/^[0-9a-f-]{36}$/);

    const outcome = await app.driver.inPage<FileSendOutcome>(RUN_IN_PAGE, [{ requestId, verify: true }], 120000);
    expect(outcome.status).toBe('file_sent');
    expect(outcome.phase).toBe('completed');
    expect(outcome.results.map((r) => r.name)).toEqual(['a.bin', 'b.bin', 'c.bin']);
    for (const [i, path] of paths.entries()) {
      const expected = await sha256sum(path);
      expect(outcome.results[i]!.sha256).toBe(expected);
      expect(outcome.results[i]!.receivedSha256).toBe(expected);
    }
    const steps = outcome.nativeCommands.filter((c) => c !== 'write_session_event').filter((c, i, all) => c !== all[i - 1]);
    expect(steps).toEqual([
      'claim_file_transfer',
      'stage_shell_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'release_file_transfer',
    ]);
    await app.driver.inPage(
      `document.getElementById('lab')?.remove();
       document.querySelector('section[aria-label="file send"]').scrollIntoView();`,
    );
    await app.driver.shot('file-send');
  });

  it.runIf(process.env.VELTO_BENCH === '1')('benchmark: a 200 MiB staged file through the LAN block loop, against openssl dgst -sha256', async () => {
    const path = join(app.home, 'home', 'big.bin');
    const size = 200 * MIB;
    const big = Buffer.alloc(size);
    for (let i = 0; i < size; i += 4096) big.writeUInt32LE((i * 2654435761) >>> 0, i);
    writeFileSync(path, big);
    expect(await shellSend(app, [path])).toBe(0);
    const requestId = await app.driver.inPage<string | null>(PENDING_REQUEST);
    const outcome = await app.driver.inPage<FileSendOutcome>(RUN_IN_PAGE, [{ requestId }], 280000);
    expect(outcome.status).toBe('file_sent');
    expect(outcome.results[0]!.received).toBe(size);
    expect(outcome.results[0]!.sha256).toBe(await sha256sum(path));

    const started = performance.now();
    await run('openssl', ['dgst', '-sha256', path]);
    const openssl = performance.now() - started;
    const seconds = outcome.elapsedMs / 1000;
    console.log(`figure page_file_send_mb_s ${(size / 1e6 / seconds).toFixed(1)} MB/s`);
    console.log(`ratio page_file_send_vs_openssl_sha256 ${(outcome.elapsedMs / openssl).toFixed(2)}`);
  }, 300000);
});
