// The LAN socket's send path next to a bare fetch loop: 1000 texts of 64 KiB through
// `LocalLanSocket` (its one write chain, limits and writable wait) against the same
// texts posted one after another with plain fetch calls, to the same fake "/lan"
// endpoint of one session in the same process. The two ways alternate round by round.
import { afterAll, expect, it } from 'vitest';
import { LocalLanSocket, type LanDoors } from '../../src/v2/lan/localLan';
import { NativeTable } from '../support/nativeTable';

const TEXTS = 1000;
const TEXT_BYTES = 64 * 1024;
const ROUNDS = 7;
const ORIGIN = 'velto://localhost';

const table = new NativeTable();
table.attach({ emitTo: () => undefined, pageOrigin: () => ORIGIN });
afterAll(() => table.lan.bridge?.close());

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
// Node's fetch sends no origin; a page always does.
const withOrigin = (init: RequestInit): RequestInit => ({ ...init, headers: { ...(init.headers as Record<string, string>), origin: ORIGIN } });

it('LAN socket sends against a bare fetch loop, 1000 texts of 64 KiB', async () => {
  const session = await table.lan.openSession('host', { phase: 'active' });
  const doors: Partial<LanDoors> = {
    invoke: (command, args) => table.invoke(command, args ?? {}, 'main') as never,
    listen: () => () => undefined,
    fetch: (url, init) => fetch(url, withOrigin(init)),
  };
  const socket = new LocalLanSocket(session.id, doors);
  socket.onmessage = () => undefined;
  await socket.attach();
  const bridge = table.lan.bridge!;
  const text = JSON.stringify({ type: 'secure_record', counter: '1', data: 'A'.repeat(TEXT_BYTES - 48) });

  const drained = () =>
    new Promise<void>((resolve) => {
      const check = () => (socket.bufferedAmount === 0 && table.lan.sent.length === TEXTS ? resolve() : setImmediate(check));
      check();
    });

  async function ours(): Promise<number> {
    table.lan.sent.length = 0;
    const start = performance.now();
    for (let i = 0; i < TEXTS; i += 1) {
      await socket.waitWritable();
      socket.send(text);
    }
    await drained();
    return performance.now() - start;
  }

  async function bare(): Promise<number> {
    table.lan.sent.length = 0;
    const start = performance.now();
    for (let i = 0; i < TEXTS; i += 1) {
      // The body is built per text, as every sender must.
      const body = JSON.stringify({ action: 'send', wireString: text });
      const response = await fetch(bridge.url, withOrigin({
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${bridge.token}` },
        body,
      }));
      await response.text();
    }
    return performance.now() - start;
  }

  const oursMs: number[] = [];
  const bareMs: number[] = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    oursMs.push(await ours());
    bareMs.push(await bare());
  }
  expect(table.lan.sent).toHaveLength(TEXTS);
  expect(socket.readyState).toBe(1);
  // The first round of each warms the code up.
  const ratio = median(oursMs.slice(1)) / median(bareMs.slice(1));
  console.log(`ratio lan_bridge_send_vs_raw_fetch_64k ${ratio.toFixed(3)}`);
  socket.close();
});
