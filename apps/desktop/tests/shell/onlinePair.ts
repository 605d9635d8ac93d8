// Two real instances of the online application meeting through the stand-in control
// server, for the end-to-end cases: each velto_pages has an X server, a session bus, a
// HOME and data folders of its own (the controller's display has openbox); the host's
// display shows the witness's test card over everything and the witness reports every
// event the X server gives it. `connect` runs the set-up a person does in window "main":
// the host shares, the controller types the quick id and the password, the host
// approves. Both run in the test's network namespace and reach the stand-in on 127.0.0.1.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { translate, type Locale } from '@velto/i18n';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, REPO_ROOT, run, WITNESS_EXE, XTOOL_EXE, type Instance } from './instance';
import { readPng, type Picture } from './png';
import { by, Roles } from './roles';
import { viewableByRole, windowByRole, XInput } from './xinput';

export const PORTS = [47801, 47802, 47803, 47804];
export const FEATURES = { endToEnd: 1, peerTransport: 1, fileRouting: 1, diagnostics: 1, inputRecovery: 1, printing: 1, chat: 1, wallpaper: true };
export const SCREENSHOTS = join(REPO_ROOT, 'build/screenshots');

// The card's colours (velto::testing::TestCardColours): the quadrants of the first screen.
export const RED = [0xd0, 0x30, 0x30];
export const GREEN = [0x30, 0xa0, 0x40];
export const BLUE = [0x30, 0x50, 0xd0];
export const YELLOW = [0xe0, 0xc0, 0x20];
export const MAGENTA = [0xe0, 0x20, 0xe0];
/**
 * Host pixels inside each quadrant, away from the checker in the middle, the square and
 * the corners where the host's own session windows may show.
 */
export const QUADRANTS: [x: number, y: number, rgb: number[]][] = [
  [450, 400, RED],
  [1620, 200, GREEN],
  [300, 880, BLUE],
  [1620, 880, YELLOW],
];
export const HOST_SIZE = { width: 1920, height: 1080 };

export interface WitnessEvent {
  kind: 'motion' | 'button_press' | 'button_release' | 'key_press' | 'key_release';
  x: number;
  y: number;
  button?: number;
  keycode?: number;
  keysym?: number;
  text?: string;
  /** Date.now() when the line arrived here. */
  at: number;
}

export class Witness {
  readonly events: WitnessEvent[] = [];
  private waiters: (() => void)[] = [];
  window = '';
  /**
   * Settles once the witness listens. Its own reader waits for this line: a second reader
   * that closes after it (as `lineOf` does) pauses the stream and every later event is lost.
   */
  readonly ready: Promise<void>;

  constructor(readonly child: ChildProcess) {
    let listening!: () => void;
    let failed!: (error: Error) => void;
    this.ready = new Promise((done, fail) => {
      listening = done;
      failed = fail;
    });
    const lines = createInterface({ input: child.stdout! });
    lines.once('close', () => failed(new Error('the witness ended before it listened')));
    lines.on('line', (line) => {
      const value = JSON.parse(line) as Omit<WitnessEvent, 'at'> & { ready?: boolean; window?: string };
      if (value.ready) {
        this.window = value.window!;
        listening();
        return;
      }
      this.events.push({ ...value, at: Date.now() });
      for (const w of this.waiters.splice(0)) w();
    });
  }

  /** Resolves with the first event from index `from` on that passes `test`. */
  next(test: (e: WitnessEvent) => boolean, from = 0, timeoutMs = 30000): Promise<WitnessEvent> {
    return new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`the witness saw no such event (${this.events.length} events)`)), timeoutMs);
      const check = () => {
        const found = this.events.slice(from).find(test);
        if (found) {
          clearTimeout(timer);
          done(found);
        } else {
          this.waiters.push(check);
        }
      };
      check();
    });
  }
}

export interface Connected {
  sessionId: string;
  viewer: string;
  /** Date.now() in the host's page when its user approved. */
  approvedAt: number;
}

