// The transfer benchmark between two Chromium pages of the benchmark build: 16 picked
// files (text and random) move in the three modes over a real direct WebRTC route, the
// panels show the verified rows in Turkish (host) and English (controller), and both
// saved reports parse. Small files here; file-benchmark.bench.test.ts moves 64 MiB.
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DIST, DIST_BENCHMARK, DIST_PAGES, shot } from './harness';
import { benchmarkBuilt, benchmarkPair, downloadText, openBenchmark, type BenchmarkPair } from './fileBenchmarkPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

/** Eight text files and eight random ones of `each` bytes. */
export function testFiles(each: number): { name: string; mimeType: string; buffer: Buffer }[] {
  const line = Buffer.from('Velto transfer test: every block of this line compresses well.\n');
  return Array.from({ length: 16 }, (_, i) => {
    const text = i % 2 === 0;
    const buffer = text ? Buffer.alloc(each, line) : randomBytes(each);
    return { name: text ? `notes-${i}.txt` : `noise-${i}.bin`, mimeType: 'application/octet-stream', buffer };
  });
}

/** Files of a built folder holding `text`, and its benchmark chunks. */
function scan(root: string, text: string): { holding: string[]; chunks: string[] } {
  const holding: string[] = [];
  const chunks: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else {
        if (/^activeSessionBenchmark-.*\.js$/.test(entry.name)) chunks.push(entry.name);
        if (readFileSync(path).includes(text)) holding.push(path.slice(root.length));
      }
    }
  };
  walk(root);
  return { holding, chunks };
}

describe.skipIf(![DIST, DIST_PAGES, DIST_BENCHMARK].every((d) => existsSync(join(d, 'assets'))))('what each build holds of the benchmark', () => {
  it.each([
    ['dist', DIST, false],
    ['dist-pages', DIST_PAGES, false],
    ['dist-benchmark', DIST_BENCHMARK, true],
  ])('%s: the chunk and the channel label present: %s', (_name, root, present) => {
    const label = scan(root, 'velto.file-benchmark.v1');
    const texts = scan(root, 'I am ready to receive test files');
    expect(label.chunks.length > 0).toBe(present);
    expect(label.holding.length > 0).toBe(present);
    expect(texts.holding.length > 0).toBe(present);
    if (present) expect(label.holding.filter((f) => f.endsWith('.js')).every((f) => f.includes('/activeSessionBenchmark-'))).toBe(true);
  });
});

describe.skipIf(!inPrivateNetwork || !benchmarkBuilt)('the transfer benchmark in Chromium (scripts/test-env --with=net, dist-benchmark)', () => {
  let pair: BenchmarkPair;

  beforeAll(async () => {
    pair = await benchmarkPair();
  }, 60000);
  afterAll(async () => {
    await pair?.close();
  });

  it('moves 16 files in the three modes, verifies each and saves both reports', async () => {
    const { host, controller } = pair;
    expect(pair.chunkRequests).toEqual({ host: [], controller: [] });
    await openBenchmark(host, 'host', 'Front desk');
    await openBenchmark(controller, 'controller', 'Ayşe’s laptop');
    expect(pair.chunkRequests.host).toHaveLength(1);
    expect(pair.chunkRequests.host[0]).toMatch(/^\/assets\/activeSessionBenchmark-[\w-]+\.js$/);
    const hostPanel = host.getByRole('region', { name: 'Aktarım testi · Front desk' });
    const controllerPanel = controller.getByRole('region', { name: 'Transfer test · Ayşe’s laptop' });
    await controllerPanel.getByRole('checkbox', { name: 'I am ready to receive test files in this session' }).check();
    const files = testFiles(100_000);
    await hostPanel.getByLabel('Test dosyaları').setInputFiles(files);
    const send = hostPanel.getByRole('button', { name: 'Testi başlat' });
    await send.click({ timeout: 10000 });
    await hostPanel.getByRole('status').filter({ hasText: 'Test bitti; her dosya doğrulandı.' }).waitFor({ timeout: 50000 });
    await controllerPanel.getByRole('status').filter({ hasText: 'The test finished; every file was verified.' }).waitFor({ timeout: 10000 });
    await controllerPanel.getByRole('link', { name: 'notes-0.txt' }).waitFor();

    const reports = [];
    for (const [page, panel, name] of [
      [host, hostPanel, 'JSON raporunu kaydet'],
      [controller, controllerPanel, 'Save JSON report'],
    ] as const) {
      const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name }).click()]);
      expect(download.suggestedFilename()).toBe('velto-internet-olcum.json');
      reports.push(...(JSON.parse(await downloadText(download)) as Record<string, unknown>[]));
    }
    const hashes = files.map((f, index) => ({ index, size: f.buffer.length, sha256: sha256(f.buffer) }));
    expect(reports.map((r) => `${r.direction}:${r.mode}`)).toEqual(['send:single', 'send:window', 'send:adaptive', 'receive:single', 'receive:window', 'receive:adaptive']);
    for (const r of reports) {
      expect(r.files).toEqual(hashes);
      expect(r.veltoSessionAttested).toBe(true);
      expect(r.route).toMatchObject({ local: 'host', remote: 'host' });
      expect(r.originalBytes).toBe(16 * 100_000);
    }
    // Only the text files deflate (three blocks each); the random ones stay plain.
    expect(reports[2]!.compressedBlocks).toBe(8 * 3);
    expect(reports.find((r) => r.direction === 'receive' && r.mode === 'adaptive')!.compressedBlocks).toBe(8 * 3);
    // The kept file is the picked one.
    const [kept] = await Promise.all([controller.waitForEvent('download'), controllerPanel.getByRole('link', { name: 'notes-0.txt' }).click()]);
    const keptBytes = Buffer.from(await downloadText(kept), 'utf8');
    expect(sha256(keptBytes)).toBe(hashes[0]!.sha256);

    await shot(host, 'benchmark', 'tr');
    await shot(controller, 'benchmark', 'en');
    // Closing the panel closes only the benchmark channel: the session's connection stays up.
    await host.evaluate('window.benchClose()');
    expect(await host.evaluate('document.body.innerText.includes("Aktarım testi")')).toBe(false);
    expect(await host.evaluate('window.benchPc.connectionState')).toBe('connected');
    await controllerPanel.getByRole('status').filter({ hasText: 'The test channel closed.' }).waitFor({ timeout: 10000 });
    expect(await controller.evaluate('window.benchPc.connectionState')).toBe('connected');
  });
});
