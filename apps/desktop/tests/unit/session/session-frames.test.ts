// Frames and monitors of a session, host and controller, under fake timers against a
// fake native side whose `next_screen_frame` the test feeds.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ControllerFrames,
  HostFrames,
  systemClock,
  type FrameSessionTools,
  type ViewerFrame,
} from '../../../src/v2/session/sessionFrames';
import type { SessionPayload } from '../../../src/v2/session/sessionMessages';

const SESSION = '3c1e5b8a-4d2f-4a6b-9c7e-1f2a3b4c5d6e';

interface Display {
  id: string;
  name: string;
  left: number;
  top: number;
  width: number;
  height: number;
  is_primary: boolean;
}

const screen = (id: string, left: number, primary = false): Display => ({ id, name: id, left, top: 0, width: 1920, height: 1080, is_primary: primary });

class FakeSide {
  displays: Display[] = [screen('DP-1', 0, true), screen('DP-2', 1920)];
  frames: unknown[] = [];
  failNext: string | null = null;
  calls: { command: string; args?: Record<string, unknown> }[] = [];
  sent: SessionPayload[] = [];
  sequence = 0;
  stopped: string | null = null;
  uuids = 0;
  captureStarts: (() => void)[] = [];
  holdCapture = false;
  capture: { displayId?: string; streamGeneration?: string } = {};
  timestamp = 1000;

  tools(): FrameSessionTools {
    return {
      sessionId: SESSION,
      invoke: async (command, args) => {
        this.calls.push({ command, args });
        switch (command) {
          case 'get_host_displays':
            return this.displays;
          case 'start_screen_capture':
            this.capture = { displayId: args?.displayId as string, streamGeneration: args?.streamGeneration as string };
            if (this.holdCapture) await new Promise<void>((done) => this.captureStarts.push(done));
            return null;
          case 'next_screen_frame':
            if (this.failNext) {
              const code = this.failNext;
              this.failNext = null;
              throw new Error(code);
            }
            return this.frames.shift() ?? null;
          case 'recover_host_desktop':
            return true;
          default:
            return null;
        }
      },
      send: (payload) => {
        this.sent.push(payload);
        return ++this.sequence;
      },
      channel: () => ({ id: 1, open: true, authenticated: true }),
      bufferedBytes: () => 0,
      live: () => this.stopped === null,
      ownsDesktop: () => true,
      inputBarrier: (work) => work(),
      releaseHeldInput: async () => undefined,
      grantInput: async () => undefined,
      pauseInput: () => undefined,
      inputStatus: () => ({ paused: false, recoverySupported: false }),
      stop: (code) => void (this.stopped = code),
      randomUUID: () => `00000000-0000-4000-8000-${String(++this.uuids).padStart(12, '0')}`,
      clock: systemClock,
    };
  }

  /** A frame of the current capture. */
  frame(more: Record<string, unknown> = {}): Record<string, unknown> {
    return {
      display_id: this.capture.displayId,
      stream_generation: this.capture.streamGeneration,
      width: 1920,
      height: 1080,
      timestamp_ms: this.timestamp++,
      jpeg_base64: 'QUJD',
      format: 'jpeg',
      screen_width: 1920,
      screen_height: 1080,
      x: 0,
      y: 0,
      patch_width: 1920,
      patch_height: 1080,
      keyframe: true,
      unchanged: false,
      ...more,
    };
  }

  pulls(): { forceKeyframe: unknown }[] {
    return this.calls.filter((c) => c.command === 'next_screen_frame').map((c) => ({ forceKeyframe: c.args?.forceKeyframe }));
  }
  framesSent(): SessionPayload[] {
    return this.sent.filter((p) => p.type === 'frame');
  }
  statuses(): SessionPayload[] {
    return this.sent.filter((p) => p.type === 'desktop_status');
  }
}

