// File blocks in Chromium, on the lab page's copy of the module: packing and unpacking
// text blocks against the browser's bare compression streams over the same bytes, and
// the block encoding against the browser's built-in base64. Runs only with VELTO_BENCH=1.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launch, PageServer, type Browser } from './harness';
import { measureFileBlocks, type FileBlockFigures } from './fileBlockMeasure';

const bench = process.env.VELTO_BENCH === '1';
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  if (!bench) return;
  server = new PageServer({ dist: 'pages' });
  await server.start();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

it.skipIf(!bench)('file blocks: pack + unpack against bare deflate streams, encoding against built-in base64', { timeout: 300000 }, async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const figures = (await page.evaluate(
    `(${measureFileBlocks.toString()})(window.lab.fileBlocks, 5)`,
  )) as FileBlockFigures;
  expect(figures.compressed).toBe(1);
  expect(figures.builtinMbS).not.toBeNull();
  // Straight to the output, past the console capture of the pages project, so that each
  // summary line starts its own line.
  process.stdout.write(
    [
      `ratio file_block_pack_vs_compression_stream ${(figures.oursMs / figures.referenceMs).toFixed(3)}`,
      `figure file_block_encode_mb_s ${figures.encodeMbS.toFixed(1)} MB/s`,
      `figure base64_builtin_mb_s ${(figures.builtinMbS as number).toFixed(1)} MB/s`,
    ].join('\n') + '\n',
  );
});
