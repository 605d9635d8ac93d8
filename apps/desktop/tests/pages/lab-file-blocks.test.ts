// File blocks in Chromium: the lab page's copy of the block module packs and unpacks
// through the browser's own compression streams and base64, and cuts off a stream that
// inflates past its block.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, PageServer, shot, type Browser } from './harness';
import { checkOutcome, runCases, showOutcome, type Lab } from './fileBlockCases';

describe('file blocks on the lab page', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  for (const locale of ['tr-TR', 'en-US'] as const) {
    it(`round-trips text and random blocks and stops a zero bomb (${locale})`, async () => {
      const context = await browser.newContext({ locale });
      const page: Page = await server.open(context, '/lab.html', 'main');
      await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
      const outcome = await page.evaluate(runCases);

      checkOutcome(outcome);

      await page.evaluate(showOutcome, outcome);
      await shot(page, 'lab-file-blocks');
      await context.close();
    });
  }
});
