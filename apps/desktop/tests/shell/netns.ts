// A named network namespace joined to the test's own by a veth pair: the peer end holds
// 10.x.y.1/24 there, this end 10.x.y.2/24 here (the test runs inside scripts/test-env
// --with=net, so "here" is the run's private namespace too). It is the LAN between two
// instances: one launched into the peer (launch({netns})) serves its inspector on
// 10.x.y.1 and reaches the test's side at 10.x.y.2. Names come from the test's pid (and
// a sequence number); leftovers of runs that are gone are swept first; drop() deletes it.
// Needs root (test-env runs as root, or the namespace's mapped root).
import { existsSync, readdirSync } from 'node:fs';
import { run } from './instance';

const PREFIX = 'velto-shell-';
let sequence = 0;

export interface NetnsPeer {
  /** The namespace's name (`ip netns exec <name>`). */
  readonly name: string;
  /** 10.x.y.1: the peer's address, in the namespace. */
  readonly address: string;
  /** 10.x.y.2: this side's address, in the test's namespace. */
  readonly localAddress: string;
  drop(): Promise<void>;
}

async function sweep(): Promise<void> {
  if (!existsSync('/run/netns')) return;
  for (const name of readdirSync('/run/netns')) {
    if (!name.startsWith(PREFIX)) continue;
    const pid = Number.parseInt(name.slice(PREFIX.length), 10);
    if (pid === process.pid || (pid > 0 && existsSync(`/proc/${pid}`))) continue;
    await run('ip', ['netns', 'delete', name]).catch(() => undefined);
  }
}

export async function netnsPeer(): Promise<NetnsPeer> {
  await sweep();
  const seq = sequence++;
  const name = `${PREFIX}${process.pid}-${seq}`;
  // Interface names hold at most 15 characters.
  const here = `vs${process.pid % 1000000}n${seq % 100}a`;
  const there = `vs${process.pid % 1000000}n${seq % 100}b`;
  // 10.216.0.0 to 10.247.255.0: apart from the native LAN tests' 10.16-10.215 range.
  const subnet = (process.pid * 5 + seq) % (32 * 256);
  const net = `10.${216 + Math.floor(subnet / 256)}.${subnet % 256}.`;
  const address = `${net}1`;
  const localAddress = `${net}2`;
  const steps: string[][] = [
    ['netns', 'add', name],
    ['link', 'add', here, 'type', 'veth', 'peer', 'name', there, 'netns', name],
    ['address', 'add', `${localAddress}/24`, 'dev', here],
    ['link', 'set', here, 'up'],
    ['-n', name, 'address', 'add', `${address}/24`, 'dev', there],
    ['-n', name, 'link', 'set', 'lo', 'up'],
    ['-n', name, 'link', 'set', there, 'up'],
  ];
  try {
    for (const step of steps) await run('ip', step);
  } catch (error) {
    await run('ip', ['netns', 'delete', name]).catch(() => undefined);
    throw new Error(`netnsPeer: ${(error as Error).message} (needs root and the ip tool)`);
  }
  let dropped = false;
  return {
    name,
    address,
    localAddress,
    drop: async () => {
      if (dropped) return;
      dropped = true;
      // Deleting the namespace removes its veth end, and with it the pair.
      await run('ip', ['netns', 'delete', name]);
    },
  };
}

export interface NetnsSide extends NetnsPeer {
  /**
   * Set for a side of a pair: nothing but the veth joins it to the other side, and the
   * test's own namespace reaches it only through path sockets (launch runs the driver
   * inside it, behind a Unix-socket relay).
   */
  readonly isolated: true;
}

export interface NetnsPair {
  /** 10.x.y.1 in its namespace; its `localAddress` is the controller's address. */
  readonly host: NetnsSide;
  /** 10.x.y.2 in its namespace; its `localAddress` is the host's address. */
  readonly controller: NetnsSide;
  /** Deletes both namespaces (and with them the veth pair). */
  drop(): Promise<void>;
}

/**
 * Two named namespaces joined only by a veth pair: the host end holds 10.x.y.1/24, the
 * controller end 10.x.y.2/24, `lo` is up in each, and no other link or route exists. The
 * names follow netnsPeer's (the test's pid, a sequence number, then "h" or "c"), so the
 * same sweep removes what a run that is gone left behind.
 */
export async function netnsPair(): Promise<NetnsPair> {
  await sweep();
  const seq = sequence++;
  const base = `${PREFIX}${process.pid}-${seq}`;
  const names = { host: `${base}h`, controller: `${base}c` };
  const ends = { host: `vs${process.pid % 1000000}n${seq % 100}h`, controller: `vs${process.pid % 1000000}n${seq % 100}c` };
  const subnet = (process.pid * 5 + seq) % (32 * 256);
  const net = `10.${216 + Math.floor(subnet / 256)}.${subnet % 256}.`;
  const addresses = { host: `${net}1`, controller: `${net}2` };
  const steps: string[][] = [
    ['netns', 'add', names.host],
    ['netns', 'add', names.controller],
    ['link', 'add', ends.host, 'netns', names.host, 'type', 'veth', 'peer', 'name', ends.controller, 'netns', names.controller],
  ];
  for (const side of ['host', 'controller'] as const) {
    steps.push(
      ['-n', names[side], 'address', 'add', `${addresses[side]}/24`, 'dev', ends[side]],
      ['-n', names[side], 'link', 'set', 'lo', 'up'],
      ['-n', names[side], 'link', 'set', ends[side], 'up'],
    );
  }
  const remove = async () => {
    for (const name of Object.values(names)) await run('ip', ['netns', 'delete', name]).catch(() => undefined);
  };
  try {
    for (const step of steps) await run('ip', step);
  } catch (error) {
    await remove();
    throw new Error(`netnsPair: ${(error as Error).message} (needs root and the ip tool)`);
  }
  let dropped = false;
  const drop = async () => {
    if (dropped) return;
    dropped = true;
    await remove();
  };
  const side = (which: 'host' | 'controller', other: 'host' | 'controller'): NetnsSide => ({
    name: names[which],
    address: addresses[which],
    localAddress: addresses[other],
    isolated: true,
    drop,
  });
  return { host: side('host', 'controller'), controller: side('controller', 'host'), drop };
}
