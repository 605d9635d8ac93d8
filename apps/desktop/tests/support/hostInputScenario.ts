// The host's input path as a page runs it, for tests in a browser or in the shell: the
// lab page's modules grant the native leases, open "/input" and inject a list of
// events through the host input queue, then ask for a status with a recovery id and
// release. The function is handed to the page as source text, so it uses nothing but
// its argument and `window.lab`.
import type * as HostGrant from '../../src/v2/session/hostGrant';
import type * as HostInputBridge from '../../src/v2/session/hostInputBridge';
import type * as HostInputQueue from '../../src/v2/session/hostInputQueue';
import type * as ShellModule from '../../src/lib/shell';

export interface ScenarioInput {
  sessionId: string;
  recoveryRequestId: string;
  leaseMs: number;
  context: { displayId: string; streamGeneration: string } | null;
  events: HostInputQueue.HostInputEvent[];
}

export interface ScenarioOutcome {
  granted: string;
  injected: number;
  failures: string[];
  reports: string[];
  recoveryStatus: string;
  release: string;
}

export interface ScenarioLab {
  shell: typeof ShellModule;
  hostGrant: typeof HostGrant;
  hostInputBridge: typeof HostInputBridge;
  hostInputQueue: typeof HostInputQueue;
}

/** Runs in the page. */
export async function runHostInputScenario(input: ScenarioInput): Promise<ScenarioOutcome> {
  const lab = (window as unknown as { lab: ScenarioLab }).lab;
  const s = lab.shell.shell();
  const codeOf = (e: unknown) => String((e as { code?: unknown })?.code ?? (e as Error)?.message ?? e);
  const state: HostGrant.HostGrantState = {
    sessionId: input.sessionId,
    running: true,
    deadline: performance.now() + input.leaseMs,
    consent: true,
    allowed: true,
    suspended: false,
    context: input.context,
    nativeContext: null,
    bridge: null as unknown as HostGrant.HostGrantState['bridge'],
    bridgeOpen: false,
    inputPaused: false,
    inputFailure: null,
    recovering: false,
    followSupported: false,
    chain: new lab.hostGrant.SerialChain(),
  };
  const bridge = new lab.hostInputBridge.HostInputBridge(
    input.sessionId,
    () => state.running && state.allowed && !state.suspended && performance.now() < state.deadline,
  );
  state.bridge = bridge;
  const doors: HostGrant.HostGrantDoors = {
    now: () => performance.now(),
    invoke: (command, args) => s.invoke(command, args),
    publishDesktop: () => undefined,
  };
  let granted = 'ok';
  await lab.hostGrant.grantHostInput(state, doors).catch((e) => (granted = codeOf(e)));
  const reports: string[] = [];
  const failures: string[] = [];
  const queue = new lab.hostInputQueue.HostInputQueue({
    recover: () => bridge.release(),
    report: (code) => void reports.push(code),
  });
  let injected = 0;
  let sequence = 0;
  // Each event waits for the one before, as events arriving one by one from a
  // controller would, so none is coalesced or waits long enough to go stale.
  for (const event of input.events) {
    sequence += 1;
    const diagnosticSequence = sequence;
    await new Promise<void>((done) => {
      const queued = queue.push(
        event,
        async () => {
          try {
            await bridge.inject(event, diagnosticSequence, state.nativeContext);
            injected += 1;
          } catch (e) {
            failures.push(codeOf(e));
            throw e;
          } finally {
            done();
          }
        },
        true,
      );
      if (!queued) done();
    });
  }
  await queue.stop();
  let recoveryStatus = 'ok';
  await bridge.status(input.recoveryRequestId).catch((e) => (recoveryStatus = codeOf(e)));
  let release = 'ok';
  await bridge.release().catch((e) => (release = codeOf(e)));
  (window as unknown as { hostInputBridge?: unknown }).hostInputBridge = bridge;
  return { granted, injected, failures, reports, recoveryStatus, release };
}

export interface BenchInput {
  sessionId: string;
  rounds: number;
  movesPerRound: number;
}

export interface BenchOutcome {
  /** Milliseconds per move through the queue and the bridge, in order. */
  bridge: number[];
  /** Milliseconds per bare fetch of the same body to the same endpoint. */
  bare: number[];
  failures: string[];
}

/**
 * Runs in the page: pointer moves through the host input queue and the bridge against
 * bare fetches of the same bodies to the same endpoint, in alternating phases.
 */
export async function benchHostInputBridge(input: BenchInput): Promise<BenchOutcome> {
  const lab = (window as unknown as { lab: ScenarioLab }).lab;
  const s = lab.shell.shell();
  const codeOf = (e: unknown) => String((e as { code?: unknown })?.code ?? (e as Error)?.message ?? e);
  let endpoint: { url: string; token: string } | null = null;
  const state: HostGrant.HostGrantState = {
    sessionId: input.sessionId,
    running: true,
    deadline: 0,
    consent: true,
    allowed: true,
    suspended: false,
    context: null,
    nativeContext: null,
    bridge: null as unknown as HostGrant.HostGrantState['bridge'],
    bridgeOpen: false,
    inputPaused: false,
    inputFailure: null,
    recovering: false,
    followSupported: false,
    chain: new lab.hostGrant.SerialChain(),
  };
  // The test's own opener keeps the endpoint, so the bare phase talks to the same one.
  const bridge = new lab.hostInputBridge.HostInputBridge(
    input.sessionId,
    () => performance.now() < state.deadline,
    async () => (endpoint = await s.invoke<{ url: string; token: string }>('open_host_input_bridge', { sessionId: input.sessionId })),
  );
  state.bridge = bridge;
  const doors: HostGrant.HostGrantDoors = { now: () => performance.now(), invoke: (c, a) => s.invoke(c, a), publishDesktop: () => undefined };
  const failures: string[] = [];
  const queue = new lab.hostInputQueue.HostInputQueue({ recover: () => bridge.release(), report: (code) => void failures.push(code) });
  const out: BenchOutcome = { bridge: [], bare: [], failures };
  let sequence = 0;
  const moveAt = (i: number) => ({ type: 'mouse_move' as const, x: (i % 97) / 97, y: ((i * 7) % 89) / 89 });

  const throughBridge = async (i: number) => {
    const event = moveAt(i);
    const diagnosticSequence = ++sequence;
    const started = performance.now();
    await new Promise<void>((done) => {
      const queued = queue.push(
        event,
        async () => {
          try {
            await bridge.inject(event, diagnosticSequence);
          } catch (e) {
            failures.push(codeOf(e));
          } finally {
            done();
          }
        },
        false,
      );
      if (!queued) done();
    });
    out.bridge.push(performance.now() - started);
  };
  const bare = async (i: number) => {
    const body = JSON.stringify({ action: 'inject', event: moveAt(i), diagnosticSequence: ++sequence });
    const started = performance.now();
    const response = await fetch(endpoint!.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${endpoint!.token}` },
      body,
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
    });
    await response.text();
    out.bare.push(performance.now() - started);
    if (!response.ok) failures.push(`bare ${response.status}`);
  };

  for (let round = 0; round < input.rounds; round++) {
    state.deadline = performance.now() + 30000;
    await lab.hostGrant.grantHostInput(state, doors);
    const phases = round % 2 === 0 ? [throughBridge, bare] : [bare, throughBridge];
    for (const phase of phases) {
      for (let i = 0; i < input.movesPerRound; i++) await phase(round * input.movesPerRound + i);
    }
  }
  await queue.stop();
  await bridge.release().catch((e) => failures.push(codeOf(e)));
  return out;
}
