// Receiving files in Chromium: two lab pages in two browser contexts are the two ends of
// one session, each over its own page server and fake native table (the receiver's
// writes go to the fake disk in Node). The host page sends three picked files as one
// batch; the test carries every message from one page to the other, in order. The
// controller page accepts once; every saved file's SHA-256 equals Node's SHA-256 of the
// picked bytes, and so does every "file_complete".
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type * as FileReceiveLab from '../../src/lab/fileReceiveLab';
import { FakeFiles } from '../support/fakeFiles';
import { launch, PageServer, shot, type Browser } from './harness';

type Lab = { ready?: boolean; fileReceive: typeof FileReceiveLab };
type Payload = Record<string, unknown> & { type: string };

const MIB = 1024 * 1024;
const FOLDER = '/home/user/Downloads';
const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

describe('receiving files between two lab pages', () => {
  const hostServer = new PageServer({ dist: 'pages' });
  const controllerServer = new PageServer({ dist: 'pages' });
  const hostFiles = new FakeFiles().define(hostServer.table);
  const controllerFiles = new FakeFiles().define(controllerServer.table);
  let browser: Browser;

  beforeAll(async () => {
    await hostServer.start();
    await controllerServer.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await hostServer.stop();
    await controllerServer.stop();
  });

  /** Carries every message `from` sends to `to`, one after the other, in order. */
  async function wire(from: Page, to: Page, sent: Payload[]): Promise<void> {
    let chain = Promise.resolve();
    await from.exposeFunction('labFileWire', (payload: Payload) => {
      sent.push(payload);
      chain = chain.then(() =>
        to.evaluate((p) => (window as unknown as { lab: Lab }).lab.fileReceive.deliverFileMessage(p), payload).catch(() => undefined),
      );
      return chain;
    });
  }

  async function open(server: PageServer, title: string): Promise<Page> {
    const context = await browser.newContext({ locale: 'en-US' });
    const page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
    await page.evaluate((t) => (window as unknown as { lab: Lab }).lab.fileReceive.mountFileEnd(t), title);
    return page;
  }

  it.each([
    ['LAN', undefined],
    ['online, files socket', 'wss'],
  ] as const)('three files of one batch are saved whole (%s)', async (_what, route) => {
    controllerFiles.disk.clear();
    const host = await open(hostServer, 'host: sending');
    const controller = await open(controllerServer, 'controller: receiving');
    try {
    const fromHost: Payload[] = [];
    const fromController: Payload[] = [];
    await wire(host, controller, fromHost);
    await wire(controller, host, fromController);
    const sessionId = randomUUID();
    for (const [page, role] of [
      [host, 'host'],
      [controller, 'controller'],
    ] as const) {
      await page.evaluate(
        (o) => (window as unknown as { lab: Lab }).lab.fileReceive.openFileEnd(o),
        { role, sessionId, ...(route ? { route } : {}) } as FileReceiveLab.FileEndOptions,
      );
    }
    const picked = [
      { name: 'rapor-1.bin', mimeType: 'application/octet-stream', buffer: randomBytes(3 * MIB + 5) },
      { name: 'Toplantı notları.txt', mimeType: 'text/plain', buffer: Buffer.from('Satır ğüşiöç. '.repeat(MIB / 16)).subarray(0, MIB - 3) },
      { name: 'photo 2.raw', mimeType: 'application/octet-stream', buffer: randomBytes(100_000) },
    ];
    await host.getByLabel('files to send').setInputFiles(picked);
    await host.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.sendPickedFiles());

    const offered = await controller.evaluate(() =>
      (window as unknown as { lab: Lab }).lab.fileReceive.waitFileEnd((s) => s.offered !== null),
    );
    expect(offered).toMatchObject({ offered: 'rapor-1.bin', phase: 'offered' });
    await controller.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.acceptShownOffer());
    const done = await controller.evaluate(() =>
      (window as unknown as { lab: Lab }).lab.fileReceive.waitFileEnd((s) => s.phase === 'completed' || s.phase === 'failed' || s.phase === 'cancelled'),
    );
    const sent = await host.evaluate(() =>
      (window as unknown as { lab: Lab }).lab.fileReceive.waitFileEnd((s) => s.status === 'file_sent' || s.phase === 'failed' || s.phase === 'cancelled'),
    );
    await controller.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.fileEndIdle());
    await host.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.fileEndIdle());

    expect(done.phase).toBe('completed');
    expect(sent.phase).toBe('completed');
    expect(done.rows.map((r) => [r.name, r.state, r.savedName])).toEqual(picked.map((p) => [p.name, 'verified', p.name]));
    const completes = fromHost.filter((p) => p.type === 'file_complete');
    picked.forEach((p, i) => {
      const saved = controllerFiles.disk.get(`${FOLDER}/${p.name}`);
      expect(saved).toBeDefined();
      expect(sha256(saved!)).toBe(sha256(p.buffer));
      expect(completes[i]!.sha256).toBe(sha256(p.buffer));
    });
    const { nativeCommands: commands } = await controller.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.fileEndState());
    expect(commands.filter((c) => c === 'choose_file_receive_folder')).toHaveLength(1);
    expect(commands.filter((c) => c === 'claim_file_transfer')).toHaveLength(1);
    expect(commands.filter((c) => c === 'release_file_transfer')).toHaveLength(1);
    expect(fromController.filter((p) => p.type === 'file_cancel')).toEqual([]);
    expect(controllerFiles.claim).toBeNull();
    expect(hostFiles.claim).toBeNull();

    await shot(controller, route ? 'lab-file-receive-online' : 'lab-file-receive-lan');
    } finally {
      for (const page of [host, controller]) {
        await page.evaluate(() => (window as unknown as { lab: Lab }).lab.fileReceive.closeFileEnd()).catch(() => undefined);
        await page.context().close();
      }
    }
  });
});