async function tick(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

describe('host frames', () => {
  let side: FakeSide;
  let host: HostFrames;
  beforeEach(async () => {
    vi.useFakeTimers();
    side = new FakeSide();
    host = new HostFrames(side.tools());
    host.start();
    await tick(0);
  });
  afterEach(() => {
    host.dispose();
    vi.useRealTimers();
  });

  const ackLast = (context = true) => {
    const sequence = side.sequence;
    const frame = side.sent[sequence - 1]!;
    host.onFrameAck({ frameSequence: sequence, ...(context ? { displayId: frame.displayId, streamGeneration: frame.streamGeneration } : {}) });
  };

  it('starts on the primary display under a fresh generation and sends one frame at a time', async () => {
    const start = side.calls.find((c) => c.command === 'start_screen_capture')!;
    expect(start.args).toEqual({
      sessionId: SESSION,
      maxWidth: 0,
      quality: 70,
      fps: 25,
      showCursor: true,
      displayId: 'DP-1',
      streamGeneration: '00000000-0000-4000-8000-000000000001',
    });
    side.frames.push(side.frame(), side.frame({ keyframe: false, x: 4, y: 4, patch_width: 8, patch_height: 8 }));
    await tick(40);
    expect(side.framesSent()).toHaveLength(1);
    await tick(400);
    expect(side.framesSent()).toHaveLength(1);
    ackLast();
    expect(host.monitorReady).toBe(true);
    expect(side.statuses().at(-1)).toMatchObject({ monitorSwitching: false, displayId: 'DP-1' });
    await tick(40);
    expect(side.framesSent()).toHaveLength(2);
    expect(side.framesSent()[1]).toMatchObject({ keyframe: false, x: 4, patchWidth: 8, displayId: 'DP-1', format: 'jpeg' });
  });

  it('forgets a frame whose acknowledgement is lost for 3000 ms and asks for a keyframe', async () => {
    side.frames.push(side.frame());
    await tick(40);
    expect(side.pulls().at(-1)).toEqual({ forceKeyframe: true });
    ackLast();
    side.frames.push(side.frame({ keyframe: false }));
    await tick(40);
    expect(side.pulls().at(-1)).toEqual({ forceKeyframe: false });
    const pullsBefore = side.pulls().length;
    await tick(3000);
    // Nothing is pulled while the frame is in flight.
    expect(side.pulls().length).toBe(pullsBefore);
    await tick(80);
    expect(side.pulls().at(-1)).toEqual({ forceKeyframe: true });
  });

  it('pauses after 2000 ms without a frame, and resumes only on a full frame', async () => {
    side.frames.push(side.frame());
    await tick(40);
    ackLast();
    await tick(2100);
    expect(host.capturePaused).toBe(true);
    expect(side.statuses().at(-1)).toMatchObject({ captureAvailable: false });
    expect(side.pulls().at(-1)).toEqual({ forceKeyframe: true });
    const sent = side.framesSent().length;
    // A patch and an unchanged frame after the pause are not sent; the next keyframe is.
    side.frames.push(side.frame({ keyframe: false, x: 0, y: 0, patch_width: 8, patch_height: 8 }));
    await tick(40);
    expect(host.capturePaused).toBe(false);
    expect(side.statuses().at(-1)).toMatchObject({ captureAvailable: true });
    side.frames.push(side.frame({ unchanged: true, jpeg_base64: '' }));
    await tick(40);
    expect(side.framesSent().length).toBe(sent);
    side.frames.push(side.frame());
    await tick(40);
    expect(side.framesSent().length).toBe(sent + 1);
    expect(side.framesSent().at(-1)).toMatchObject({ keyframe: true });
  });

  it('skips a repeated timestamp, and never sends a frame of 1,800,001 base64 characters', async () => {
    side.frames.push(side.frame({ jpeg_base64: 'A'.repeat(1800001) }));
    await tick(40);
    expect(side.framesSent()).toHaveLength(0);
    await tick(40);
    expect(side.pulls().at(-1)).toEqual({ forceKeyframe: true });
    side.frames.push(side.frame({ jpeg_base64: 'A'.repeat(1800000) }));
    await tick(40);
    expect(side.framesSent()).toHaveLength(1);
    ackLast();
    side.timestamp--;
    side.frames.push(side.frame());
    await tick(40);
    expect(side.framesSent()).toHaveLength(1);
  });

  it('drops an answer of another generation than the pull started with', async () => {
    side.frames.push({ ...side.frame(), stream_generation: '99999999-0000-4000-8000-000000000000' });
    await tick(40);
    expect(side.framesSent()).toHaveLength(0);
  });

  it('switches to the primary display with "display_changed" and a new generation when the selected one is unplugged', async () => {
    const controllerSide = new FakeSide();
    const shown: (ViewerFrame | null)[] = [];
    const controller = new ControllerFrames(controllerSide.tools(), { showFrame: (f) => shown.push(f), resetInput: () => undefined, changed: () => undefined });
    const deliver = () => {
      for (const p of side.sent.splice(0)) {
        if (p.type === 'desktop_status') controller.onDesktopStatus(p);
        if (p.type === 'frame') controller.onFrame(p, 1);
      }
    };
    // The start-up keyframe is acknowledged; the controller asks for DP-2 and gets it.
    side.frames.push(side.frame());
    await tick(40);
    ackLast();
    deliver();
    expect(controller.changeMonitor('DP-2')).toBe(true);
    host.onProfile(controllerSide.sent.at(-1)!);
    await tick(0);
    expect(side.capture.displayId).toBe('DP-2');
    deliver();
    const oldGeneration = controller.monitorState.streamGeneration;
    side.frames.push(side.frame());
    await tick(40);
    const oldFrame = side.framesSent().at(-1)!;
    // DP-2 goes away; the next inventory check moves to DP-1 under a new generation.
    side.displays = [screen('DP-1', 0, true)];
    await tick(1000);
    expect(side.capture.displayId).toBe('DP-1');
    const status = side.statuses().at(-1)!;
    expect(status).toMatchObject({ displayId: 'DP-1', monitorError: 'display_changed' });
    expect(status.streamGeneration).not.toBe(oldGeneration);
    side.sent.length = 0;
    host.publishStatus();
    deliver();
    shown.length = 0;
    controller.onFrame(oldFrame, 7);
    expect(shown).toEqual([]);
    controller.onFrame({ ...oldFrame, displayId: 'DP-1', streamGeneration: status.streamGeneration }, 8);
    expect(shown.map((f) => f?.sequence)).toEqual([8]);
  });

  it('runs two quick monitor requests in turn', async () => {
    side.holdCapture = true;
    side.displays.push(screen('HDMI-1', 3840));
    await tick(1000);
    // The first switch (of the start-up check) is done; hold the next ones.
    side.captureStarts.splice(0).forEach((go) => go());
    await tick(0);
    host.onProfile({ type: 'profile', value: 'balanced', displayId: 'DP-2', requestId: '11111111-1111-4111-8111-111111111111' });
    host.onProfile({ type: 'profile', value: 'balanced', displayId: 'HDMI-1', requestId: '22222222-2222-4222-8222-222222222222' });
    await tick(0);
    const starts = () => side.calls.filter((c) => c.command === 'start_screen_capture').map((c) => c.args?.displayId);
    expect(starts().slice(-1)).toEqual(['DP-2']);
    side.captureStarts.splice(0).forEach((go) => go());
    await tick(0);
    expect(starts().slice(-2)).toEqual(['DP-2', 'HDMI-1']);
    side.captureStarts.splice(0).forEach((go) => go());
    await tick(0);
    expect(side.statuses().at(-1)).toMatchObject({ displayId: 'HDMI-1', monitorRequestId: '22222222-2222-4222-8222-222222222222' });
    // An inventory-driven switch never replaces a queued controller request.
    host.onProfile({ type: 'profile', value: 'balanced', displayId: 'DP-1', requestId: '33333333-3333-4333-8333-333333333333' });
    host.onProfile({ type: 'profile', value: 'balanced', displayId: 'DP-2', requestId: '44444444-4444-4444-8444-444444444444' });
    host.switchMonitor(screen('DP-1', 0, true), null, 'display_changed');
    side.captureStarts.splice(0).forEach((go) => go());
    await tick(0);
    side.captureStarts.splice(0).forEach((go) => go());
    await tick(0);
    expect(starts().slice(-2)).toEqual(['DP-1', 'DP-2']);
  });

  it('recovers a stopped capture at most once per 2000 ms, and ends the session on a second inventory failure', async () => {
    const starts = () => side.calls.filter((c) => c.command === 'start_screen_capture').length;
    const before = starts();
    side.failNext = 'capture_worker_stopped';
    await tick(40);
    await tick(0);
    expect(starts()).toBe(before + 1);
    side.failNext = 'capture_worker_stopped';
    await tick(40);
    expect(starts()).toBe(before + 1);
    // Inventory failures: one desktop recovery, then "capture_failed".
    const tools = side.tools();
    const failing = new HostFrames({ ...tools, invoke: async (c, a) => (c === 'get_host_displays' && failingNow ? Promise.reject(new Error('display_inventory_unavailable')) : tools.invoke(c, a)) });
    let failingNow = false;
    failing.start();
    await tick(0);
    failingNow = true;
    await tick(1000);
    expect(side.calls.filter((c) => c.command === 'recover_host_desktop')).toHaveLength(1);
    expect(side.stopped).toBeNull();
    await tick(1000);
    expect(side.stopped).toBe('capture_failed');
    failing.dispose();
  });
});

describe('frame acknowledgements on the host', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // [what, displays, a controller that showed monitor fields before, ack has the context, ack of another generation, accepted]
  it.each<[string, Display[], boolean, 'same' | 'none' | 'other', boolean]>([
    ['with the same context', [screen('DP-1', 0, true)], false, 'same', true],
    ['of another generation', [screen('DP-1', 0, true)], false, 'other', false],
    ['without context, legacy controller, primary display', [screen('DP-1', 0, true)], false, 'none', true],
    ['without context after the controller showed monitor fields', [screen('DP-1', 0, true)], true, 'none', false],
    ['without context on a display that is not primary', [screen('DP-1', 0, false)], false, 'none', false],
  ])('an acknowledgement %s', async (_what, displays, aware, ack, accepted) => {
    const side = new FakeSide();
    side.displays = displays;
    const host = new HostFrames(side.tools());
    host.start();
    await tick(0);
    if (aware) {
      side.frames.push(side.frame());
      await tick(40);
      const f = side.framesSent().at(-1)!;
      host.onFrameAck({ frameSequence: side.sequence, displayId: f.displayId, streamGeneration: f.streamGeneration });
    }
    side.frames.push(side.frame());
    await tick(40);
    const frame = side.framesSent().at(-1)!;
    const fields =
      ack === 'same'
        ? { displayId: frame.displayId, streamGeneration: frame.streamGeneration }
        : ack === 'other'
          ? { displayId: frame.displayId, streamGeneration: '99999999-0000-4000-8000-000000000000' }
          : {};
    host.onFrameAck({ frameSequence: side.sequence + 1, ...fields });
    const pulls = side.pulls().length;
    side.frames.push(side.frame());
    await tick(40);
    expect(side.pulls().length).toBe(pulls);
    host.onFrameAck({ frameSequence: side.sequence, ...fields });
    await tick(40);
    expect(side.pulls().length > pulls).toBe(accepted);
    host.dispose();
  });
});

