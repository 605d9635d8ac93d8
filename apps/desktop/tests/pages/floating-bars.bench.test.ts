// The shared bars in Chromium: from `publishSessionBarStatus` in window "main" to the
// controller bar's changed DOM after its next frame, against a bare broadcast post from
// "main" to a listener in the bar's window that sets one text, also after its next
// frame. Both are measured on one wall clock (the pages' time origin plus their
// monotonic time), alternating round by round. Runs only with VELTO_BENCH=1.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DIST_PAGES, launch, PageServer, type Browser } from './harness';
import { defineFloatingBarCommands } from '../support/fakeSessionWindows';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };
type Watched = Window & { __barsNext?: Promise<number> };

const bench = process.env.VELTO_BENCH === '1';
const ROUNDS = 40;
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  if (!bench) return;
  server = new PageServer({ dist: 'pages' });
  await server.start();
  defineFloatingBarCommands(server.table, (label) => server.windows.get(label));
  browser = await launch();
  const labPage = readFileSync(join(DIST_PAGES, 'lab.html'));
  await browser.context.route(
    (url) => url.pathname === '/' && url.searchParams.has('remote'),
    (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': server.csp }, body: labPage }),
  );
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

// In the bar's window: the wall time after the frame that follows the next DOM change.
function watchBar(): void {
  (window as Watched).__barsNext = new Promise<number>((resolve) => {
    const observer = new MutationObserver(() => {
      observer.disconnect();
      requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

// In the bar's window: a bare listener that sets one text, then the same frame wait.
function watchBare(): void {
  (window as Watched).__barsNext = new Promise<number>((resolve) => {
    let target = document.getElementById('bench-bare');
    if (!target) {
      target = document.createElement('span');
      target.id = 'bench-bare';
      document.body.append(target);
    }
    const element = target;
    const channel = new BroadcastChannel('velto.lab.bench.bare');
    channel.onmessage = (event: MessageEvent) => {
      channel.close();
      element.textContent = String((event.data as { round: number }).round);
      requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
    };
  });
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;

it.skipIf(!bench)('benchmark: status to the bar\'s paint against a bare broadcast', async () => {
  const session = { id: randomUUID(), host: false, peer: 'Bench desk' };
  const main = await server.open(browser.context, '/lab.html', 'main');
  await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
  await server.open(browser.context, `/?remote=${session.id}`, `remote-${session.id}`);
  await main.evaluate((s) => {
    const bars = (window as unknown as LabWindow).lab.floatingBars;
    bars.register(s);
    bars.publishStatus(s);
  }, session);
  await expect.poll(() => server.windows.get('controls-shared')?.visible, { timeout: 20000 }).toBe(true);
  const bar: Page = server.windows.get('controls-shared')!.page!;
  await bar.getByRole('combobox', { name: 'Active connections' }).waitFor();

  const ours: number[] = [];
  const bare: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    await bar.evaluate(watchBar);
    const sent = await main.evaluate(([s, r]) => (window as unknown as LabWindow).lab.floatingBars.benchPublish(s, r), [session, round] as const);
    const painted = await bar.evaluate(() => (window as Watched).__barsNext!);
    ours.push(painted - sent);
    await bar.evaluate(watchBare);
    const posted = await main.evaluate((r) => (window as unknown as LabWindow).lab.floatingBars.benchBarePost(r), round);
    const shown = await bar.evaluate(() => (window as Watched).__barsNext!);
    bare.push(shown - posted);
  }
  // The first rounds warm the pages up.
  const o = median(ours.slice(5));
  const b = median(bare.slice(5));
  console.log(`figure bars_status_to_paint_ms ${o.toFixed(2)} ms`);
  console.log(`figure bars_bare_broadcast_to_paint_ms ${b.toFixed(2)} ms`);
  console.log(`ratio bars_status_to_paint_vs_bare_broadcast ${(o / b).toFixed(3)}`);
  await main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.unregister(id), session.id);
}, 120000);
