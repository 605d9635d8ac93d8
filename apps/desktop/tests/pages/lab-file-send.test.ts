// Sending files in Chromium: three 5 MiB files set on a real file input of the lab page
// go through the file engine into the page's acknowledging receiver, read slice by
// slice, hashed by the fake native table in Node. Every "file_complete" SHA-256 and the
// receiver's own digest equal Node's SHA-256 of the bytes, in LAN and online blocks.
import { createHash, randomBytes } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type * as FileSendLab from '../../src/lab/fileSendLab';
import { FakeFiles } from '../support/fakeFiles';
import { launch, PageServer, shot, type Browser } from './harness';

type Lab = { ready?: boolean; fileSend: typeof FileSendLab };

const MIB = 1024 * 1024;
const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

describe('sending files from the lab page', () => {
  const server = new PageServer({ dist: 'pages' });
  const files = new FakeFiles().define(server.table);
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it.each([
    ['LAN', undefined, 49152],
    ['online, files socket', 'wss', 65536],
  ] as const)('three picked files arrive whole (%s)', async (_what, route, block) => {
    const context = await browser.newContext({ locale: 'en-US' });
    const page: Page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
    await page.evaluate(() => void (window as unknown as { lab: Lab }).lab.fileSend.mountFilePicker());
    const picked = [
      { name: 'rapor-1.bin', mimeType: 'application/octet-stream', buffer: randomBytes(5 * MIB) },
      { name: 'Toplantı notları.txt', mimeType: 'text/plain', buffer: Buffer.from('Satır ğüşiöç. '.repeat(5 * MIB / 16)).subarray(0, 5 * MIB - 3) },
      { name: 'photo 2.raw', mimeType: 'application/octet-stream', buffer: randomBytes(5 * MIB + 1) },
    ];
    await page.getByLabel('files to send').setInputFiles(picked);

    const outcome = await page.evaluate(
      (r) => (window as unknown as { lab: Lab }).lab.fileSend.runFileSend({ route: r, verify: true }),
      route,
    );

    expect(outcome.status).toBe('file_sent');
    expect(outcome.phase).toBe('completed');
    expect(outcome.results.map((r) => r.name)).toEqual(picked.map((p) => p.name));
    outcome.results.forEach((r, i) => {
      const bytes = picked[i]!.buffer;
      expect(r.size).toBe(bytes.length);
      expect(r.sha256).toBe(sha256(bytes));
      expect(r.receivedSha256).toBe(sha256(bytes));
      expect(files.finished.get(r.transferId)).toBe(sha256(bytes));
      expect(r.largestBlock).toBe(block);
      expect(r.blocks).toBe(Math.ceil(bytes.length / block));
    });
    expect(outcome.nativeCommands.filter((c) => c === 'claim_file_transfer')).toHaveLength(1);
    expect(outcome.nativeCommands.filter((c) => c === 'release_file_transfer')).toHaveLength(1);
    expect(files.claim).toBeNull();

    await shot(page, route ? 'lab-file-send-online' : 'lab-file-send-lan');
    await context.close();
  });
});
