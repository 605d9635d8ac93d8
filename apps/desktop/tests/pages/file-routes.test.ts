// The file routes between two Chromium browsers (fileRoutesPair.ts): the direct route is
// proven and carries a file as binary direct blocks; with the direct peer refused, the
// stand-in's files socket carries the same file; with neither, a relay-candidate peer
// through coturn on loopback does (where coturn is installed).
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn, type ChildProcess } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { shot } from './harness';
import { fileRoutesPair, fileStatus, sendFile } from './fileRoutesPair';
import type { PeerPair } from './peerTransportPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const MIB = 1024 * 1024;
const TURN = '/usr/bin/turnserver';

describe.skipIf(!inPrivateNetwork)('file routes between two Chromium browsers (scripts/test-env --with=net)', () => {
  describe('direct', () => {
    let pair: PeerPair;
    beforeAll(async () => {
      pair = await fileRoutesPair();
    }, 120000);
    afterAll(async () => {
      await pair?.close();
    });

    it('the direct route is proven and 64 MiB arrive as binary direct blocks with the right SHA-256', async () => {
      const { sent, received } = await sendFile(pair, 64 * MIB);
      expect(sent.route).toBe('direct');
      expect(sent.binary).toBe(true);
      expect(received).toEqual({ size: 64 * MIB, sha256: sent.sha256, route: 'direct', binary: true });
      expect(sent.result).toBe('file_result');
      expect(JSON.parse(await fileStatus(pair.controller)).filePath).toBe('direct');
      await shot(pair.controller, 'file-routes');
      await shot(pair.host, 'file-routes');
    }, 240000);
  });

  describe('wss', () => {
    let pair: PeerPair;
    beforeAll(async () => {
      pair = await fileRoutesPair({ refuseDirect: true });
    }, 120000);
    afterAll(async () => {
      await pair?.close();
    });

    // 16 MiB: the sealed text route is several times slower than the binary one, and
    // this size already spans many blocks and socket frames.
    it('with the direct peer refused, the stand-in\'s files socket carries a file', async () => {
      const { sent, received } = await sendFile(pair, 16 * MIB);
      expect(sent.route).toBe('wss');
      expect(sent.binary).toBe(false);
      expect(received).toEqual({ size: 16 * MIB, sha256: sent.sha256, route: 'wss', binary: false });
      expect(JSON.parse(await fileStatus(pair.host)).filePath).toBe('wss');
    }, 300000);
  });

  describe.skipIf(!existsSync(TURN))('turn', () => {
    let pair: PeerPair;
    let coturn: ChildProcess;
    let state: string;
    beforeAll(async () => {
      // Its user database and pid file in a folder of its own, never the system's.
      state = mkdtempSync(join(tmpdir(), 'velto-coturn-'));
      coturn = spawn(
        TURN,
        ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', '--listening-port=34780', '--allow-loopback-peers', '--no-tls', '--no-dtls',
          '--lt-cred-mech', '--user=velto:velto-turn', '--realm=velto.test', '--no-cli', '--log-file=stdout', '--simple-log',
          `--userdb=${join(state, 'turndb')}`, `--pidfile=${join(state, 'turnserver.pid')}`],
        { stdio: ['ignore', 'pipe', 'ignore'] },
      );
      await new Promise<void>((resolve, reject) => {
        coturn.once('error', reject);
        coturn.once('exit', (code) => reject(new Error(`turnserver ended (${code}) before it listened`)));
        let seen = '';
        coturn.stdout!.on('data', (chunk: Buffer) => {
          // Its last start-up line: the listeners are open once the servers are counted.
          seen = (seen + chunk.toString()).slice(-4096);
          if (/Total General servers/i.test(seen)) resolve();
        });
      });
      pair = await fileRoutesPair(
        { refuseDirect: true, noFileSocket: true },
        { fileIceServers: [{ urls: 'turn:127.0.0.1:34780?transport=udp', username: 'velto', credential: 'velto-turn' }] },
      );
    }, 120000);
    afterAll(async () => {
      await pair?.close();
      coturn?.kill();
      if (state) rmSync(state, { recursive: true, force: true });
    });

    // 4 MiB: 64 blocks, four times the route's window of acknowledgements, each through
    // the relay allocations of both sides.
    it('a relay-candidate peer through coturn carries the file with relay candidates only', async () => {
      const { sent, received } = await sendFile(pair, 4 * MIB);
      expect(sent.route).toBe('turn');
      expect(received).toEqual({ size: 4 * MIB, sha256: sent.sha256, route: 'turn', binary: false });
      const signals = await pair.controller.evaluate(`window.peerTest.state.sentSignals.filter((s) => s.startsWith('turn_files/ice:'))`) as string[];
      const candidates = signals.map((s) => / typ ([a-z]+)/.exec(s)?.[1]).filter(Boolean);
      expect(candidates.length).toBeGreaterThan(0);
      expect(new Set(candidates)).toEqual(new Set(['relay']));
    }, 240000);
  });
});
