// Wheel events as the host scrolls by them: whole notches, up and right positive.
import { describe, expect, it } from 'vitest';
import { WheelNotches, type WheelReading } from '../../../src/v2/viewer/viewportInput';

const PIXEL = 0;
const LINE = 1;
const PAGE = 2;

describe('wheel notches', () => {
  it.each<[string, WheelReading[], ({ x: number; y: number } | null)[]]>([
    // WebKitGTK on X: one notch up is 86 pixels down-negative, legacy 120.
    ['a notch up in WebKitGTK', [{ deltaX: 0, deltaY: -86, deltaMode: PIXEL, wheelDeltaX: 0, wheelDeltaY: 120 }], [{ x: 0, y: 1 }]],
    ['a notch down in Chromium', [{ deltaX: 0, deltaY: 100, deltaMode: PIXEL, wheelDeltaX: 0, wheelDeltaY: -120 }], [{ x: 0, y: -1 }]],
    ['a notch right, legacy deltas pointing left-positive', [{ deltaX: 86, deltaY: 0, deltaMode: PIXEL, wheelDeltaX: -120, wheelDeltaY: 0 }], [{ x: 1, y: 0 }]],
    ['three lines down without legacy deltas', [{ deltaX: 0, deltaY: 3, deltaMode: LINE }], [{ x: 0, y: -1 }]],
    ['one page up', [{ deltaX: 0, deltaY: -1, deltaMode: PAGE }], [{ x: 0, y: 1 }]],
    ['a fast turn of three notches in one event', [{ deltaX: 0, deltaY: -258, deltaMode: PIXEL, wheelDeltaX: 0, wheelDeltaY: 360 }], [{ x: 0, y: 3 }]],
    [
      'a touchpad adds up to a notch, then keeps the rest',
      [30, 30, 30, 30, 30, 30, 30].map((d) => ({ deltaX: 0, deltaY: d, deltaMode: PIXEL })),
      [null, null, null, { x: 0, y: -1 }, null, null, { x: 0, y: -1 }],
    ],
    [
      'a turn the other way starts afresh',
      [{ deltaX: 0, deltaY: 60, deltaMode: PIXEL }, { deltaX: 0, deltaY: -60, deltaMode: PIXEL }, { deltaX: 0, deltaY: -60, deltaMode: PIXEL }],
      [null, null, { x: 0, y: 1 }],
    ],
    ['a delta that is no number sends nothing', [{ deltaX: 0, deltaY: Number.NaN, deltaMode: PIXEL }], [null]],
  ])('%s', (_name, events, expected) => {
    const notches = new WheelNotches();
    expect(events.map((e) => notches.take(e))).toEqual(expected);
  });

  it('forgets a part notch once reset (a stream change, focus lost)', () => {
    const notches = new WheelNotches();
    expect(notches.take({ deltaX: 0, deltaY: 80, deltaMode: PIXEL })).toBeNull();
    notches.reset();
    expect(notches.take({ deltaX: 0, deltaY: 80, deltaMode: PIXEL })).toBeNull();
    expect(notches.take({ deltaX: 0, deltaY: 80, deltaMode: PIXEL })).toEqual({ x: 0, y: -1 });
  });
});
