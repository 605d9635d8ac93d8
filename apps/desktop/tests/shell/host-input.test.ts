// Host input in the real WebKitGTK shell: velto_pages's lab page in window "main"
// grants the leases with the real commands, opens the real "/input" and pushes moves,
// clicks, wheel turns, keys and a 600-character text through the host input queue; the
// witness X client on the same display (its test card's square jumps to each click)
// reports what the X server delivered, in order, at the given points and as that text.
// A status with a recovery id and a release pass; once the input session is stopped,
// "/input" answers 410 or refuses.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runHostInputScenario, type ScenarioInput } from '../support/hostInputScenario';
import { launch, lineOf, REPO_ROOT, run, WITNESS_EXE, type Instance } from './instance';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

const SESSION = '5b0e8f2a-9c41-4d7e-b3a6-0f1e2d3c4b5a';
const RECOVERY = 'c0ffee00-1234-4abc-8def-001122334455';
// Characters of the test display's keyboard layout, upper case among them.
const TEXT = 'Remote input 42: The quick brown fox jumps over the lazy dog, then types [text] again. '.repeat(8).slice(0, 600);

const POINTS: [number, number][] = [
  [0.1, 0.1],
  [0.8, 0.2],
  [0.25, 0.75],
];

const EVENTS: ScenarioInput['events'] = [
  ...POINTS.map(([x, y]) => ({ type: 'mouse_move' as const, x, y })),
  { type: 'mouse_button_down', button: 'left' },
  { type: 'mouse_button_up', button: 'left' },
  { type: 'mouse_wheel', delta_x: 0, delta_y: -2 },
  { type: 'key_down', key_code: 65 },
  { type: 'key_up', key_code: 65 },
  { type: 'text_input', text: TEXT },
];

interface WitnessLine {
  kind: string;
  x: number;
  y: number;
  button?: number;
  keysym?: number;
  text?: string;
}

async function screenSize(display: string): Promise<[number, number]> {
  const info = await run('xwininfo', ['-root'], { ...process.env, DISPLAY: display });
  const width = Number(/Width: (\d+)/.exec(info)?.[1]);
  const height = Number(/Height: (\d+)/.exec(info)?.[1]);
  return [width, height];
}

describe.skipIf(!inTestEnv)('host input through the real "/input" into the witness (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let witness: ChildProcess;
  const lines: WitnessLine[] = [];
  const waiters: (() => void)[] = [];

  beforeAll(async () => {
    app = await launch({ display: 'shared' });
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    // Window "main" shows once its start-up ends; the witness maps after it, on top.
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);

    witness = spawn(WITNESS_EXE, [], { env: { ...process.env, DISPLAY: app.display }, stdio: ['ignore', 'pipe', 'inherit'] });
    await lineOf(witness.stdout!, (l) => l.includes('"ready"'));
    createInterface({ input: witness.stdout! }).on('line', (line) => {
      lines.push(JSON.parse(line) as WitnessLine);
      for (const w of waiters.splice(0)) w();
    });
    await new XInput(app.display).focus('witness');
  });
  afterAll(async () => {
    witness?.kill('SIGKILL');
    await app?.stop();
  });

  /** Resolves once a witness line passes `test`. */
  const seen = (test: (lines: WitnessLine[]) => boolean) =>
    new Promise<void>((resolve) => {
      const check = () => (test(lines) ? resolve() : waiters.push(check));
      check();
    });

  it('moves, clicks, wheel, keys and a 600-character text reach the witness in order', async () => {
    const driver = app.driver;
    const [width, height] = await screenSize(app.display);
    const outcome = await driver.inPage<Awaited<ReturnType<typeof runHostInputScenario>>>(
      `return await (${runHostInputScenario.toString()})(arguments[0]);`,
      [{ sessionId: SESSION, recoveryRequestId: RECOVERY, leaseMs: 30000, context: null, events: EVENTS } satisfies ScenarioInput],
      60000,
    );
    expect(outcome).toEqual({ granted: 'ok', injected: EVENTS.length, failures: [], reports: [], recoveryStatus: 'ok', release: 'ok' });

    const typed = () => lines.filter((l) => l.kind === 'key_press').map((l) => l.text ?? '').join('');
    await seen(() => typed().endsWith(TEXT.slice(-20)));

    // Pointer: each move lands on its point, then the click and two wheel steps down.
    const at = (x: number, y: number) => [Math.round(x * (width - 1)), Math.round(y * (height - 1))];
    const motions = lines.filter((l) => l.kind === 'motion').map((l) => [l.x, l.y]);
    expect(motions).toEqual(POINTS.map(([x, y]) => at(x, y)));
    const buttons = lines.filter((l) => l.kind.startsWith('button')).map((l) => `${l.kind} ${l.button}`);
    expect(buttons).toEqual(['button_press 1', 'button_release 1', 'button_press 5', 'button_release 5', 'button_press 5', 'button_release 5']);
    const [lastX, lastY] = at(...POINTS.at(-1)!);
    expect(lines.find((l) => l.kind === 'button_press')).toMatchObject({ x: lastX, y: lastY });

    // Keys: "a" pressed and released before the text; the text as typed.
    const kinds = lines.map((l) => l.kind);
    const firstKey = kinds.indexOf('key_press');
    expect(lines[firstKey]).toMatchObject({ keysym: 97, text: 'a' });
    expect(lines.findIndex((l) => l.kind === 'key_release')).toBeGreaterThan(firstKey);
    expect(kinds.lastIndexOf('button_release')).toBeLessThan(firstKey);
    expect(typed()).toBe('a' + TEXT);

    mkdirSync(join(REPO_ROOT, 'build/screenshots'), { recursive: true });
    await run('scrot', ['--overwrite', join(REPO_ROOT, 'build/screenshots/shell-input-witness.png')], {
      ...process.env,
      DISPLAY: app.display,
    });
  });

  it('once the input session stops, "/input" answers 410 or refuses', async () => {
    const after = await app.driver.inPage<string>(
      `const [sessionId] = arguments;
       await window.lab.shell.shell().invoke('set_host_input_session',
         { sessionId, role: 'host', active: false, inputAllowed: true, leaseMs: 0 });
       return await window.hostInputBridge.status().then(() => 'resolved', (e) => e.code || String(e));`,
      [SESSION],
    );
    expect(['input_session_expired', 'input_worker_unavailable']).toContain(after);
  });
});
