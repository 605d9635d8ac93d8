// Benchmark, under VELTO_BENCH=1 (scripts/test-env --with=net): the transfer benchmark
// between two Chromium pages moves 16 files of 4 MiB (text and random, 64 MiB) in its
// three modes; the same bytes then go over a bare negotiated data channel between the
// same connections, with a SHA-256 of each file at the receiver, as the reference; and
// the text files alone run once more to compare "adaptive" with "window" where deflate
// has something to gain.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { benchmarkBuilt, benchmarkPair, openBenchmark, type BenchmarkPair } from './fileBenchmarkPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const bench = process.env.VELTO_BENCH === '1';
const EACH = 4 * 1024 * 1024;
const TOTAL = 16 * EACH;

/** Makes the 16 files in the page (window.benchFiles) and hands them to the panel's picker. */
async function pick(page: Page, which: 'all' | 'text'): Promise<void> {
  await page.evaluate(`(() => {
    if (!window.benchFiles) {
      const line = new TextEncoder().encode('Velto transfer test: every block of this line compresses well.\\n');
      window.benchFiles = Array.from({ length: 16 }, (_, i) => {
        const bytes = new Uint8Array(${EACH});
        if (i % 2 === 0) for (let at = 0; at < bytes.length; at += line.length) bytes.set(line.subarray(0, Math.min(line.length, bytes.length - at)), at);
        else for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
        return new File([bytes], i % 2 === 0 ? 'notes-' + i + '.txt' : 'noise-' + i + '.bin');
      });
    }
    const files = window.benchFiles.filter((_, i) => ${JSON.stringify(which)} === 'all' || i % 2 === 0);
    const transfer = new DataTransfer();
    for (const f of files) transfer.items.add(f);
    const input = document.querySelector('section[aria-label^="Aktarım testi"] input[type=file]');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
  })()`);
}

interface Row {
  mode: string;
  seconds: number;
  originalBytes: number;
  encodedBytes: number;
  files: { sha256: string }[];
}

describe.skipIf(!inPrivateNetwork || !bench || !benchmarkBuilt)('transfer benchmark figures (VELTO_BENCH=1)', () => {
  let pair: BenchmarkPair;

  beforeAll(async () => {
    pair = await benchmarkPair();
  }, 60000);
  afterAll(async () => {
    await pair?.close();
  });

  it('benchmark: 64 MiB in the three modes against a bare data channel with SHA-256', { timeout: 600000 }, async () => {
    const { host, controller } = pair;
    await openBenchmark(host, 'host', 'Front desk');
    await openBenchmark(controller, 'controller', 'Bench desk');
    const hostPanel = host.getByRole('region', { name: 'Aktarım testi · Front desk' });
    await controller.getByRole('checkbox', { name: 'I am ready to receive test files in this session' }).check();
    const run = async (which: 'all' | 'text', done: number) => {
      await pick(host, which);
      await hostPanel.getByRole('button', { name: 'Testi başlat' }).click({ timeout: 20000 });
      await host.waitForFunction((n) => document.querySelectorAll('tbody tr').length === n, done, { timeout: 280000, polling: 200 });
      await hostPanel.getByRole('status').filter({ hasText: 'Test bitti; her dosya doğrulandı.' }).waitFor({ timeout: 10000 });
    };
    await run('all', 3);
    // The records, from the report button's data: the blob the panel saves.
    const rows = async (): Promise<Row[]> => {
      const [download] = await Promise.all([host.waitForEvent('download'), hostPanel.getByRole('button', { name: 'JSON raporunu kaydet' }).click()]);
      const stream = await download.createReadStream();
      const chunks: Buffer[] = [];
      for await (const chunk of stream) chunks.push(chunk as Buffer);
      return JSON.parse(Buffer.concat(chunks).toString('utf8')) as Row[];
    };
    const all = await rows();
    expect(all.map((r) => r.mode)).toEqual(['single', 'window', 'adaptive']);
    for (const r of all) expect(r.originalBytes).toBe(TOTAL);
    const expectedHashes = await host.evaluate(`Promise.all(window.benchFiles.map(async (f) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await f.arrayBuffer())), (b) => b.toString(16).padStart(2, '0')).join('')))`);
    for (const r of all) expect(r.files.map((f) => f.sha256)).toEqual(expectedHashes);

    // The reference: the same bytes on a bare negotiated channel of the same connections,
    // in messages of the same block size, and a SHA-256 of each file when it is complete.
    await controller.evaluate(`(() => {
      const dc = window.benchPc.createDataChannel('bench-raw', { negotiated: true, id: 121, ordered: true });
      dc.binaryType = 'arraybuffer';
      const state = { file: new Uint8Array(${EACH}), filled: 0, hashes: [], end: null };
      window.rawBench = state;
      dc.onmessage = (m) => {
        state.file.set(new Uint8Array(m.data), state.filled);
        state.filled += m.data.byteLength;
        if (state.filled === ${EACH}) {
          const file = state.file;
          state.file = new Uint8Array(${EACH});
          state.filled = 0;
          void crypto.subtle.digest('SHA-256', file).then((d) => { state.hashes.push(d); if (state.hashes.length === 16) state.end = performance.timeOrigin + performance.now(); });
        }
      };
    })()`);
    const rawStart = await host.evaluate(`(async () => {
      const dc = window.benchPc.createDataChannel('bench-raw', { negotiated: true, id: 121, ordered: true });
      dc.binaryType = 'arraybuffer';
      if (dc.readyState !== 'open') await new Promise((r) => dc.addEventListener('open', r, { once: true }));
      dc.bufferedAmountLowThreshold = 65536;
      const files = await Promise.all(window.benchFiles.map(async (f) => new Uint8Array(await f.arrayBuffer())));
      const t0 = performance.timeOrigin + performance.now();
      for (const bytes of files) {
        for (let at = 0; at < bytes.length; at += 49152) {
          if (dc.bufferedAmount + 49152 > 262144) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
          dc.send(bytes.subarray(at, Math.min(bytes.length, at + 49152)));
        }
      }
      return t0;
    })()`);
    await controller.waitForFunction(() => (window as never as { rawBench: { end: number | null } }).rawBench.end !== null, undefined, { timeout: 120000, polling: 100 });
    const rawSeconds = ((await controller.evaluate('window.rawBench.end')) as number - (rawStart as number)) / 1000;
    expect(rawSeconds).toBeGreaterThan(0);

    await run('text', 6);
    const textRows = (await rows()).slice(3);
    expect(textRows.map((r) => r.mode)).toEqual(['single', 'window', 'adaptive']);

    const mbs = (r: Row) => (r.originalBytes / 1e6 / r.seconds).toFixed(2);
    const [single, window, adaptive] = all as [Row, Row, Row];
    process.stdout.write(
      [
        `figure file_benchmark_single_mb_s ${mbs(single)} MB/s`,
        `figure file_benchmark_window_mb_s ${mbs(window)} MB/s`,
        `figure file_benchmark_adaptive_mb_s ${mbs(adaptive)} MB/s`,
        `figure file_benchmark_raw_channel_mb_s ${(TOTAL / 1e6 / rawSeconds).toFixed(2)} MB/s`,
        `ratio file_benchmark_window_vs_raw_channel ${(window.seconds / rawSeconds).toFixed(3)}`,
        `ratio file_benchmark_adaptive_vs_window ${(textRows[2]!.seconds / textRows[1]!.seconds).toFixed(3)}`,
        `figure file_benchmark_adaptive_text_encoded_share ${(textRows[2]!.encodedBytes / textRows[2]!.originalBytes).toFixed(4)}`,
        '',
      ].join('\n'),
    );
  });
});
