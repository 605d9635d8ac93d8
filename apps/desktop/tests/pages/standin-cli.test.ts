// @vitest-environment node
// The stand-in as a process on the fixed ports of the test builds (inside the pages run's own
// network namespace, so no other run shares them), driven through its control
// port. Busy ports fail this test; they are never skipped.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { call } from '../unit/standin/client';

const CLI = resolve(import.meta.dirname, '../standin/cli.mjs');
const PRIMARY = 'http://127.0.0.1:47801';
const CONTROL = 'http://127.0.0.1:47809';
let child: ChildProcess;
let ready: { origins: Record<string, string>; control: string };

beforeAll(async () => {
  child = spawn(process.execPath, [CLI, '--ports=47801,47802,47803,47804', '--page-origin=velto://localhost', '--control=47809'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr!.on('data', (c) => (stderr += c));
  ready = await new Promise((done, failed) => {
    createInterface({ input: child.stdout! }).once('line', (line) => done(JSON.parse(line)));
    child.once('exit', (code) => failed(new Error(`the stand-in exited with ${code}: ${stderr.trim()}`)));
  });
});

afterAll(async () => {
  if (child.exitCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  await exited;
});

const control = (path: string, body?: unknown, headers?: Record<string, string>) =>
  call(CONTROL, path, body === undefined ? { headers } : { method: 'POST', body, headers });

describe('the command-line stand-in', () => {
  it('listens on the fixed ports and answers /health', async () => {
    expect(ready).toEqual({
      origins: { primary: PRIMARY, secondary: 'http://127.0.0.1:47802', web: 'http://127.0.0.1:47803', legacy: 'http://127.0.0.1:47804' },
      control: CONTROL,
    });
    for (const origin of Object.values(ready.origins)) {
      const answer = await call(origin, '/health', { headers: { origin: 'velto://localhost' } });
      expect([answer.status, answer.body, answer.headers['access-control-allow-origin']]).toEqual([200, { status: 'ok', protocolVersion: 2 }, 'velto://localhost']);
    }
  });

  it('shows a fault set on the control port on the next request, then clears it', async () => {
    const set = await control('/control/fault', { method: 'GET', path: '/health', server: 'primary', status: 503, body: { error: 'maintenance' } });
    expect(set.status).toBe(200);
    expect(await call(PRIMARY, '/health')).toMatchObject({ status: 503, body: { error: 'maintenance' } });
    expect((await call('http://127.0.0.1:47802', '/health')).status).toBe(200);
    expect((await control('/control/fault', { clear: set.body.id })).body).toEqual({ cleared: 1 });
    expect((await call(PRIMARY, '/health')).status).toBe(200);
  });

  it('changes state, moves the clock and reports the mailbox and log', async () => {
    const account = await control('/control/state', { op: 'addAccount', args: [{ email: 'cli@example.test' }] });
    expect(account.body.result).toMatchObject({ email: 'cli@example.test' });
    const before = (await control('/control/state', { op: 'clock.now' })).body.result;
    const after = (await control('/control/state', { op: 'clock.advance', args: [3600000] })).body.result;
    expect(after - before).toBeGreaterThanOrEqual(3600000);
    expect(Date.parse((await call(PRIMARY, '/health')).headers.date!)).toBeGreaterThanOrEqual(before + 3600000 - 1000);
    expect((await control('/control/mailbox')).body).toEqual({ entries: [] });
    const log = (await control('/control/log')).body;
    expect(log.entries.filter((e: { path?: string }) => e.path === '/health').length).toBeGreaterThan(0);
    expect((await control('/control/state', { op: 'constructor' })).body.error).toBe('unknown_op');
  });

  it('refuses control requests that come from a page', async () => {
    expect((await control('/control/log', undefined, { origin: 'velto://localhost' })).status).toBe(403);
  });
});
