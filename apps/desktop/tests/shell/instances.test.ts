// Several instances of the shell side by side: two in the test's namespace keep their
// own buses and data directories (neither hands off to the other, both show window
// "main"), and one in a namespace of its own is driven over its veth address and reaches
// the test's side of the pair.
import { existsSync } from 'node:fs';
import { createServer, type Socket } from 'node:net';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { launch, run, type Instance } from './instance';
import { netnsPeer, type NetnsPeer } from './netns';
import { viewableByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const HANDOFF_NAME = 'com.velto.desktop.handoff';

async function ownsHandoffName(bus: string): Promise<boolean> {
  const reply = await run('dbus-send', [
    `--bus=${bus}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', `string:${HANDOFF_NAME}`,
  ]);
  return /boolean true/.test(reply);
}

describe.skipIf(!inTestEnv)('instances side by side (scripts/test-env --with=net,display,bus)', () => {
  const started: Instance[] = [];
  let peer: NetnsPeer | null = null;
  afterAll(async () => {
    for (const instance of started) await instance.stop();
    await peer?.drop();
  });

  it('two instances in one namespace keep separate buses and data directories', async () => {
    // The second on an X server of its own, with its own window manager.
    const [a, b] = await Promise.all([launch(), launch({ display: 'own', screen: '3840x1080x24', wm: true })]);
    started.push(a!, b!);
    for (const instance of [a!, b!]) {
      await instance.driver.newSession();
      await instance.driver.windowByLabel('main');
    }
    expect(a!.bus).not.toBe(b!.bus);
    expect(b!.display).not.toBe(a!.display);
    expect(await run('xwininfo', ['-root'], { ...process.env, DISPLAY: b!.display })).toMatch(/Width: 3840\s+Height: 1080/);
    expect(await viewableByRole(b!.display, 'main')).toMatch(/^0x/);
    expect(await ownsHandoffName(a!.bus)).toBe(true);
    expect(await ownsHandoffName(b!.bus)).toBe(true);
    // Each makes its device identity under its own XDG_DATA_HOME: two devices.
    const identities = await Promise.all(
      [a!, b!].map((i, n) =>
        i.driver.inPage<{ device_id?: string; deviceId?: string }>(`return await window.__VELTO__.invoke('get_or_create_identity', { deviceName: arguments[0] });`, [
          `Shell ${n}`,
        ]),
      ),
    );
    const ids = identities.map((i) => i.deviceId ?? i.device_id);
    expect(ids[0]).toBeTruthy();
    expect(ids[0]).not.toBe(ids[1]);
    for (const instance of [a!, b!]) expect(existsSync(join(instance.home, 'data', 'velto', 'identity.json'))).toBe(true);
  });

  it('an instance in a namespace of its own is driven over 10.x.y.1 and reaches 10.x.y.2', async () => {
    peer = await netnsPeer();
    // A listener on this side of the pair, where LAN requests go (port 43898).
    const arrived = new Promise<Socket>((resolve) => {
      const server = createServer((socket) => {
        resolve(socket);
        server.close();
      });
      server.listen(43898, peer!.localAddress);
    });
    const remote = await launch({ netns: peer });
    started.push(remote);
    expect(remote.inspector).toBe(`${peer.address}:9222`);
    await remote.driver.newSession();
    await remote.driver.windowByLabel('main');
    const addresses = await remote.driver.inPage<string[]>(`return await window.__VELTO__.invoke('lan_addresses', {});`);
    expect(addresses).toContain(peer.address);
    // A LAN request to this side: its connection arrives from the peer's address, and the
    // request ends when this side closes without an answer.
    const request = remote.driver.inPage<string>(
      `return await window.__VELTO__
         .invoke('lan_request_connect', { ip: arguments[0], deviceName: 'Shell peer', deviceId: 'ab'.repeat(32) })
         .then(() => 'connected', (e) => e);`,
      [peer.localAddress],
    );
    const socket = await arrived;
    expect(socket.remoteAddress).toBe(peer.address);
    socket.destroy();
    expect(await request).toBe('lan_connection_closed');
  });
});
