// One running instance of the real shell (velto_pages, or velto) for the shell tests,
// with everything a desktop session gives a program made private to it: its own session
// bus on a path socket (an abstract socket would stay in the namespace it was made in,
// and two instances must never hand off to each other through the bus name), its own
// HOME and XDG folders (kept when asked, for a restart on the same data directory), the
// test's display or an X server of its own with openbox on it, and its WebKit inspector
// served on a port that WebKitWebDriver attaches to (`--target`). Every process is ended
// by its own pid.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { WebDriver } from './webdriver';
import type { NetnsPeer } from './netns';

export const REPO_ROOT = resolve(import.meta.dirname, '../../../..');
const BUILD = process.env.VELTO_BUILD_DIR ?? join(REPO_ROOT, 'build');
export const PAGES_EXE = process.env.VELTO_PAGES_EXE ?? join(BUILD, 'apps/desktop/native/velto_pages');
export const VELTO_EXE = process.env.VELTO_EXE ?? join(BUILD, 'apps/desktop/native/velto');
export const WITNESS_EXE = process.env.VELTO_WITNESS_EXE ?? join(BUILD, 'apps/desktop/native/velto_x11_witness');
export const XTOOL_EXE = process.env.VELTO_XTOOL_EXE ?? join(BUILD, 'apps/desktop/native/velto_xtool');

export interface LaunchOptions {
  /** The program; velto_pages by default. */
  exe?: string;
  /** Arguments after the program's name; "--automation" is added. */
  args?: string[];
  /**
   * A folder holding this instance's home, data, config and cache folders. Given, it is
   * kept after stop() (a second launch on it restarts on the same data); absent, a fresh
   * one is made and removed by stop().
   */
  home?: string;
  /** "shared": the test's DISPLAY (scripts/test-env); "own": an Xvfb of its own. */
  display?: 'shared' | 'own';
  /** The own X server's screen, "WIDTHxHEIGHTxDEPTH"; 1920x1080x24 by default. */
  screen?: string;
  /** Starts openbox on the own X server (the shared one has it from test-env --with=wm). */
  wm?: boolean;
  /** Added to the instance's environment. */
  env?: Record<string, string>;
  /** Folders put first on the instance's PATH (a recording stub of a tool). */
  pathPrepend?: string[];
  /**
   * Runs the instance in this namespace; its inspector then listens on the peer's address.
   * In a side of netnsPair (`isolated`) the inspector and the driver listen on that
   * namespace's loopback, and the driver is reached through a Unix-socket relay.
   */
  netns?: NetnsPeer & { isolated?: boolean };
  /** Starts WebKitWebDriver on the inspector (default true). */
  driver?: boolean;
}

export interface Instance {
  readonly pid: number;
  readonly home: string;
  /** The instance's DISPLAY and DBUS_SESSION_BUS_ADDRESS. */
  readonly display: string;
  readonly bus: string;
  /** "address:port" of the inspector the driver attaches to. */
  readonly inspector: string;
  /** The driver's base URL ("http://127.0.0.1:PORT"); empty without a driver. */
  readonly driverUrl: string;
  /** The relay's Unix socket to a driver inside an isolated namespace; empty otherwise. */
  readonly driverSocket: string;
  readonly driver: WebDriver;
  /** What the program wrote to stdout and stderr so far. */
  output(): string;
  /** Settles with the exit status (or signal) when the program ends. */
  readonly exited: Promise<number | string>;
  /** Kills the program with SIGKILL (a crash), leaving its helpers and folders. */
  kill9(): Promise<number | string>;
  /** Ends the program (SIGTERM, then SIGKILL), its driver, bus and X server. */
  stop(options?: { keepHome?: boolean }): Promise<void>;
}

const children = new Set<ChildProcess>();
process.once('exit', () => {
  for (const child of children) if (child.pid && child.exitCode === null) process.kill(child.pid, 'SIGKILL');
});

