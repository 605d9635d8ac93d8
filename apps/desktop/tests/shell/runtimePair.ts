// One shell on the lab page running a host and a controller session runtime of one
// stand-in session (window.runtimePair, from the lab's sessionRuntimeLab), each on a
// client of its own login; for the runtime's shell case and its benchmark.
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';

export const PORTS = [47801, 47802, 47803, 47804];

export interface SideState {
  phase: string;
  rtt: number;
  opens: number;
  pongs: number;
  stops: string[];
  closes: string[];
}
export type RuntimeSides = { host: SideState; controller: SideState };

export interface RuntimeFixture {
  standin: ControlServer;
  app: Instance;
  hostLogin: string;
  controllerLogin: string;
  sessionId: string;
  tokens: { host: string; controller: string };
  stop(): Promise<void>;
}

/** Both sides' state as the lab pair reports it (a WebDriver script body). */
export const RUNTIME_STATE = `const p = window.runtimePair; const s = p.state();
  const side = (x, snap) => ({ phase: snap.phase, rtt: snap.stats.rtt, opens: x.opens, pongs: x.pongs, stops: x.stops.slice(), closes: x.closes.slice() });
  return { host: side(p.host, s.host), controller: side(p.controller, s.controller) };`;

/** The stand-in, one shell on the lab page, and a runtime pair started on a new session. */
export async function runtimeFixture(): Promise<RuntimeFixture> {
  const standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'] });
  let app: Instance | null = null;
  const stop = async () => {
    await app?.driver.inPage('await window.lab.sessionRuntimeLab.shutdownRuntimePair();').catch(() => undefined);
    await app?.stop();
    await standin.close();
  };
  try {
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    if (!(await app.driver.until<boolean>('window.lab && window.lab.ready'))) throw new Error('the lab page never got ready');
    const model = standin.model;
    const host = model.guest({ deviceId: 'a1'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c2'.repeat(32), name: 'Controller desk' });
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const tokens = { host: host.token, controller: controller.token };
    // The host starts on its user's consent and tells the server it is ready; the
    // controller starts once the server calls the session active.
    await app.driver.inPage(
      `window.runtimePair = await window.lab.sessionRuntimeLab.startRuntimePair({ origin: arguments[0], session: arguments[1], tokens: arguments[2] });`,
      [standin.origins.primary, { ...model.sessionRecord(made), peerTransportConnected: true }, tokens],
    );
    for (const end = Date.now() + 30000; model.sessions.get(made.id)!.state !== 'active'; ) {
      if (Date.now() > end) throw new Error('the host runtime never told the server it was ready');
      await new Promise((r) => setTimeout(r, 50));
    }
    await app.driver.inPage(`window.runtimePair.update(arguments[0]);`, [{ ...model.sessionRecord(model.sessions.get(made.id)!), peerTransportConnected: true }]);
    return { standin, app, hostLogin: host.login.id, controllerLogin: controller.login.id, sessionId: made.id, tokens, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