describe('controller frames', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('acknowledges decoded frames of the current stream only, and gives up a monitor request after 10000 ms', async () => {
    const side = new FakeSide();
    const shown: (ViewerFrame | null)[] = [];
    const controller = new ControllerFrames(side.tools(), { showFrame: (f) => shown.push(f), resetInput: () => undefined, changed: () => undefined });
    const context = { displayId: 'DP-1', streamGeneration: '00000000-0000-4000-8000-00000000000a' };
    const monitors = [{ id: 'DP-1', name: 'DP-1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true }, { id: 'DP-2', name: 'DP-2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false }];
    controller.onDesktopStatus({ type: 'desktop_status', captureAvailable: true, inputAvailable: true, monitors, ...context, monitorSwitching: false });
    const frame = { type: 'frame', width: 4, height: 4, jpegBase64: 'QUJD', ...context };
    controller.onFrame({ ...frame, keyframe: false, screenWidth: 4, screenHeight: 4, x: 0, y: 0, patchWidth: 4, patchHeight: 4 }, 5);
    // A patch cannot be acknowledged before a keyframe of the stream was decoded.
    controller.acknowledgeFrame(5, context);
    controller.onFrame(frame, 6);
    controller.acknowledgeFrame(6, context, false);
    controller.acknowledgeFrame(6, { ...context, streamGeneration: '00000000-0000-4000-8000-00000000000b' });
    expect(side.sent).toEqual([]);
    controller.acknowledgeFrame(6, context);
    expect(side.sent).toEqual([{ type: 'frame_ack', frameSequence: 6, ...context }]);
    expect(shown.filter((f) => f !== null).map((f) => f.sequence)).toEqual([5, 6]);

    expect(controller.changeMonitor('DP-9')).toBe(false);
    expect(controller.changeMonitor('DP-2')).toBe(true);
    expect(side.sent.at(-1)).toMatchObject({ type: 'profile', value: 'balanced', displayId: 'DP-2' });
    expect(controller.changeMonitor('DP-1')).toBe(false);
    await tick(10000);
    expect(controller.monitorState).toMatchObject({ switching: false, error: 'display_failed' });
  });
});

