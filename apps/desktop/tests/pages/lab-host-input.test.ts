// The host input path in Chromium: the lab page in window "main" grants the leases on
// the fake native table, opens the stand-in "/input" (which admits only the page's own
// origin, after a CORS preflight) and injects moves, clicks, wheel, keys and a
// 600-character text through the host input queue, in order and as that text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defineHostInputCommands } from '../support/fakeInputEndpoint';
import { runHostInputScenario, type ScenarioInput } from '../support/hostInputScenario';
import { launch, PageServer, shot, type Browser } from './harness';

const SESSION = '3d5f7a9b-1c2e-4f60-8a1b-2c3d4e5f6a7b';
const GEN = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const RECOVERY = 'a1b2c3d4-0000-4000-8000-00000000000f';
const TEXT = 'Satır ğüşiöç ÇĞİÖŞÜ 😀 the quick brown fox; '.repeat(20).slice(0, 600);

const EVENTS: ScenarioInput['events'] = [
  { type: 'mouse_move', x: 0.1, y: 0.1 },
  { type: 'mouse_move', x: 0.75, y: 0.25 },
  { type: 'mouse_button_down', button: 'left' },
  { type: 'mouse_button_up', button: 'left' },
  { type: 'mouse_wheel', delta_x: 0, delta_y: -120 },
  { type: 'key_down', key_code: 16 },
  { type: 'key_down', key_code: 65 },
  { type: 'key_up', key_code: 65 },
  { type: 'key_up', key_code: 16 },
  // Dropped on the host: the injector takes key codes up to 254.
  { type: 'key_down', key_code: 255 },
  { type: 'text_input', text: TEXT },
];

function pieces(text: string): string[] {
  const points = [...text];
  const out: string[] = [];
  for (let i = 0; i < points.length; i += 128) out.push(points.slice(i, i + 128).join(''));
  return out;
}

describe('host input on the lab page', () => {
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

  it('grants, injects in order through "/input", passes status and release, and is refused once the session stops', async () => {
    const model = defineHostInputCommands(server.table, server.origin);
    try {
      const context = await browser.newContext({ locale: 'en-US' });
      const page = await server.open(context, '/lab.html', 'main');
      await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
      const outcome = await page.evaluate(runHostInputScenario, {
        sessionId: SESSION,
        recoveryRequestId: RECOVERY,
        leaseMs: 30000,
        context: { displayId: 'DP-1', streamGeneration: GEN },
        events: EVENTS,
      });
      expect(outcome).toEqual({
        granted: 'ok',
        injected: EVENTS.length - 1,
        failures: [],
        reports: [],
        recoveryStatus: 'ok',
        release: 'ok',
      });
      expect(server.calls.map((c) => c.command).filter((c) => c.startsWith('set_host') || c === 'open_host_input_bridge')).toEqual([
        'set_host_capture_session',
        'set_host_input_session',
        'set_host_input_display',
        'open_host_input_bridge',
      ]);
      const [endpoint] = model.endpoints;
      expect(endpoint).toBeDefined();
      const text = EVENTS.at(-1) as { text: string };
      expect(endpoint!.injected).toEqual([
        ...EVENTS.slice(0, -2),
        ...pieces(text.text).map((t) => ({ type: 'text_input', text: t })),
      ]);
      expect(endpoint!.injected.slice(-5).map((e) => e.text).join('')).toBe(TEXT);
      expect(endpoint!.actions.slice(-2)).toEqual([{ action: 'status', recoveryRequestId: RECOVERY }, { action: 'release' }]);
      // The page's own origin on every request, the preflight before the first POST.
      expect(endpoint!.requests[0]).toMatchObject({ method: 'OPTIONS' });
      expect(new Set(endpoint!.requests.map((r) => r.origin))).toEqual(new Set([server.origin]));

      // Stopping the native input session ends the endpoint: the page's next request fails.
      const after = await page.evaluate(async (sessionId) => {
        const lab = (window as unknown as { lab: { shell: typeof import('../../src/lib/shell') } }).lab;
        await lab.shell.shell().invoke('set_host_input_session', { sessionId, role: 'host', active: false, inputAllowed: true, leaseMs: 0 });
        const bridge = (window as unknown as { hostInputBridge: { status(): Promise<unknown> } }).hostInputBridge;
        return bridge.status().then(
          () => 'resolved',
          (e: { code?: string }) => e.code ?? 'failed',
        );
      }, SESSION);
      expect(['input_session_expired', 'input_worker_unavailable']).toContain(after);
      expect(endpoint!.stopped).toBe(true);

      await page.evaluate(
        ({ outcome, injected }) => {
          const table = document.createElement('table');
          table.setAttribute('aria-label', 'host input');
          const rows: [string, string][] = [
            ['grant', outcome.granted],
            ['injected', String(outcome.injected)],
            ['injections at the endpoint (the text in pieces)', String(injected)],
            ['status with recovery id', outcome.recoveryStatus],
            ['release', outcome.release],
          ];
          for (const [k, v] of rows) {
            const tr = document.createElement('tr');
            for (const text of [k, v]) {
              const td = document.createElement('td');
              td.textContent = text;
              tr.append(td);
            }
            table.append(tr);
          }
          document.getElementById('lab')?.append(table);
        },
        { outcome, injected: endpoint!.injected.length },
      );
      await shot(page, 'lab-host-input');
      await context.close();
    } finally {
      model.stopAll();
    }
  });
});
