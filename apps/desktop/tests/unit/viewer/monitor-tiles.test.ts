// Monitor tiles, stream profiles and the controller's stored preferences.
import { beforeEach, describe, expect, it } from 'vitest';
import { monitorTileSource, projectMonitors, tileInput, type MonitorDescription, type MonitorLayout } from '../../../src/v2/viewer/monitorTiles';
import { isStreamProfile, STREAM_PROFILES } from '../../../src/v2/viewer/streamProfiles';
import {
  CONTROLLER_PREFERENCE_PREFIX,
  readControllerPreference,
  saveControllerPreference,
} from '../../../src/v2/viewer/controllerPreferences';

const mon = (id: string, left: number, top: number, width: number, height: number, isPrimary = false): MonitorDescription => ({
  id,
  name: id,
  left,
  top,
  width,
  height,
  isPrimary,
});

// n monitors of w × h side by side, with their composite first.
function row(n: number, w = 1920, h = 1080): MonitorDescription[] {
  const members = Array.from({ length: n }, (_, i) => mon(`m${i}`, i * w, 0, w, h, i === 0));
  return [mon('all-displays:x', 0, 0, n * w, h), ...members];
}

describe('projectMonitors', () => {
  it.each<[string, MonitorDescription[], MonitorLayout, number, number, { width: number; height: number; slots: [number, number, number, number][] }]>([
    [
      '3 in tiles: two columns, the first spanning both rows',
      row(3),
      'tiles',
      5760,
      1080,
      // cell 1920×1080, natural 3840×2160, factor 0.5 → 1920×1080; slots 960×540.
      { width: 1920, height: 1080, slots: [[0, 270, 960, 540], [960, 0, 960, 540], [960, 540, 960, 540]] },
    ],
    [
      '5 in tiles: 3 × 2, the sixth slot empty',
      row(5),
      'tiles',
      9600,
      1080,
      // natural 5760×2160, factor 1/3 → 1920×720; slots 640×360.
      { width: 1920, height: 720, slots: [[0, 0, 640, 360], [640, 0, 640, 360], [1280, 0, 640, 360], [0, 360, 640, 360], [640, 360, 640, 360]] },
    ],
    ['two 3840 × 2160 horizontal fit 1920 × 540', row(2, 3840, 2160), 'horizontal', 7680, 2160, { width: 1920, height: 540, slots: [[0, 0, 960, 540], [960, 0, 960, 540]] }],
    ['two 1920 × 1080 vertical', row(2), 'vertical', 3840, 1080, { width: 960, height: 1080, slots: [[0, 0, 960, 540], [0, 540, 960, 540]] }],
  ])('%s', (_what, monitors, layout, sw, sh, want) => {
    const p = projectMonitors(monitors, 'all-displays:x', sw, sh, layout);
    expect(p).not.toBeNull();
    expect({ width: p!.width, height: p!.height }).toEqual({ width: want.width, height: want.height });
    expect(p!.tiles.map((t) => [t.destination.x, t.destination.y, t.destination.width, t.destination.height])).toEqual(want.slots);
    expect(p!.tiles.map((t) => t.id)).toEqual(monitors.slice(1).map((m) => m.id));
  });

  it('maps each tile to its part of a decoded source of another size than the composite', () => {
    // The host sent the composite at half size.
    const p = projectMonitors(row(2), 'all-displays:x', 1920, 540, 'vertical')!;
    expect(p.tiles.map((t) => t.source)).toEqual([
      { x: 0, y: 0, width: 960, height: 540 },
      { x: 960, y: 0, width: 960, height: 540 },
    ]);
  });

  it('letterboxes a monitor of another shape inside its slot', () => {
    const monitors = [mon('all-displays:x', 0, 0, 3000, 1080), mon('a', 0, 0, 1920, 1080), mon('b', 1920, 0, 1080, 1080)];
    const p = projectMonitors(monitors, 'all-displays:x', 3000, 1080, 'horizontal')!;
    // cell 1920×1080, natural 3840×1080, factor 0.5: slots 960×540; b is square.
    expect(p.tiles[1]!.destination).toEqual({ x: 960 + 210, y: 0, width: 540, height: 540 });
  });

  it.each<[string, MonitorDescription[], string, number, number, MonitorLayout]>([
    ['the native layout', row(2), 'all-displays:x', 3840, 1080, 'native'],
    ['two composites', [...row(2), mon('all-displays:y', 0, 0, 3840, 1080)], 'all-displays:x', 3840, 1080, 'tiles'],
    ['one ordinary display shown', row(2), 'm0', 1920, 1080, 'tiles'],
    ['a source size of 0', row(2), 'all-displays:x', 0, 1080, 'tiles'],
    ['a fractional source size', row(2), 'all-displays:x', 1920.5, 1080, 'tiles'],
  ])('no projection for %s', (_what, monitors, displayId, sw, sh, layout) => {
    expect(projectMonitors(monitors, displayId, sw, sh, layout)).toBeNull();
  });
});