export interface Pair {
  standin: ControlServer;
  host: Instance;
  controller: Instance;
  hostUi: Roles;
  controllerUi: Roles;
  hostKeys: XInput;
  controllerKeys: XInput;
  witness: Witness;
  locale: Locale;
  t(key: string): string;
  hostLogin(): string;
  controllerLogin(): string;
  connect(by: 'driver' | 'keyboard'): Promise<Connected>;
  /** Gives the witness the host display's focus again (keys typed there go to it). */
  focusWitness(): Promise<void>;
  /** Where host pixel (x, y) shows on the controller's screen, from the viewer's canvas. */
  screenPoint(viewer: string, x: number, y: number): Promise<{ x: number; y: number }>;
  /** An XGetImage of the viewer window, with the canvas's place in it. */
  viewerPicture(viewer: string, file: string): Promise<{ picture: Picture; canvas: DOMRectLike }>;
  /** Waits in the viewer until its canvas shows the host's size and every probe's colour; answers Date.now() there. */
  viewerShows(viewer: string, probes: [number, number, number[]][], timeoutMs?: number): Promise<number | null>;
  stop(): Promise<void>;
}

export interface DOMRectLike {
  left: number;
  top: number;
  width: number;
  height: number;
}

const digits = (text: string) => text.replace(/\D/g, '');

/** VELTO_E2E_TRACE=1: each step of the set-up on stderr, to see where a run stands. */
export const trace = (step: string) => {
  if (process.env.VELTO_E2E_TRACE === '1') process.stderr.write(`[e2e ${new Date().toISOString().slice(11, 23)}] ${step}\n`);
};

/** Presses Tab in the focused window until the focused element's name is `name`. */
async function tabTo(ui: Roles, keys: XInput, name: string, limit = 40): Promise<void> {
  for (let i = 0; i < limit; i += 1) {
    if ((await ui.focusedName()) === name) return;
    await keys.key('Tab');
  }
  throw new Error(`Tab never reached ${JSON.stringify(name)} (now on ${JSON.stringify(await ui.focusedName())})`);
}

