// Session printers in the real shell, measured: a 10 MiB one-page PDF printed with `lp`
// on the controller's "Velto-" queue travels through CUPS, the native printer sharing
// and both printer bridges to the host's raw queue "Sink" and the socket behind it; the
// reference is `lp -d Sink` of the same file straight to that socket. Alternating
// rounds, each timed from `lp` starting to the sink's last byte. Needs the private cupsd
// of scripts/test-env (cups). Runs only with VELTO_BENCH=1 (scripts/bench).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { mountNativeDesk, onePagePdf, Sink, startPages, tool, veltoQueues, withCups } from './printerRig';

const bench = process.env.VELTO_BENCH === '1' && !!process.env.DISPLAY && withCups;
const DOCUMENT_BYTES = 10 * 1024 * 1024;
const ROUNDS = 3;

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
};

it.skipIf(!bench)('10 MiB from lp through the session printer against lp straight to the sink', { timeout: 900000 }, async () => {
  const sink = new Sink();
  const home = mkdtempSync(join(tmpdir(), 'velto-printers-bench-'));
  await sink.start();
  await tool('lpadmin', ['-p', 'Sink', '-E', '-v', `socket://127.0.0.1:${sink.port}`]);
  const app = await startPages({ home });
  try {
    const driver = app.driver;
    await mountNativeDesk(app);
    expect(await driver.execute<boolean>(`return window.lab.printerDesk.share('host', ['Sink']);`)).toBe(true);
    expect(await driver.until<boolean>(`window.lab.printerDesk.view('controller').peer.some((p) => p.name === 'Sink')`, 30000)).toBe(true);
    await driver.inPage(`await window.lab.printerDesk.install('controller');`, [], 60000);
    const ours = await veltoQueues();
    expect(ours).toHaveLength(1);
    const queue = ours[0]![0];

    const file = join(home, 'large.pdf');
    writeFileSync(file, onePagePdf(DOCUMENT_BYTES - 2048));
    let printed = 0;
    const time = async (destination: string): Promise<{ ms: number; bytes: number }> => {
      const start = performance.now();
      await tool('lp', ['-d', destination, file]);
      const document = await sink.document(++printed);
      return { ms: performance.now() - start, bytes: document.length };
    };
    const direct: number[] = [];
    const session: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const d = await time('Sink');
      const s = await time(queue);
      expect(d.bytes).toBeGreaterThan(DOCUMENT_BYTES * 0.9);
      expect(s.bytes).toBeGreaterThan(DOCUMENT_BYTES * 0.9);
      direct.push(d.ms);
      session.push(s.ms);
      console.log(`round ${round + 1}: lp -d Sink ${d.ms.toFixed(0)} ms (${d.bytes} bytes), session printer ${s.ms.toFixed(0)} ms (${s.bytes} bytes)`);
    }
    const ms = median(session);
    console.log(`figure session_print_mb_s ${(DOCUMENT_BYTES / 1e6 / (ms / 1000)).toFixed(2)} MB/s`);
    console.log(`ratio session_print_vs_lp_sink ${(ms / median(direct)).toFixed(2)}`);
    await driver.inPage(`await window.lab.printerDesk.unmount();`, [], 60000);
  } finally {
    await app.stop({ keepHome: false });
    await tool('lpadmin', ['-x', 'Sink']).catch(() => undefined);
    await sink.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