function track(child: ChildProcess): ChildProcess {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

function exitOf(child: ChildProcess): Promise<number | string> {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  if (child.signalCode !== null) return Promise.resolve(child.signalCode);
  return new Promise((done) => child.once('exit', (code, signal) => done(code ?? signal ?? -1)));
}

async function end(child: ChildProcess | null, graceMs = 5000): Promise<void> {
  if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return;
  const exited = exitOf(child);
  process.kill(child.pid, 'SIGTERM');
  const timer = setTimeout(() => child.exitCode === null && child.pid && process.kill(child.pid, 'SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

/** A port nobody listens on right now, in the test's namespace. */
/**
 * Resolves once something accepts TCP connections on `host`:`port`, or rejects when the
 * process `exited` ends first or `limitMs` passes. The inspector of a loaded machine's
 * instance can take a while to listen, and a driver attached before it may never answer.
 */
export async function listening(host: string, port: number, exited: Promise<unknown>, limitMs = 120000): Promise<void> {
  let gone = false;
  void exited.then(() => (gone = true));
  const end = Date.now() + limitMs;
  for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
    const open = await new Promise<boolean>((done) => {
      const socket = connect({ host, port });
      socket.once('connect', () => (socket.destroy(), done(true)));
      socket.once('error', () => done(false));
    });
    if (open) return;
    if (gone) throw new Error(`the instance ended before ${host}:${port} listened`);
    if (Date.now() > end) throw new Error(`nothing listened on ${host}:${port}`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

export async function freePort(host = '127.0.0.1'): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, host, () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

/** Resolves with the first line of `stream` that passes `test`. */
export function lineOf(stream: NodeJS.ReadableStream, test: (line: string) => boolean): Promise<string> {
  return new Promise((done, fail) => {
    const lines = createInterface({ input: stream });
    let found = false;
    lines.on('line', (line) => {
      if (found || !test(line)) return;
      found = true;
      done(line);
      lines.close();
    });
    lines.once('close', () => found || fail(new Error('the stream ended before the line came')));
  });
}

/** Runs a program to its end; rejects with its output when it fails. */
export function run(cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env): Promise<string> {
  return new Promise((done, fail) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.once('error', fail);
    // "close", not "exit": a loaded machine may end the program before its output was read.
    child.once('close', (code) => (code === 0 ? done(out) : fail(new Error(`${cmd} ${args.join(' ')}: ${code}\n${err}`))));
  });
}

let displaySequence = 0;

/**
 * A display number whose socket path nobody holds. Every X server on the machine shares
 * /tmp/.X11-unix, but each network namespace has abstract sockets of its own, so servers
 * of other namespaces that let -displayfd pick a low number all take the same few paths,
 * each replacing the last one's. A client in another namespace (an instance launched
 * into a netns) can only reach its server through that path: it must be this server's
 * alone. Numbers from 1000 on, apart by this process's pid, are not the ones picked.
 */
function ownDisplayNumber(): number {
  for (let tries = 0; tries < 1000; tries += 1) {
    const n = 1000 + ((process.pid * 32 + displaySequence++) % 60000);
    if (!existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
  throw new Error('no free X display number from 1000 on');
}

/** A private Xvfb; resolves once it reported that it is ready. A number taken meanwhile is given up for the next. */
async function startXvfb(screen: string): Promise<{ child: ChildProcess; display: string }> {
  for (let attempt = 1; ; attempt += 1) {
    const n = ownDisplayNumber();
    const child = track(
      spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-s', '1440', '-screen', '0', screen], {
        stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      }),
    );
    try {
      const number = await lineOf(child.stdio[3] as NodeJS.ReadableStream, (l) => /^\d+$/.test(l.trim()));
      return { child, display: `:${number.trim()}` };
    } catch (error) {
      if (attempt >= 5) throw new Error(`Xvfb did not start: ${(error as Error).message}`);
    }
  }
}

/** openbox on `display`, resolved once it announced itself on the root window. */
async function startOpenbox(display: string, dir: string): Promise<ChildProcess> {
  mkdirSync(join(dir, 'openbox'), { recursive: true });
  const env = { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: dir };
  const child = track(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' }));
  // openbox says nothing when it is up; its check window on the root, which must exist and
  // name itself (a stale property of a gone manager points at nothing), is the sign.
  for (let wait = 10; ; wait = Math.min(wait * 2, 100)) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`openbox on ${display} ended`);
    const root = await run('xprop', ['-root', '-notype', '_NET_SUPPORTING_WM_CHECK'], env).catch(() => '');
    const check = /window id # (0x[0-9a-fA-F]+)/.exec(root)?.[1];
    if (check && (await run('xprop', ['-id', check, '-notype', '_NET_SUPPORTING_WM_CHECK'], env).then(() => true, () => false))) {
      return child;
    }
    await new Promise((r) => setTimeout(r, wait));
  }
}

/** A private session bus on a path socket; resolves with its address. */
async function startBus(dir: string): Promise<{ child: ChildProcess; address: string }> {
  const child = track(
    spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${join(dir, 'bus')}`, '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  const address = await lineOf(child.stdout!, (l) => l.startsWith('unix:'));
  return { child, address: address.trim() };
}

export async function launch(options: LaunchOptions = {}): Promise<Instance> {
  const exe = options.exe ?? PAGES_EXE;
  const made = options.home === undefined;
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'velto-shell-'));
  const runDir = mkdtempSync(join(tmpdir(), 'velto-run-'));
  for (const sub of ['home', 'data', 'config', 'cache']) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
  const helpers: ChildProcess[] = [];
  let display = process.env.DISPLAY ?? '';
  if (options.display === 'own') {
    const x = await startXvfb(options.screen ?? '1920x1080x24');
    helpers.push(x.child);
    display = x.display;
    if (options.wm) helpers.push(await startOpenbox(display, join(runDir, 'wm')));
  }
  if (!display) throw new Error('launch: no DISPLAY (run under scripts/test-env --with=display, or ask for display "own")');
  const bus = await startBus(runDir);
  helpers.push(bus.child);

  const isolated = options.netns?.isolated === true;
  const host = isolated ? '127.0.0.1' : (options.netns?.address ?? '127.0.0.1');
  // A fresh namespace has every port free; in the test's own, ask for one.
  const port = options.netns ? 9222 : await freePort();
  const inspector = `${host}:${port}`;
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(home, 'home'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: runDir,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    WEBKIT_INSPECTOR_SERVER: inspector,
    PATH: [...(options.pathPrepend ?? []), process.env.PATH ?? '/usr/bin:/bin'].join(':'),
    ...options.env,
  };
  delete env.WAYLAND_DISPLAY;
  // "--automation" only where a driver attaches: the release program reads any other
  // word on its start line as files handed to it for sending.
  const argv = [...(options.args ?? []), ...(options.driver === false ? [] : ['--automation'])];
  const [cmd, cmdArgs] = options.netns ? ['ip', ['netns', 'exec', options.netns.name, exe, ...argv]] : [exe, argv];
  const app = track(spawn(cmd, cmdArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  app.stdout!.on('data', (d) => (output += d));
  app.stderr!.on('data', (d) => (output += d));
  const exited = exitOf(app);

  let driverChild: ChildProcess | null = null;
  let relayChild: ChildProcess | null = null;
  let driverUrl = '';
  let driverSocket = '';
  if (options.driver !== false && isolated) {
    // Driver and inspector listen on the namespace's loopback; the test reaches the driver
    // by a path socket, so nothing but the veth joins the namespace to another. The relay
    // listens once the inspector does: a driver attached before can hang unanswered.
    const ns = options.netns!.name;
    const driverPort = 4444;
    driverSocket = join(runDir, 'driver.sock');
    relayChild = track(
      spawn('ip', ['netns', 'exec', ns, process.execPath, join(import.meta.dirname, 'unixRelay.mjs'), driverSocket, `127.0.0.1:${driverPort}`, '--await', inspector], {
        stdio: ['ignore', 'pipe', 'pipe'],
      }),
    );
    relayChild.stderr!.on('data', (d) => (output += d));
    try {
      await Promise.race([
        lineOf(relayChild.stdout!, (l) => l.trim() === 'ready'),
        exited.then(() => Promise.reject(new Error('the instance ended before its inspector listened'))),
      ]);
    } catch (error) {
      await end(relayChild);
      await end(app);
      for (const helper of helpers.reverse()) await end(helper);
      rmSync(runDir, { recursive: true, force: true });
      throw new Error(`${(error as Error).message}\n${output}`);
    }
    driverChild = track(
      spawn('ip', ['netns', 'exec', ns, 'WebKitWebDriver', `--port=${driverPort}`, `--target=${inspector}`], { stdio: ['ignore', 'pipe', 'pipe'] }),
    );
    driverChild.stdout!.on('data', (d) => (output += d));
    driverChild.stderr!.on('data', (d) => (output += d));
    driverUrl = `http://127.0.0.1:${driverPort}`;
  } else if (options.driver !== false) {
    // Over a veth link a driver attached before the inspector listens can hang unanswered.
    if (options.netns) {
      try {
        await listening(host, port, exited);
      } catch (error) {
        for (const helper of helpers.reverse()) await end(helper);
        rmSync(runDir, { recursive: true, force: true });
        throw new Error(`${(error as Error).message}\n${output}`);
      }
    }
    const driverPort = await freePort();
    driverChild = track(
      spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=${inspector}`], { stdio: ['ignore', 'pipe', 'pipe'] }),
    );
    driverChild.stdout!.on('data', (d) => (output += d));
    driverChild.stderr!.on('data', (d) => (output += d));
    driverUrl = `http://127.0.0.1:${driverPort}`;
  }
  const driver = new WebDriver(driverUrl, driverSocket || undefined);

  let stopped = false;
  const instance: Instance = {
    pid: app.pid!,
    home,
    display,
    bus: bus.address,
    inspector,
    driverUrl,
    driverSocket,
    driver,
    output: () => output,
    exited,
    kill9: async () => {
      if (app.exitCode === null && app.signalCode === null) process.kill(app.pid!, 'SIGKILL');
      return exited;
    },
    stop: async ({ keepHome = !made } = {}) => {
      if (stopped) return;
      stopped = true;
      await driver.close().catch(() => undefined);
      await end(driverChild);
      await end(relayChild);
      await end(app);
      for (const helper of helpers.reverse()) await end(helper);
      rmSync(runDir, { recursive: true, force: true });
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
  if (driverChild) {
    try {
      await driver.waitReady(() => app.exitCode !== null || app.signalCode !== null);
    } catch (error) {
      await instance.stop();
      throw new Error(`${(error as Error).message}\n${output}`);
    }
  }
  return instance;
}
