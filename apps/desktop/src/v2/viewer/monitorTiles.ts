// Re-arranging the monitors of the host's composite surface on one canvas: which
// inventory can be tiled, where each monitor goes for a layout, and how a point on the
// tiled canvas maps back to the composite picture.
import { ALL_DISPLAYS_PREFIX, MAX_MONITORS } from '@velto/shared-types';

export interface MonitorDescription {
  id: string;
  name?: string;
  left?: number;
  top?: number;
  width: number;
  height: number;
  isPrimary: boolean;
}

export const MONITOR_LAYOUTS = Object.freeze(['native', 'tiles', 'horizontal', 'vertical'] as const);
export type MonitorLayout = (typeof MONITOR_LAYOUTS)[number];

export function isMonitorLayout(value: unknown): value is MonitorLayout {
  return typeof value === 'string' && (MONITOR_LAYOUTS as readonly string[]).includes(value);
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MonitorTile {
  id: string;
  source: Rect;
  destination: Rect;
}

export interface MonitorProjection {
  width: number;
  height: number;
  tiles: MonitorTile[];
}

export interface TileSource {
  all: MonitorDescription;
  members: MonitorDescription[];
}

/** The tiled canvas never grows past a full-HD surface. */
export const PROJECTION_MAX_WIDTH = 1920;
export const PROJECTION_MAX_HEIGHT = 1080;

const SIDE_MAX = 16384;
const OFFSET_MAX = 65536;

const isIntIn = (v: unknown, min: number, max: number): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max;

function wellFormed(m: MonitorDescription): boolean {
  return (
    isIntIn(m.left, -OFFSET_MAX, OFFSET_MAX) &&
    isIntIn(m.top, -OFFSET_MAX, OFFSET_MAX) &&
    isIntIn(m.width, 1, SIDE_MAX) &&
    isIntIn(m.height, 1, SIDE_MAX)
  );
}

export function isCompositeMonitor(id: string): boolean {
  return id.startsWith(ALL_DISPLAYS_PREFIX);
}

/**
 * The composite entry and its members, when the list holds exactly one composite and
 * 2..16 other monitors, all well formed, with unique ids and every member inside the
 * composite; otherwise null.
 */
export function monitorTileSource(monitors: readonly MonitorDescription[]): TileSource | null {
  const composites = monitors.filter((m) => isCompositeMonitor(m.id));
  const members = monitors.filter((m) => !isCompositeMonitor(m.id));
  if (composites.length !== 1 || members.length < 2 || members.length > MAX_MONITORS) return null;
  if (new Set(monitors.map((m) => m.id)).size !== monitors.length) return null;
  if (!monitors.every(wellFormed)) return null;
  const all = composites[0] as MonitorDescription;
  const [ax, ay] = [all.left as number, all.top as number];
  for (const m of members) {
    const [mx, my] = [m.left as number, m.top as number];
    if (mx < ax || my < ay || mx + m.width > ax + all.width || my + m.height > ay + all.height) return null;
  }
  return { all, members };
}

/**
 * Where each member of the composite goes on the canvas for `layout`; null for
 * "native", without a tile source, for another display than the composite, or for a
 * source size that is not integers of 1..16384.
 */
export function projectMonitors(
  monitors: readonly MonitorDescription[],
  displayId: string | null | undefined,
  sourceWidth: number,
  sourceHeight: number,
  layout: MonitorLayout,
): MonitorProjection | null {
  if (layout === 'native') return null;
  const tileSource = monitorTileSource(monitors);
  if (!tileSource || displayId !== tileSource.all.id) return null;
  if (!isIntIn(sourceWidth, 1, SIDE_MAX) || !isIntIn(sourceHeight, 1, SIDE_MAX)) return null;
  const { all, members } = tileSource;
  const n = members.length;
  const columns = layout === 'vertical' ? 1 : layout === 'horizontal' ? n : Math.ceil(Math.sqrt(n));
  const rows = layout === 'horizontal' ? 1 : Math.ceil(n / columns);
  const cellWidth = Math.max(...members.map((m) => m.width));
  const cellHeight = Math.max(...members.map((m) => m.height));
  const naturalWidth = columns * cellWidth;
  const naturalHeight = rows * cellHeight;
  const factor = Math.min(1, PROJECTION_MAX_WIDTH / naturalWidth, PROJECTION_MAX_HEIGHT / naturalHeight);
  const width = Math.max(1, Math.round(naturalWidth * factor));
  const height = Math.max(1, Math.round(naturalHeight * factor));
  const slotWidth = width / columns;
  const slotHeight = height / rows;
  const scaleX = sourceWidth / all.width;
  const scaleY = sourceHeight / all.height;
  const threeTiles = layout === 'tiles' && n === 3;

  const tiles = members.map((m, i): MonitorTile => {
    let slot: Rect;
    if (threeTiles) {
      slot = i === 0 ? { x: 0, y: 0, width: slotWidth, height } : { x: slotWidth, y: (i - 1) * slotHeight, width: slotWidth, height: slotHeight };
    } else {
      slot = { x: (i % columns) * slotWidth, y: Math.floor(i / columns) * slotHeight, width: slotWidth, height: slotHeight };
    }
    const fit = Math.min(slot.width / m.width, slot.height / m.height);
    // Edges are rounded, not sizes, so that neighbouring tiles never overlap.
    const x0 = Math.round(slot.x + (slot.width - m.width * fit) / 2);
    const y0 = Math.round(slot.y + (slot.height - m.height * fit) / 2);
    const x1 = Math.max(x0 + 1, Math.round(slot.x + (slot.width + m.width * fit) / 2));
    const y1 = Math.max(y0 + 1, Math.round(slot.y + (slot.height + m.height * fit) / 2));
    return {
      id: m.id,
      source: {
        x: ((m.left as number) - (all.left as number)) * scaleX,
        y: ((m.top as number) - (all.top as number)) * scaleY,
        width: m.width * scaleX,
        height: m.height * scaleY,
      },
      destination: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 },
    };
  });
  return { width, height, tiles };
}

/**
 * A normalised point on the projected canvas as a normalised point of the composite
 * picture; null in a gutter or letterbox, where input is not sent.
 */
export function tileInput(
  projection: MonitorProjection,
  x: number,
  y: number,
  sourceWidth: number,
  sourceHeight: number,
): { x: number; y: number } | null {
  if (!Number.isFinite(x) || !Number.isFinite(y) || sourceWidth <= 0 || sourceHeight <= 0) return null;
  const px = x * projection.width;
  const py = y * projection.height;
  for (const tile of projection.tiles) {
    const d = tile.destination;
    if (px >= d.x && px < d.x + d.width && py >= d.y && py < d.y + d.height) {
      const sx = tile.source.x + ((px - d.x) / d.width) * tile.source.width;
      const sy = tile.source.y + ((py - d.y) / d.height) * tile.source.height;
      return { x: sx / sourceWidth, y: sy / sourceHeight };
    }
  }
  return null;
}
