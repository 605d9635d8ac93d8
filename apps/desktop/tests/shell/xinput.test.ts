// Keys typed through xinput.ts (XTEST) reach the window found by its role: the witness X
// client, whose role is "witness", reports what it received.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, describe, expect, it } from 'vitest';
import { lineOf, WITNESS_EXE } from './instance';
import { XInput } from './xinput';

const display = process.env.DISPLAY ?? '';

describe.skipIf(!display)('xinput.ts against the witness X client', () => {
  const witness = spawn(WITNESS_EXE, [], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
  const events: { kind: string; text?: string }[] = [];
  afterAll(() => {
    witness.kill('SIGKILL');
  });

  it('the witness reports a key typed into the window with its role', async () => {
    const ready = JSON.parse(await lineOf(witness.stdout!, (l) => l.includes('"ready"'))) as { window: string };
    const typed = new Promise<void>((resolve) => {
      createInterface({ input: witness.stdout! }).on('line', (line) => {
        events.push(JSON.parse(line));
        if (events.some((e) => e.kind === 'key_press' && e.text === 'q')) resolve();
      });
    });
    const input = new XInput(display);
    expect(await input.focus('witness')).toBe(ready.window);
    await input.type('q');
    await typed;
    expect(events.filter((e) => e.kind === 'key_press').map((e) => e.text)).toContain('q');
  });
});