export async function startPair(options: { animate?: boolean; leaseMs?: number } = {}): Promise<Pair> {
  const standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'], features: FEATURES, leaseMs: options.leaseMs });
  const started: Instance[] = [];
  let witnessChild: ChildProcess | null = null;
  const stop = async () => {
    if (process.env.VELTO_E2E_TRACE === '1') {
      for (const [i, app] of started.entries()) process.stderr.write(`--- ${i === 0 ? 'host' : 'controller'} output\n${app.output().slice(-6000)}\n`);
    }
    witnessChild?.kill('SIGKILL');
    for (const app of started) await app.stop().catch(() => undefined);
    await standin.close();
  };
  try {
    const [host, controller] = await Promise.all([
      launch({ display: 'own', screen: '1920x1080x24' }),
      launch({ display: 'own', screen: '1920x1080x24', wm: true }),
    ]);
    started.push(host, controller);
    trace('launched');
    for (const app of started) {
      await app.driver.newSession();
      await app.driver.windowByLabel('main');
    }
    const locale: Locale = (await host.driver.execute<string>('return navigator.language;')).startsWith('tr') ? 'tr-TR' : 'en-US';
    const t = (key: string) => translate(locale, key);

    // The card over every window of the host's shell.
    witnessChild = spawn(WITNESS_EXE, options.animate ? ['--animate'] : [], { env: { ...process.env, DISPLAY: host.display }, stdio: ['ignore', 'pipe', 'inherit'] });
    const witness = new Witness(witnessChild);
    await witness.ready;
    const hostUi = new Roles(host.driver);
    const controllerUi = new Roles(controller.driver);
    const hostKeys = new XInput(host.display);
    const controllerKeys = new XInput(controller.display);
    // The logins of the latest session.
    let logins = { host: '', controller: '' };
    const seen = new Set<string>();

    // VELTO_E2E_TRACE=1: where both sides and the stand-in stand, when a step failed.
    const diagnose = async () => {
      if (process.env.VELTO_E2E_TRACE !== '1') return;
      for (const s of standin.model.sessions.values()) trace(`session ${s.id} ${s.state} ${s.reason} ${s.leaseFailure ?? ''}`);
      trace(`relay closes: ${JSON.stringify(standin.log.entries.filter((e) => e.type === 'close').slice(-6))}`);
      trace(`requests: ${JSON.stringify(standin.log.requests((r) => r.path.includes('/v2/sessions/')).slice(-12).map((r) => `${r.method} ${r.path} ${r.status} ${r.loginId}`))}`);
      for (const [name, app] of [['host', host], ['controller', controller]] as const) {
        trace(`${name} windows: ${JSON.stringify([...(await app.driver.labels()).values()])}`);
        await app.driver.windowByLabel('main');
        trace(`${name} main: ${(await app.driver.execute<string>('return document.body.textContent;')).slice(0, 1500)}`);
        await app.driver.shot(`e2e-trace-${name}-main`);
        trace(`${name} audit: ${await app.driver.execute<string>("return localStorage.getItem('velto.v2.audit');")}`);
      }
    };

    const pair: Pair = {
      standin,
      host,
      controller,
      hostUi,
      controllerUi,
      hostKeys,
      controllerKeys,
      witness,
      locale,
      t,
      hostLogin: () => logins.host,
      controllerLogin: () => logins.controller,
      focusWitness: async () => {
        await run('xdotool', ['windowfocus', '--sync', witness.window], { ...process.env, DISPLAY: host.display });
      },
      async connect(mode) {
        await host.driver.windowByLabel('main');
        await controller.driver.windowByLabel('main');
        const idField = by('textbox', t('identity.yourQuickId'));
        const share = by('button', t('identity.resumeShare'));
        // The guest sign-in runs on its own; the share card offers sharing once it is done.
        trace('share');
        if (!(await hostUi.exists(idField))) {
          await hostUi.waitFor(share, 45000);
          if (mode === 'driver') {
            await hostUi.click(share);
          } else {
            await viewableByRole(host.display, 'main', 45000);
            await hostKeys.focus('main');
            await tabTo(hostUi, hostKeys, t('identity.resumeShare'));
            await hostKeys.key('Return');
          }
        }
        await hostUi.waitUntil(idField, `/\\d/.test(el.value)`, 45000);
        const quickId = digits(await hostUi.value(idField));
        const password = await hostUi.value(by('textbox', t('identity.password')));

        trace(`shared ${quickId}`);
        // The controller types the id and the password with real keys.
        await viewableByRole(controller.display, 'main', 45000);
        await controllerKeys.focus('main');
        const idBox = by('textbox', t('identity.quickId'));
        await controllerUi.waitFor(idBox, 45000);
        const passwordBox = by('textbox', t('identity.password'));
        if (mode === 'driver') {
          // The driver fills both fields as a page's input events would.
          for (const [box, text] of [[idBox, quickId], [passwordBox, password]] as const) {
            await controllerUi.with(
              box,
              `Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);
               el.dispatchEvent(new Event('input', { bubbles: true }));
               return null;`.replace('arguments[0]', JSON.stringify(text)),
            );
          }
          await controllerUi.waitUntil(passwordBox, `el.value === ${JSON.stringify(password)}`);
          await controllerUi.click(by('button', t('identity.connect')));
        } else {
          await tabTo(controllerUi, controllerKeys, t('identity.quickId'));
          await controllerKeys.type(quickId);
          await controllerKeys.key('Tab');
          await controllerUi.waitFocused(passwordBox);
          await controllerKeys.type(password);
          await controllerUi.waitUntil(passwordBox, `el.value === ${JSON.stringify(password)}`);
          await controllerKeys.key('Return');
        }
        trace('requested');
        // The host's user approves: by a click, or Tab from "reject" to "accept" and Return.
        const dialog = by('dialog', null);
        await hostUi.waitFor(dialog, 45000).catch(async (error: unknown) => {
          await diagnose();
          throw error;
        });
        const accept = by('button', t('identity.acceptConnection'));
        let approvedAt: number;
        if (mode === 'driver') {
          await hostUi.waitUntil(accept, '!el.disabled');
          approvedAt = await hostUi.with<number>(accept, 'const at = Date.now(); el.click(); return at;');
        } else {
          await hostKeys.focus('main');
          await hostUi.waitFocused(by('button', t('identity.rejectConnection')));
          await hostKeys.key('Tab');
          await hostUi.waitFocused(accept);
          approvedAt = Date.now();
          await hostKeys.key('Return');
        }
        trace('approved');
        let sessionId = '';
        for (const end = Date.now() + 60000; !sessionId && Date.now() < end; ) {
          const found = [...standin.model.sessions.values()].find((s) => s.shareId === quickId && s.state === 'active' && !seen.has(s.id));
          if (found) sessionId = found.id;
          else await new Promise((r) => setTimeout(r, 50));
        }
        if (!sessionId) throw new Error('the session never became active at the stand-in');
        seen.add(sessionId);
        const session = standin.model.sessions.get(sessionId)!;
        logins = { host: session.hostLoginId, controller: session.controllerLoginId };
        const viewer = `remote-${sessionId}`;
        trace(`active ${sessionId}`);
        await viewableByRole(controller.display, viewer, 45000).catch(async (error: unknown) => {
          await diagnose();
          throw error;
        });
        trace('viewer shown');
        // The session's own windows on the host's display (its bar, the connections list)
        // are mapped over the card: once they show, the card goes back on top.
        for (const label of ['indicator-shared', 'connections-shared']) await viewableByRole(host.display, label, 45000);
        await run('xdotool', ['windowraise', witness.window], { ...process.env, DISPLAY: host.display });
        return { sessionId, viewer, approvedAt };
      },
      async screenPoint(viewer, x, y) {
        const id = await windowByRole(controller.display, viewer);
        if (!id) throw new Error(`no viewer ${viewer}`);
        const info = await run('xwininfo', ['-id', id], { ...process.env, DISPLAY: controller.display });
        const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)![1]);
        const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)![1]);
        await controller.driver.windowByLabel(viewer);
        const rect = await controller.driver.execute<DOMRectLike>(
          `const r = document.querySelector('canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };`,
        );
        return {
          x: Math.round(left + rect.left + ((x + 0.5) * rect.width) / HOST_SIZE.width - 0.5),
          y: Math.round(top + rect.top + ((y + 0.5) * rect.height) / HOST_SIZE.height - 0.5),
        };
      },
      async viewerPicture(viewer, file) {
        mkdirSync(SCREENSHOTS, { recursive: true });
        await run(XTOOL_EXE, ['shot', file, viewer], { ...process.env, DISPLAY: controller.display });
        await controller.driver.windowByLabel(viewer);
        const canvas = await controller.driver.execute<DOMRectLike>(
          `const r = document.querySelector('canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };`,
        );
        return { picture: readPng(file), canvas };
      },
      async viewerShows(viewer, probes, timeoutMs = 30000) {
        await controller.driver.windowByLabel(viewer, 30000).catch(async (error: unknown) => {
          await diagnose();
          throw error;
        });
        const at = await controller.driver.until<number>(
          `(() => {
             const canvas = document.querySelector('canvas');
             if (!canvas || canvas.width !== ${HOST_SIZE.width} || canvas.height !== ${HOST_SIZE.height}) return 0;
             const g = canvas.getContext('2d');
             const ok = ${JSON.stringify(probes)}.every(([x, y, rgb]) => {
               const px = g.getImageData(x, y, 1, 1).data;
               return rgb.every((c, i) => Math.abs(px[i] - c) <= 28);
             });
             return ok ? Date.now() : 0;
           })()`,
          timeoutMs,
        );
        if (at === null && process.env.VELTO_E2E_TRACE === '1') {
          await controller.driver.shot('e2e-trace-viewer');
          trace(`viewer: ${await controller.driver.execute<string>('const c = document.querySelector("canvas"); return document.body.textContent.slice(0, 400) + " canvas " + (c ? c.width + "x" + c.height : "none");')}`);
          await diagnose();
        }
        return at;
      },
      stop,
    };
    return pair;
  } catch (error) {
    await stop();
    throw error;
  }
}