describe('monitorTileSource', () => {
  it.each<[string, MonitorDescription[]]>([
    ['two composite entries', [...row(2), mon('all-displays:y', 0, 0, 3840, 1080)]],
    ['no composite', row(2).slice(1)],
    ['one member only', row(1)],
    ['17 members', row(17)],
    ['a member outside the composite', [mon('all-displays:x', 0, 0, 3840, 1080), mon('a', 0, 0, 1920, 1080), mon('b', 1921, 0, 1920, 1080)]],
    ['duplicate ids', [mon('all-displays:x', 0, 0, 3840, 1080), mon('a', 0, 0, 1920, 1080), mon('a', 1920, 0, 1920, 1080)]],
    ['a member without a position', [mon('all-displays:x', 0, 0, 3840, 1080), mon('a', 0, 0, 1920, 1080), { id: 'b', width: 1920, height: 1080, isPrimary: false }]],
    ['a side above 16384', [mon('all-displays:x', 0, 0, 20000, 1080), mon('a', 0, 0, 16385, 1080), mon('b', 16385, 0, 1920, 1080)]],
  ])('none for %s', (_what, monitors) => {
    expect(monitorTileSource(monitors)).toBeNull();
  });

  it('takes a composite with negative offsets that holds all its members', () => {
    const monitors = [mon('all-displays:x', -1920, 0, 3840, 1080), mon('a', -1920, 0, 1920, 1080), mon('b', 0, 0, 1920, 1080, true)];
    expect(monitorTileSource(monitors)?.members.map((m) => m.id)).toEqual(['a', 'b']);
    const p = projectMonitors(monitors, 'all-displays:x', 3840, 1080, 'vertical')!;
    expect(p.tiles[1]!.source).toEqual({ x: 1920, y: 0, width: 1920, height: 1080 });
  });
});

