// Host input in the real WebKitGTK shell, measured: pointer moves through the host input
// queue and the "/input" client into the real endpoint, against bare fetches of the same
// bodies with the same headers to the same endpoint, in alternating phases of one run.
// Runs only with VELTO_BENCH=1 (scripts/bench).
import { spawn, type ChildProcess } from 'node:child_process';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { benchHostInputBridge, type BenchOutcome } from '../support/hostInputScenario';
import { launch, lineOf, WITNESS_EXE, type Instance } from './instance';

const bench = process.env.VELTO_BENCH === '1' && !!process.env.DISPLAY;
const SESSION = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const ROUNDS = 6;
const MOVES_PER_ROUND = 250;

let app: Instance;
let witness: ChildProcess;

beforeAll(async () => {
  if (!bench) return;
  app = await launch({ display: 'shared' });
  await app.driver.newSession();
  await app.driver.windowByLabel('main');
  await app.driver.navigate('velto://localhost/lab.html');
  expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
  // The moves land on the witness, as they would on a desktop's window.
  witness = spawn(WITNESS_EXE, [], { env: { ...process.env, DISPLAY: app.display }, stdio: ['ignore', 'pipe', 'inherit'] });
  await lineOf(witness.stdout!, (l) => l.includes('"ready"'));
  witness.stdout!.resume();
}, 120000);
afterAll(async () => {
  witness?.kill('SIGKILL');
  await app?.stop();
});

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

it.skipIf(!bench)('moves through the queue and "/input" against bare fetches of the same bodies', { timeout: 300000 }, async () => {
  const outcome = await app.driver.inPage<BenchOutcome>(
    `return await (${benchHostInputBridge.toString()})(arguments[0]);`,
    [{ sessionId: SESSION, rounds: ROUNDS, movesPerRound: MOVES_PER_ROUND }],
    240000,
  );
  expect(outcome.failures).toEqual([]);
  expect(outcome.bridge).toHaveLength(ROUNDS * MOVES_PER_ROUND);
  expect(outcome.bare).toHaveLength(ROUNDS * MOVES_PER_ROUND);
  const sum = (a: number[]) => a.reduce((x, y) => x + y, 0);
  process.stdout.write(
    [
      `ratio host_input_bridge_vs_bare_fetch_webkit ${(sum(outcome.bridge) / sum(outcome.bare)).toFixed(3)}`,
      `figure host_input_inject_p50_ms_webkit ${percentile(outcome.bridge, 50).toFixed(2)} ms`,
      `figure host_input_inject_p99_ms_webkit ${percentile(outcome.bridge, 99).toFixed(2)} ms`,
    ].join('\n') + '\n',
  );
});
