// A whole LAN session between two instances that share nothing but a veth pair: each side
// is a network namespace of its own (netnsPair) with its own X server and openbox, bus,
// HOME, cupsd and WebKitWebDriver (reached through a Unix-socket relay), and runs
// `velto_pages --lan`, driven only through its screens. The host shows the animated test
// card and shares by password; the controller connects by address and password, sees
// the card, sends a 200 MiB file from the file manager's "send" (`velto --shell-send`),
// swaps clipboard texts both ways (and not once "Text" is unticked), prints a page on
// the host's raw queue, and ends the connection; a second session loses its controller
// to kill -9 mid-file; then the release program starts on each side. The run prints the
// session's figures beside raw TCP on the same veth.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { translate } from '@velto/i18n';
import { launch, lineOf, REPO_ROOT, run, VELTO_EXE, WITNESS_EXE, XTOOL_EXE, type Instance } from './instance';
import { netnsPair, type NetnsPair, type NetnsSide } from './netns';
import { HOST_SIZE, QUADRANTS, Witness } from './onlinePair';
import { readPng } from './png';
import { by, Roles } from './roles';
import { SCREENSHOTS } from './webdriver';
import { viewableByRole, XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const BUILD = process.env.VELTO_BUILD_DIR ?? join(REPO_ROOT, 'build');
const CHOOSER_EXE = process.env.VELTO_CHOOSER_EXE ?? join(BUILD, 'apps/desktop/native/velto_fake_file_chooser');
// The issue's 200 MiB when benchmarks are asked for (VELTO_BENCH=1); a lean file in CI.
const BIG_BYTES = process.env.VELTO_BENCH === '1' ? 209_715_200 : 16 * 1024 * 1024;
// The session moves a file at about 1 MB/s on this veth (see the figures): a generous wait.
const FILE_WAIT_MS = process.env.VELTO_BENCH === '1' ? 900000 : 280000;
const LAN_PORT = 43897;
const TOLERANCE = 24;
const t = (key: string) => translate('en-US', key);
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

type SideName = 'host' | 'controller';

/** A private cupsd inside a namespace, as scripts/test-env --with=cups starts one; ends when its stdin closes. */
async function startCups(ns: string): Promise<{ child: ChildProcess; server: string }> {
  const child = spawn(
    'ip',
    ['netns', 'exec', ns, 'bash', join(REPO_ROOT, 'scripts/test-env'), '--with=cups', 'sh', '-c', 'echo "cups $CUPS_SERVER"; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const line = await lineOf(child.stdout!, (l) => l.startsWith('cups '));
  return { child, server: line.slice(5).trim() };
}

async function stopCups(cups: { child: ChildProcess } | undefined): Promise<void> {
  if (!cups || cups.child.exitCode !== null) return;
  const gone = new Promise((r) => cups.child.once('exit', r));
  cups.child.stdin!.end();
  await gone;
}

/** A lanWire.mjs end inside a namespace; its JSON lines in order. */
function wire(ns: string, args: string[]): { child: ChildProcess; lines: AsyncIterator<string> } {
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, join(import.meta.dirname, 'lanWire.mjs'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! })[Symbol.asyncIterator]();
  return { child, lines };
}
async function nextJson<T>(w: { lines: AsyncIterator<string> }): Promise<T> {
  const { value, done } = await w.lines.next();
  if (done) throw new Error('the wire end ended without an answer');
  return JSON.parse(value as string) as T;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

async function sha256File(path: string): Promise<string> {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk as Buffer);
  return hash.digest('hex');
}

/** A one-page PDF saying "Velto e2e page". */
async function pagePdf(): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  const page = doc.addPage([595, 842]);
  page.drawText('Velto e2e page', { x: 72, y: 760, size: 28, font: await doc.embedFont(StandardFonts.Helvetica) });
  return doc.save();
}

/**
 * In the page: the session of `role` in lan_status, once it is in one of `wanted`;
 * "ended:<error>" when it ended first, null after `limitMs` (the driver answers a script
 * within a minute, so a longer wait is several of these).
 */
const SESSION_OF = `
  const [role, wanted, limitMs] = arguments;
  for (const end = Date.now() + limitMs; Date.now() < end; ) {
    const s = await window.__VELTO__.invoke('lan_status', {});
    const entry = [s, ...(s.peers || [])].find((e) => e.role === role && e.session);
    if (entry && wanted.includes(entry.phase)) return { phase: entry.phase, id: entry.session.id, peerName: entry.peerName || '' };
    if (entry && entry.phase === 'ended') return { phase: 'ended:' + (entry.error || ''), id: entry.session.id, peerName: '' };
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;`;

type SessionSeen = { phase: string; id: string; peerName: string };

describe.skipIf(!inTestEnv)('a whole LAN session of two instances over a veth pair (scripts/test-env --with=net,display,bus,wm,cups, as root)', { timeout: 300000 }, () => {
  const root = process.getuid?.() === 0;
  let pair: NetnsPair;
  const apps: Partial<Record<SideName, Instance>> = {};
  const cups: Partial<Record<SideName, { child: ChildProcess; server: string }>> = {};
  const helpers: ChildProcess[] = [];
  let witness: Witness;
  let work: string;
  let received: string;
  let printed: string;
  let sinkPort = 0;
  let printSink: ReturnType<typeof wire>;
  let sessionId = '';
  const names = { host: 'Velto host', controller: 'Velto controller' };

  const host = () => apps.host!;
  const controller = () => apps.controller!;
  const ui = (side: SideName) => new Roles(apps[side]!.driver);
  const ns = (side: SideName): NetnsSide => pair[side];
  /** The side's own environment: display, bus, HOME and data folders, cupsd, locale. */
  const envOf = (side: SideName): NodeJS.ProcessEnv => {
    const app = apps[side]!;
    return {
      ...process.env,
      DISPLAY: app.display,
      DBUS_SESSION_BUS_ADDRESS: app.bus,
      HOME: join(app.home, 'home'),
      XDG_DATA_HOME: join(app.home, 'data'),
      XDG_CONFIG_HOME: join(app.home, 'config'),
      XDG_CACHE_HOME: join(app.home, 'cache'),
      CUPS_SERVER: cups[side]!.server,
      LANG: 'C.UTF-8',
      LANGUAGE: 'en',
      LC_ALL: 'C.UTF-8',
    };
  };
  /** Runs a program inside the side's namespace with its display, bus and cupsd. */
  const onSide = (side: SideName, cmd: string, args: string[]) => run('ip', ['netns', 'exec', ns(side).name, cmd, ...args], envOf(side));
  const spawnOnSide = (side: SideName, cmd: string, args: string[]) =>
    spawn('ip', ['netns', 'exec', ns(side).name, cmd, ...args], { env: envOf(side), stdio: ['ignore', 'pipe', 'pipe'] });
  /** Waits up to `limitMs` for the side's session of `role` to reach one of `wanted`. */
  const sessionOf = async (side: SideName, role: SideName, wanted: string[], limitMs = 120000): Promise<SessionSeen> => {
    for (const end = Date.now() + limitMs; Date.now() < end; ) {
      const seen = await apps[side]!.driver.inPage<SessionSeen | null>(SESSION_OF, [role, wanted, 40000], 50000);
      if (seen) return seen;
    }
    throw new Error(`the ${side}'s ${role} session never came to ${wanted.join(' or ')}`);
  };
  const main = async (side: SideName) => {
    await apps[side]!.driver.windowByLabel('main');
    return ui(side);
  };
  /** Waits until window `label` of the side shows `text` and answers Date.now() there. */
  const shows = async (side: SideName, text: string, timeoutMs = 60000) => {
    // In steps the driver answers within: a long wait is many short ones.
    for (const end = Date.now() + timeoutMs; Date.now() < end; ) {
      const step = Math.max(1000, Math.min(40000, end - Date.now()));
      const at = await apps[side]!.driver.until<number>(`document.body.textContent.includes(${JSON.stringify(text)}) ? Date.now() : 0`, step);
      if (at) return at;
    }
    throw new Error(`the ${side} never showed ${JSON.stringify(text)}`);
  };
  const screen = (side: SideName, name: string, label?: string) =>
    run(XTOOL_EXE, ['shot', join(SCREENSHOTS, `shell-${name}.png`), ...(label ? [label] : [])], envOf(side));

  /** The clipboard text on a side, or null while it has none. */
  const clipboard = (side: SideName) => onSide(side, 'xclip', ['-selection', 'clipboard', '-o']).catch(() => null);
  const arrives = async (side: SideName, text: string, limitMs = 60000) => {
    for (const end = Date.now() + limitMs; Date.now() < end; await pause(50)) if ((await clipboard(side)) === text) return performance.now();
    throw new Error(`the ${side}'s clipboard never held ${JSON.stringify(text)}`);
  };
  /**
   * Sets the side's clipboard; answers once the side itself reads it back. xclip forks a
   * child that stays to serve the selection, so none of our pipes go to it: waiting for
   * them to close would wait for that child.
   */
  const setClipboard = async (side: SideName, text: string) => {
    const file = join(work, `clip-${side}.txt`);
    writeFileSync(file, text);
    await new Promise<void>((done, fail) => {
      const child = spawn('ip', ['netns', 'exec', ns(side).name, 'xclip', '-selection', 'clipboard', '-i', file], { env: envOf(side), stdio: 'ignore' });
      child.once('error', fail);
      child.once('exit', (code) => (code === 0 ? done() : fail(new Error(`xclip on the ${side}: ${code}`))));
    });
    return arrives(side, text, 10000);
  };

  /** What each side shows and logs, when a case failed. */
  const explain = () =>
    onTestFailed(async () => {
      for (const side of ['host', 'controller'] as const) {
        const app = apps[side];
        if (!app) continue;
        const windows = await app.driver.labels().catch(() => new Map());
        await app.driver.shot(`e2e-lan-failed-${side}`).catch(() => undefined);
        await app.driver.windowByLabel('main', 5000).catch(() => undefined);
        const seen = await app.driver
          .inPage<unknown>(
            `const s = await window.__VELTO__.invoke('lan_status', {});
             const alerts = [...document.querySelectorAll('[role="alert"], [role="status"], .velto-error')].map((e) => e.textContent);
             return { alerts, phases: [s, ...(s.peers || [])].map((e) => [e.role, e.phase, e.error]) };`,
          )
          .catch((error: unknown) => String(error));
        console.error(`${side} ${JSON.stringify([...windows.values()])}: ${JSON.stringify(seen)}\n${app.output().slice(-3000)}`);
        if (side === 'host' && received) console.error(`received: ${JSON.stringify(readdirSync(received))}`);
      }
    });

  beforeAll(async () => {
    if (!root) return;
    work = mkdtempSync(join(tmpdir(), 'velto-lan-e2e-'));
    printed = join(work, 'printed');
    mkdirSync(printed);
    // Each side's home as a desktop user's: a downloads folder named in user-dirs.dirs,
    // where the folder chooser starts.
    const homes = { host: join(work, 'host'), controller: join(work, 'controller') };
    for (const home of Object.values(homes)) {
      for (const sub of ['home/Downloads', 'data', 'config', 'cache']) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
      writeFileSync(join(home, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${join(home, 'home', 'Downloads')}"\n`);
    }
    received = join(homes.host, 'home', 'Received');
    mkdirSync(received);
    pair = await netnsPair();
    for (const side of ['host', 'controller'] as const) cups[side] = await startCups(pair[side].name);
    // The host's raw queue prints to a socket listening in its own namespace.
    printSink = wire(pair.host.name, ['sink', '127.0.0.1', '0', printed]);
    helpers.push(printSink.child);
    sinkPort = (await nextJson<{ port: number }>(printSink)).port;
    await run('lpadmin', ['-p', 'Sink', '-E', '-v', `socket://127.0.0.1:${sinkPort}`], { ...process.env, CUPS_SERVER: cups.host!.server });
    const launched = await Promise.all(
      (['host', 'controller'] as const).map((side) =>
        launch({
          home: homes[side],
          display: 'own',
          screen: '1920x1080x24',
          wm: true,
          netns: pair[side],
          args: ['--lan'],
          env: { LANG: 'C.UTF-8', LANGUAGE: 'en', CUPS_SERVER: cups[side]!.server },
        }),
      ),
    );
    [apps.host, apps.controller] = launched;
    for (const side of ['host', 'controller'] as const) {
      await apps[side]!.driver.newSession();
      await apps[side]!.driver.windowByLabel('main');
      expect(await apps[side]!.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    }
    // The card over everything on the host's display, and the portal that answers where
    // received files go.
    const card = spawn(WITNESS_EXE, ['--animate'], { env: { ...process.env, DISPLAY: host().display }, stdio: ['ignore', 'pipe', 'inherit'] });
    helpers.push(card);
    witness = new Witness(card);
    await witness.ready;
    const chooser = spawn(CHOOSER_EXE, [received], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: host().bus }, stdio: ['pipe', 'pipe', 'inherit'] });
    helpers.push(chooser);
    await lineOf(chooser.stdout!, (l) => l === 'ready');
  }, 240000);

  afterAll(async () => {
    for (const side of ['host', 'controller'] as const) await apps[side]?.stop().catch(() => undefined);
    for (const child of helpers) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    for (const side of ['host', 'controller'] as const) await stopCups(cups[side]);
    await pair?.drop();
    if (work) rmSync(work, { recursive: true, force: true });
  }, 120000);

  it('runs as root', () => {
    expect(root, 'the LAN session test makes network namespaces and runs cupsd: run it as root (CI does)').toBe(true);
  });

  let connectClickedAt = 0;

  it('share: the host starts sharing, the controller connects by address and password, and both run the session naming each other', async () => {
    explain();
    const hostUi = await main('host');
    const start = by('button', t('identity.lanStartShare'));
    await hostUi.waitUntil(start, '!el.disabled', 60000);
    expect(await hostUi.value(by('textbox', t('identity.lanLocalAddress')))).toBe(pair.host.address);
    await hostUi.click(start);
    const password = await host().driver.until<string>(`(document.querySelector('.velto-lan-open-share input') || {}).value`, 60000);
    expect(password).toMatch(/^[0-9A-Z]{8,}$/);

    const ctl = await main('controller');
    const keys = new XInput(controller().display);
    await viewableByRole(controller().display, 'main', 60000);
    await keys.focus('main');
    for (const [label, text] of [
      [t('identity.lanRemoteAddress'), pair.host.address],
      [t('identity.password'), password!],
    ] as const) {
      const box = by('textbox', label);
      await ctl.waitFor(box);
      await ctl.focus(box);
      await keys.key('ctrl+a');
      await keys.type(text);
      await ctl.waitUntil(box, `el.value === ${JSON.stringify(text)}`);
    }
    connectClickedAt = await ctl.with<number>(by('button', t('identity.connect')), 'const at = Date.now(); el.click(); return at;');

    const hostSession = await sessionOf('host', 'host', ['active']);
    const controllerSession = await sessionOf('controller', 'controller', ['active']);
    expect([hostSession.phase, controllerSession.phase]).toEqual(['active', 'active']);
    expect(hostSession.id).toBe(controllerSession.id);
    sessionId = hostSession.id;
    names.host = controllerSession.peerName || names.host;
    names.controller = hostSession.peerName || names.controller;
    // Each names the other: the controller's card and the host's peer card.
    await (await main('controller')).waitFor(by('region', t('identity.remoteDesktop')), 60000);
    await shows('controller', names.host);
    await shows('host', names.controller);
  });

  it("screen: the controller's viewer shows the host's card, its four quadrants in an X image of the viewer", async () => {
    explain();
    const viewer = `remote-${sessionId}`;
    await controller().driver.windowByLabel(viewer, 120000);
    const first = await controller().driver.until<number>(
      `(() => { const c = document.querySelector('canvas'); return c && c.width === ${HOST_SIZE.width} && c.height === ${HOST_SIZE.height} ? Date.now() : 0; })()`,
      120000,
    );
    expect(first, 'a first frame in the viewer').not.toBeNull();
    console.log(`figure lan_connect_to_first_frame_ms ${first! - connectClickedAt} ms`);
    const probe = wire(pair.controller.name, ['connect', pair.host.address, String(LAN_PORT), '5']);
    const connects = await nextJson<{ connectMs: number[] }>(probe);
    console.log(`figure tcp_connect_veth_ms ${median(connects.connectMs).toFixed(2)} ms`);

    const file = join(SCREENSHOTS, 'shell-e2e-lan-viewer.png');
    const canvasRect = `const r = document.querySelector('canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };`;
    // The picture settles once the viewer laid out its canvas: sample until all four agree.
    let samples: number[][] = [];
    for (let tries = 0; tries < 60; tries += 1) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      await run(XTOOL_EXE, ['shot', file, viewer], envOf('controller'));
      const canvas = await controller().driver.execute<{ left: number; top: number; width: number; height: number }>(canvasRect);
      const picture = readPng(file);
      samples = QUADRANTS.map(([x, y]) =>
        picture.at(Math.round(canvas.left + ((x + 0.5) * canvas.width) / HOST_SIZE.width), Math.round(canvas.top + ((y + 0.5) * canvas.height) / HOST_SIZE.height)),
      );
      if (samples.every((px, i) => px.every((c, j) => Math.abs(c - QUADRANTS[i]![2][j]!) <= TOLERANCE))) break;
      await pause(500);
    }
    for (const [i, [x, y, rgb]] of QUADRANTS.entries()) {
      expect(samples[i], `host pixel ${x},${y}`).toSatisfy((px: number[]) => px.every((c, j) => Math.abs(c - rgb[j]!) <= TOLERANCE));
    }
    await screen('host', 'e2e-lan-host-screen');

    // Frames decoded in the viewer over 10 s of animation, as the viewer acknowledges them.
    const acks = await controller().driver.inPage<number>(
      `const channel = new BroadcastChannel('velto.remote.' + arguments[0]);
       let n = 0;
       channel.onmessage = (e) => { if (e.data && e.data.type === 'frame_ack' && e.data.decoded === true) n += 1; };
       await new Promise((r) => setTimeout(r, 10000));
       channel.close();
       return n;`,
      [sessionId],
      30000,
    );
    console.log(`figure lan_viewer_fps ${(acks / 10).toFixed(1)} fps`);
  });

  it('file: a big file from "velto --shell-send" on the controller arrive whole on the host, both views read "Verified"', async () => {
    explain();
    const big = join(work, 'big.bin');
    {
      const chunk = 8 * 1024 * 1024;
      const parts: Buffer[] = [];
      for (let at = 0; at < BIG_BYTES; at += chunk) parts.push(randomBytes(Math.min(chunk, BIG_BYTES - at)));
      writeFileSync(big, Buffer.concat(parts));
    }
    const expected = await sha256File(big);
    await onSide('controller', VELTO_EXE, ['--shell-send', big]);
    const ctl = await main('controller');
    const dialog = t('identity.shellSendTitle');
    await ctl.waitFor(by('dialog', dialog), 60000);
    // The host is the one target: chosen by its radio button.
    await controller().driver.execute(
      `const radio = document.querySelector('.velto-shell-send-targets input[type="radio"]'); if (!radio.checked) radio.click(); return null;`,
    );
    await controller().driver.shot('e2e-lan-send-dialog');
    await ctl.click(by('button', t('identity.sendFile'), dialog));

    const transfer = `transfer-${sessionId}`;
    await host().driver.windowByLabel(transfer, 60000);
    const hostUi = ui('host');
    const accept = by('button', t('identity.acceptFile'));
    await hostUi.waitUntil(accept, '!el.disabled', 60000);
    const acceptedAt = await hostUi.with<number>(accept, 'const at = Date.now(); el.click(); return at;');
    const verifiedAt = await shows('host', t('identity.fileVerified'), FILE_WAIT_MS);
    const seconds = (verifiedAt - acceptedAt) / 1000;
    const sessionRate = BIG_BYTES / 1e6 / seconds;
    console.log(`figure lan_session_file_mb_s ${sessionRate.toFixed(1)} MB/s`);

    const saved = join(received, 'big.bin');
    expect(await sha256File(saved)).toBe(expected);
    expect(readdirSync(received).filter((n) => n.endsWith('.part') || n.includes('.approved-backup'))).toEqual([]);
    await shows('host', t('identity.fileRowVerified'));
    await host().driver.shot('e2e-lan-transfer-host');
    // The controller opens its transfer window from its session card.
    await (await main('controller')).click(by('button', t('identity.fileTransfer')));
    await controller().driver.windowByLabel(transfer, 60000);
    await shows('controller', t('identity.fileRowVerified'));
    await controller().driver.shot('e2e-lan-transfer-controller');

    // The same bytes over one raw TCP connection on the same veth.
    const sink = wire(pair.host.name, ['sink', '0.0.0.0', '0']);
    helpers.push(sink.child);
    const port = (await nextJson<{ port: number }>(sink)).port;
    const sender = wire(pair.controller.name, ['send', pair.host.address, String(port), big]);
    const sent = await nextJson<{ totalMs: number; bytes: number }>(sender);
    expect((await nextJson<{ bytes: number }>(sink)).bytes).toBe(BIG_BYTES);
    sink.child.kill('SIGTERM');
    const tcpRate = BIG_BYTES / 1e6 / (sent.totalMs / 1000);
    console.log(`figure tcp_veth_mb_s ${tcpRate.toFixed(1)} MB/s`);
    console.log(`ratio lan_session_file_vs_tcp_veth ${(sessionRate / tcpRate).toFixed(3)}`);
    rmSync(saved);
  }, FILE_WAIT_MS + 120000);

  // Each side's clipboard is read and written natively; the text goes through the session.
  it('clipboard: a text set on one side reads back on the other, and not once "Text" is unticked on the host', async () => {
    explain();
    let set = await setClipboard('controller', 'Grüße vom Controller');
    let got = await arrives('host', 'Grüße vom Controller');
    console.log(`figure lan_clipboard_to_host_ms ${(got - set).toFixed(0)} ms`);
    set = await setClipboard('host', 'Antwort vom Host');
    got = await arrives('controller', 'Antwort vom Host');
    console.log(`figure lan_clipboard_to_controller_ms ${(got - set).toFixed(0)} ms`);

    // The host takes "Text" back on the controller's card.
    await main('host');
    const box = `[...document.querySelectorAll('section.velto-lan-peer label')].find((l) => l.textContent.trim() === ${JSON.stringify(t('identity.clipboardText'))})?.querySelector('input')`;
    expect(await host().driver.until<boolean>(`(() => { const b = ${box}; return !!b && !b.disabled && b.checked; })()`, 30000)).toBe(true);
    await host().driver.execute(`(${box}).click(); return null;`);
    expect(await host().driver.until<boolean>(`(${box}).checked === false`, 30000)).toBe(true);
    await setClipboard('host', 'Nicht mehr geteilt');
    await pause(3000);
    expect(await clipboard('controller')).toBe('Antwort vom Host');
  }, 180000);

  it('print: the host shares "Sink", the controller adds it and a page printed there reaches the sink', async () => {
    explain();
    for (const side of ['host', 'controller'] as const) {
      const u = await main(side);
      await u.click(by('button', t('identity.printAction')));
      await apps[side]!.driver.windowByLabel('printer-desk', 60000);
    }
    const hostDesk = host().driver;
    const sinkBox = `[...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Sink')?.querySelector('input[type="checkbox"]')`;
    expect(await hostDesk.until<boolean>(`(() => { const b = ${sinkBox}; return !!b && !b.disabled; })()`, 60000)).toBe(true);
    await hostDesk.execute(`(${sinkBox}).click(); return null;`);
    expect(await hostDesk.until<boolean>(`(${sinkBox}).checked === true`, 30000)).toBe(true);
    const ctlDesk = controller().driver;
    const add = `document.querySelector('button[aria-label=${JSON.stringify(`${t('identity.printInstall')}: Sink`)}]')`;
    expect(await ctlDesk.until<boolean>(`(() => { const b = ${add}; return !!b && !b.disabled; })()`, 60000)).toBe(true);
    await ctlDesk.execute(`(${add}).click(); return null;`);
    await shows('controller', `${t('identity.printInstalled')}: 1`);

    const queues = await onSide('controller', 'lpstat', ['-v']);
    const queue = /device for (Velto-Sink-\S+):/.exec(queues)?.[1];
    expect(queue, queues).toMatch(new RegExp(`^Velto-Sink-${sessionId}-`));
    const page = join(work, 'page.pdf');
    writeFileSync(page, await pagePdf());
    await onSide('controller', 'lp', ['-d', queue!, page]);
    const document = await nextJson<{ bytes: number; file: string }>(printSink);
    const body = readFileSync(document.file);
    expect(body.subarray(0, 5).toString('latin1')).toBe('%PDF-');
    const pdf = join(work, 'printed.pdf');
    writeFileSync(pdf, body);
    expect(await run('pdfinfo', [pdf])).toMatch(/^Pages:\s+1$/m);
    expect(await run('pdftotext', [pdf, '-'])).toContain('Velto e2e page');
    await run('pdftoppm', ['-png', '-r', '50', '-singlefile', pdf, join(SCREENSHOTS, 'shell-e2e-lan-printed-page')]);
    const sent = t('identity.printStatus_queued');
    for (const side of ['host', 'controller'] as const) {
      await apps[side]!.driver.windowByLabel('printer-desk');
      await shows(side, sent);
      await apps[side]!.driver.shot(`e2e-lan-printers-${side}`);
    }
  });

  it('end: the controller ends the connection, both sessions end, no queue of ours is left and both logs hold the session', async () => {
    explain();
    const ctl = await main('controller');
    await ctl.click(by('button', t('identity.endSession')));
    const confirm = await controller().driver.until<boolean>(`!!document.querySelector('dialog[open], [role="dialog"], [role="alertdialog"]')`, 30000);
    expect(confirm).toBe(true);
    await controller().driver.execute(
      `const d = document.querySelector('dialog[open], [role="dialog"], [role="alertdialog"]');
       [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(t('identity.endSession'))}).click(); return null;`,
    );
    // Both sides' session ends: the native side no longer lists it active, and the
    // controller's session card and the host's card of that controller are gone.
    for (const [side, card] of [
      ['controller', 'section.velto-lan-session'],
      ['host', 'section.velto-lan-peer'],
    ] as const) {
      await main(side);
      const ended = await apps[side]!.driver.inPage<boolean>(
        `const [id, card] = arguments;
         for (;;) {
           const s = await window.__VELTO__.invoke('lan_status', {});
           if (![s, ...(s.peers || [])].some((e) => e.session && e.session.id === id && e.phase === 'active') && !document.querySelector(card)) return true;
           await new Promise((r) => setTimeout(r, 50));
         }`,
        [sessionId, card],
        60000,
      );
      expect(ended, side).toBe(true);
      // An end this side's user asked for is no failure: it shows no error.
      if (side === 'controller') expect(await apps[side]!.driver.inPage<boolean>(`return !document.querySelector('[role="alert"]');`)).toBe(true);
      await apps[side]!.driver.shot(`e2e-lan-ended-${side}`);
    }
    expect(await onSide('controller', 'lpstat', ['-v']).catch(() => '')).not.toContain('Velto-');
    for (const side of ['host', 'controller'] as const) {
      const log = join(apps[side]!.home, 'data', 'velto', 'logs', 'events.jsonl');
      const events = readFileSync(log, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => (JSON.parse(l) as { record: { event: string; sessionId: string } }).record)
        .filter((e) => e.sessionId === sessionId)
        .map((e) => e.event);
      expect(events, side).toEqual(expect.arrayContaining(['connection_started', 'file_started', 'file_finished', 'connection_ended']));
    }
  });

  it('kill: a controller killed with SIGKILL mid-file leaves the host with a lost connection and no partial file', async () => {
    explain();
    const before = readdirSync(received).sort();
    const hostUi = await main('host');
    // A password admits one session: the host shares anew for a fresh one.
    const start = by('button', t('identity.lanStartShare'));
    const stop = by('button', t('identity.lanStopShare'));
    if (await hostUi.exists(stop)) await hostUi.click(stop);
    await hostUi.waitFor(start, 60000);
    await hostUi.click(start);
    const password = await host().driver.until<string>(`(document.querySelector('.velto-lan-open-share input') || {}).value`, 60000);
    const ctl = await main('controller');
    await ctl.with(
      by('textbox', t('identity.password')),
      `Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, ${JSON.stringify(password)}); el.dispatchEvent(new Event('input', { bubbles: true })); return null;`,
    );
    await ctl.click(by('button', t('identity.connect')));
    const second = await sessionOf('host', 'host', ['active']);
    expect(second.phase).toBe('active');
    expect((await sessionOf('controller', 'controller', ['active'])).id).toBe(second.id);

    await onSide('controller', VELTO_EXE, ['--shell-send', join(work, 'big.bin')]);
    const dialog = t('identity.shellSendTitle');
    await (await main('controller')).waitFor(by('dialog', dialog), 60000);
    await controller().driver.execute(`const r = document.querySelector('.velto-shell-send-targets input[type="radio"]'); if (!r.checked) r.click(); return null;`);
    await ui('controller').click(by('button', t('identity.sendFile'), dialog));
    await host().driver.windowByLabel(`transfer-${second.id}`, 60000);
    await ui('host').click(by('button', t('identity.acceptFile')));
    // Bytes are on their way once a part file grows in the folder.
    for (const end = Date.now() + 120000; ; await pause(50)) {
      const part = readdirSync(received).find((n) => n.endsWith('.part') || n.startsWith('.'));
      if (part && existsSync(join(received, part))) break;
      if (Date.now() > end) throw new Error('no bytes arrived before the kill');
    }
    await controller().kill9();
    await main('host');
    await ui('host').waitFor(by('alert', t('identity.lanConnectionLost')), 120000);
    expect(readdirSync(received).sort()).toEqual(before);
  });

  it('release: once both velto_pages stopped, "velto --lan" shows window main on each side', async () => {
    explain();
    for (const side of ['host', 'controller'] as const) {
      const app = apps[side]!;
      try {
        process.kill(app.pid, 'SIGTERM');
      } catch {
        // Already gone (the killed controller).
      }
      await app.exited;
    }
    // The card goes, so nothing covers the release program's window on the host.
    witness.child.kill('SIGTERM');
    for (const side of ['host', 'controller'] as const) {
      const release = spawnOnSide(side, VELTO_EXE, ['--lan']);
      helpers.push(release);
      await viewableByRole(apps[side]!.display, 'main', 120000);
      // Mapped before painted: the picture counts once it holds coloured pixels (the header).
      for (const end = Date.now() + 60000; ; await pause(250)) {
        const [, , coloured] = (await screen(side, `e2e-lan-release-${side}`, 'main')).trim().split(' ');
        if (Number(coloured) > 0) break;
        if (Date.now() > end) throw new Error(`the release program's window on the ${side} stayed blank`);
      }
      release.kill('SIGTERM');
    }
  });
});