describe('tileInput', () => {
  // Three 1920×1080 in tiles on a 1920×1080 canvas: the first letterboxed in the left column.
  const p = projectMonitors(row(3), 'all-displays:x', 5760, 1080, 'tiles')!;
  it.each<[string, number, number, { x: number; y: number } | null]>([
    ['the centre of the first tile', 480 / 1920, 540 / 1080, { x: 960 / 5760, y: 0.5 }],
    ['the top-left corner of the second tile', 960 / 1920, 0, { x: 1920 / 5760, y: 0 }],
    ['the centre of the third tile', 1440 / 1920, 810 / 1080, { x: (3840 + 960) / 5760, y: 0.5 }],
    ['the letterbox above the first tile', 480 / 1920, 100 / 1080, null],
    ['the letterbox below the first tile', 480 / 1920, 900 / 1080, null],
    ['outside the canvas', 1.2, 0.5, null],
  ])('%s', (_what, x, y, want) => {
    const got = tileInput(p, x, y, 5760, 1080);
    if (want === null) expect(got).toBeNull();
    else {
      expect(got!.x).toBeCloseTo(want.x, 9);
      expect(got!.y).toBeCloseTo(want.y, 9);
    }
  });

  it('sends nothing for the gutter between a landscape and a portrait tile, and tiles never overlap', () => {
    const monitors = [mon('all-displays:x', 0, 0, 3000, 1920), mon('a', 0, 0, 1920, 1080), mon('b', 1920, 0, 1080, 1920)];
    // cell 1920×1920, natural 3840×1920, factor 0.5: a is 960×540 at y 210, b 540×960 at x 1170.
    const q = projectMonitors(monitors, 'all-displays:x', 3000, 1920, 'horizontal')!;
    expect(q.tiles.map((t) => t.destination)).toEqual([
      { x: 0, y: 210, width: 960, height: 540 },
      { x: 1170, y: 0, width: 540, height: 960 },
    ]);
    expect(tileInput(q, 1000 / 1920, 0.5, 3000, 1920)).toBeNull();
    expect(tileInput(q, 1170 / 1920, 0, 3000, 1920)).toEqual({ x: 1920 / 3000, y: 0 });
    // Odd slot widths: two portrait screens on a 1215-pixel canvas share the edge at 608.
    const odd = projectMonitors([mon('all-displays:x', 0, 0, 2160, 1920), mon('a', 0, 0, 1080, 1920), mon('b', 1080, 0, 1080, 1920)], 'all-displays:x', 2160, 1920, 'tiles')!;
    expect(odd.tiles[0]!.destination.x + odd.tiles[0]!.destination.width).toBe(odd.tiles[1]!.destination.x);
    // The empty sixth slot of the five-tile grid maps to nothing.
    const five = projectMonitors(row(5), 'all-displays:x', 9600, 1080, 'tiles')!;
    expect(tileInput(five, 1600 / 1920, 540 / 720, 9600, 1080)).toBeNull();
  });
});

describe('stream profiles', () => {
  it('holds the four profiles and accepts exactly their names', () => {
    expect(STREAM_PROFILES).toEqual({
      speed: { maxWidth: 0, quality: 60, fps: 25 },
      balanced: { maxWidth: 0, quality: 70, fps: 25 },
      good: { maxWidth: 0, quality: 85, fps: 25 },
      quality: { maxWidth: 0, quality: 100, fps: 20 },
    });
    for (const bad of ['Speed', 'fast', '', null, 1, 'toString', '__proto__']) expect(isStreamProfile(bad)).toBe(false);
  });
});

describe('controller preferences', () => {
  beforeEach(() => localStorage.clear());
  const put = (name: string, text: string) => localStorage.setItem(CONTROLLER_PREFERENCE_PREFIX + name, text);

  it.each<[string, string, unknown]>([
    ['scale', '"200"', 'fit'],
    ['scale', '"125"', '125'],
    ['scale', '125', 'fit'],
    ['profile', '"quality"', 'quality'],
    ['profile', '"ultra"', 'balanced'],
    ['monitorLayout', '"vertical"', 'vertical'],
    ['monitorLayout', '{', 'native'],
    ['cursorVisible', 'false', false],
    ['cursorVisible', '"false"', true],
    ['panelOpen', `${' '.repeat(28)}true`, true],
    ['panelOpen', `${' '.repeat(29)}true`, false],
  ])('%s stored as %s reads %j', (name, text, want) => {
    put(name, text);
    expect(readControllerPreference(name as 'scale')).toBe(want);
  });

  it('stores valid values, ignores invalid ones, and keeps a refused write in memory', () => {
    saveControllerPreference('profile', 'good');
    expect(localStorage.getItem(CONTROLLER_PREFERENCE_PREFIX + 'profile')).toBe('"good"');
    saveControllerPreference('profile', 'ultra' as 'good');
    expect(readControllerPreference('profile')).toBe('good');
    const refusing = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    saveControllerPreference('monitorFollow', true, refusing);
    expect(readControllerPreference('monitorFollow', refusing)).toBe(true);
    expect(readControllerPreference('monitorFollow', null)).toBe(true);
    saveControllerPreference('monitorFollow', false);
    expect(readControllerPreference('monitorFollow')).toBe(false);
  });
});
