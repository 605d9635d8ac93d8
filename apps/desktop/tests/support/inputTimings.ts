// The clock side of the viewer input benchmark: the alternating phases of moves, clicks
// and keys, each dispatch and each arrival at the "/input" stand-in on this process's
// clock, and the matching of arrivals to dispatches. A move is known by its position
// (one pixel column per move index), a click or key arrival goes with the latest
// dispatch of its road and kind before it; dispatches that never arrived (a move the
// host queue coalesced, an event dropped while the roads switched) are left out.

export type Road = 'ours' | 'bare';
export type Kind = 'move' | 'click' | 'key';

export const PHASE_MS = 5000;
export const PHASES = 8;
export const MOVE_MS = 1000 / 30;
export const CLICK_MS = 1000;
export const KEY_MS = 500;
/** Moves use this many pixel columns, one per index, starting at MOVE_LEFT_PX. */
export const MOVE_COLUMNS = 1000;
export const MOVE_LEFT_PX = 20;

interface Dispatch {
  road: Road;
  kind: Kind;
  index: number;
  at: number;
  matched: boolean;
}

interface Arrival {
  road: Road;
  kind: Kind;
  index: number;
  at: number;
}

export interface DriveDoors {
  move(index: number): Promise<void>;
  click(index: number): Promise<void>;
  key(index: number): Promise<void>;
  /** The picture's width in the pixels the moves are dispatched in. */
  width: number;
  /** Moves the pointer to where clicks go (outside the move row). */
  clickAt(): Promise<void>;
}

export interface RoadFigures {
  count: number;
  p50: number;
  p99: number;
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]!;
}

export class InputTimings {
  road: Road = 'ours';
  url = '';
  width = 0;
  private dispatches: Dispatch[] = [];
  private arrivals: Arrival[] = [];

  movePixel(index: number): number {
    return MOVE_LEFT_PX + (index % MOVE_COLUMNS);
  }

  dispatched(kind: Kind, index: number, at: number): void {
    this.dispatches.push({ road: this.road, kind, index, at, matched: false });
  }

  /** One body the stand-in received, at `at`. */
  arrived(body: { action?: string; bare?: boolean; event?: Record<string, unknown> }, at: number): void {
    if (body.action !== 'inject' || !body.event || this.width <= 0) return;
    const road: Road = body.bare === true ? 'bare' : 'ours';
    const event = body.event;
    if (event.type === 'mouse_move' && typeof event.x === 'number' && typeof event.y === 'number' && event.y < 0.5) {
      const column = Math.round(event.x * this.width) - MOVE_LEFT_PX;
      if (column >= 0 && column < MOVE_COLUMNS) this.arrivals.push({ road, kind: 'move', index: column, at });
    } else if (event.type === 'mouse_button_down') {
      this.arrivals.push({ road, kind: 'click', index: -1, at });
    } else if (event.type === 'key_down' && event.key_code === 37) {
      this.arrivals.push({ road, kind: 'key', index: -1, at });
    }
  }

  /** The kinds that arrived, for a failure's message. */
  get arrivedKinds(): string[] {
    return this.arrivals.map((a) => `${a.road}:${a.kind}`);
  }

  get arrivalCount(): number {
    return this.arrivals.length;
  }

  reset(): void {
    this.dispatches = [];
    this.arrivals = [];
  }

  /** Alternating phases, ours first: moves, a click a second and a key every 500 ms. */
  async drive(setRoad: (road: Road) => Promise<void>, doors: DriveDoors): Promise<void> {
    this.width = doors.width;
    let moves = 0;
    let clicks = 0;
    let keys = 0;
    for (let phase = 0; phase < PHASES; phase++) {
      await setRoad(phase % 2 === 0 ? 'ours' : 'bare');
      const start = performance.now();
      let nextMove = start;
      let nextClick = start + CLICK_MS / 2;
      let nextKey = start + KEY_MS / 4;
      while (performance.now() - start < PHASE_MS) {
        const due = Math.min(nextMove, nextClick, nextKey);
        await pause(due - performance.now());
        if (due === nextClick) {
          await doors.clickAt();
          await doors.click(clicks++);
          nextClick += CLICK_MS;
        } else if (due === nextKey) {
          await doors.key(keys++);
          nextKey += KEY_MS;
        } else {
          await doors.move(moves++);
          nextMove += MOVE_MS;
        }
      }
    }
    // Let the last events arrive.
    await pause(500);
  }

  /** The latencies of `road`, of every kind or only of `only`. */
  figures(road: Road, only?: Kind): RoadFigures {
    const latencies: number[] = [];
    const dispatches = this.dispatches.filter((d) => d.road === road);
    for (const a of this.arrivals.filter((x) => x.road === road && (!only || x.kind === only))) {
      let best: Dispatch | null = null;
      for (const d of dispatches) {
        if (d.matched || d.kind !== a.kind || d.at > a.at) continue;
        if (a.kind === 'move' && d.index % MOVE_COLUMNS !== a.index) continue;
        if (!best || d.at > best.at) best = d;
      }
      if (!best) continue;
      best.matched = true;
      latencies.push(a.at - best.at);
    }
    latencies.sort((x, y) => x - y);
    for (const d of dispatches) d.matched = false;
    return { count: latencies.length, p50: percentile(latencies, 0.5), p99: percentile(latencies, 0.99) };
  }
}

const fixed = (v: number) => (Number.isFinite(v) ? v.toFixed(3) : 'nan');

/** Prints the benchmark's summary lines for `engine` and answers the figures. */
export function printInputFigures(engine: string, timings: InputTimings): { ours: RoadFigures; bare: RoadFigures } {
  const ours = timings.figures('ours');
  const bare = timings.figures('bare');
  const lines = [
    `ratio input_to_post_p50_vs_bare_${engine} ${fixed(ours.p50 / bare.p50)}`,
    `ratio input_to_post_p99_vs_bare_${engine} ${fixed(ours.p99 / bare.p99)}`,
    `figure input_to_post_p50_ms_${engine} ${fixed(ours.p50)} ms`,
    `figure input_to_post_p99_ms_${engine} ${fixed(ours.p99)} ms`,
    `figure bare_input_to_post_p50_ms_${engine} ${fixed(bare.p50)} ms`,
  ];
  console.log(`input events matched: ours ${ours.count}, bare ${bare.count}`);
  for (const kind of ['move', 'click', 'key'] as const) {
    const [o, b] = [timings.figures('ours', kind), timings.figures('bare', kind)];
    console.log(`input ${kind}: ours ${o.count} p50 ${fixed(o.p50)} p99 ${fixed(o.p99)} ms, bare ${b.count} p50 ${fixed(b.p50)} p99 ${fixed(b.p99)} ms`);
  }
  for (const line of lines) console.log(line);
  return { ours, bare };
}