describe('follow clicks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const context = { displayId: 'DP-1', streamGeneration: '00000000-0000-4000-8000-00000000000a' };
  const monitors = [
    { id: 'DP-1', name: 'DP-1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true },
    { id: 'DP-2', name: 'DP-2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false },
    { id: 'all-displays:1', name: 'All', left: 0, top: 0, width: 3840, height: 1080, isPrimary: false },
  ];
  const status = (more: Record<string, unknown> = {}) => ({
    type: 'desktop_status',
    captureAvailable: true,
    inputAvailable: true,
    monitors,
    ...context,
    monitorSwitching: false,
    monitorFollowSupported: true,
    ...more,
  });
  const down = { type: 'mouse_button_down', button: 'left' };
  const up = { type: 'mouse_button_up', button: 'left' };

  /** A controller showing DP-1 with a decoded keyframe, follow asked for. */
  function setup(statusFields: Record<string, unknown> = {}) {
    const side = new FakeSide();
    const doors = { ready: true, saved: [] as unknown[] };
    const controller = new ControllerFrames(side.tools(), {
      showFrame: () => undefined,
      resetInput: () => undefined,
      changed: () => undefined,
      inputReady: () => doors.ready,
      savePreference: (name, value) => void doors.saved.push([name, value]),
    });
    controller.onDesktopStatus(status(statusFields));
    controller.onFrame({ type: 'frame', width: 4, height: 4, jpegBase64: 'QUJD', ...context }, 3);
    controller.acknowledgeFrame(3, context);
    controller.changeMonitorFollow(true);
    side.sent.length = 0;
    return { side, doors, controller };
  }
  const answered = (controller: ControllerFrames, requestId: string | undefined, target = 'DP-2') =>
    controller.onDesktopStatus(status({ monitorFollow: { requestId: requestId ?? 'none', targetDisplayId: target } }));
  const changedTo = (side: FakeSide) => side.sent.filter((p) => p.type === 'profile').map((p) => p.displayId);

  it('a left click on one display, answered with another, changes to it', async () => {
    const { side, doors, controller } = setup();
    expect(doors.saved).toEqual([['monitorFollow', true]]);
    expect(controller.followInput({ type: 'mouse_move', x: 0.5, y: 0.5 })).toBeUndefined();
    const id = controller.followInput(down);
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await tick(1200);
    expect(controller.followInput({ type: 'mouse_move', x: 0.6, y: 0.5 })).toBeUndefined();
    expect(controller.followInput(up)).toBe(id);
    await tick(2900);
    answered(controller, id);
    expect(changedTo(side)).toEqual(['DP-2']);
  });

  it.each([
    ['a release after 1300 ms', async (c: ControllerFrames) => (c.followInput(down), await tick(1300), c.followInput(up))],
    ['a key between press and release', async (c: ControllerFrames) => (c.followInput(down), c.followInput({ type: 'key_down', key_code: 65 }), c.followInput(up))],
    ['a refused press', async (c: ControllerFrames) => (c.followRefused(c.followInput(down)!), c.followInput(up))],
    ['a right click', async (c: ControllerFrames) => (c.followInput({ type: 'mouse_button_down', button: 'right' }), c.followInput({ type: 'mouse_button_up', button: 'right' }))],
  ])('%s completes no follow click', async (_, steps) => {
    const { side, controller } = setup();
    expect(await steps(controller)).toBeUndefined();
    answered(controller, undefined);
    expect(changedTo(side)).toEqual([]);
  });

  type Late = { wait?: number; notReady?: boolean; target?: string; otherId?: boolean };
  it.each<[string, Late]>([
    ['the answer after 3000 ms', { wait: 3000 }],
    ['input not ready at the answer', { notReady: true }],
    ['a target that is the current display', { target: 'DP-1' }],
    ['another request id', { otherId: true }],
  ])('a released click is not followed with %s', async (_, { wait = 0, notReady = false, target = 'DP-2', otherId = false }) => {
    const { side, doors, controller } = setup();
    const id = controller.followInput(down);
    expect(controller.followInput(up)).toBe(id);
    await tick(wait);
    doors.ready = !notReady;
    answered(controller, otherId ? '99999999-9999-4999-8999-999999999999' : id, target);
    expect(changedTo(side)).toEqual([]);
  });

  it.each([
    ['the host does not follow clicks', { monitorFollowSupported: false }, true],
    ['the user turned follow off', {}, false],
    ['the current display is the composite', { displayId: 'all-displays:1' }, true],
    ['only one ordinary display is announced', { monitors: [monitors[0], monitors[2]] }, true],
  ])('no follow click starts when %s', (_, fields, enabled) => {
    const { controller } = setup(fields);
    if (!enabled) controller.changeMonitorFollow(false);
    expect(controller.followInput(down)).toBeUndefined();
  });

  it('a stream change or a monitor change forgets the click', () => {
    const { side, controller } = setup();
    let id = controller.followInput(down);
    controller.followInput(up);
    controller.onDesktopStatus(status({ streamGeneration: '00000000-0000-4000-8000-00000000000b' }));
    answered(controller, id);
    expect(changedTo(side)).toEqual([]);

    const again = setup();
    id = again.controller.followInput(down);
    again.controller.changeMonitor('DP-2');
    expect(again.controller.followInput(up)).toBeUndefined();
  });
});
