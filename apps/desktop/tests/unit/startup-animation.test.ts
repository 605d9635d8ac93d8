import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MAX_ANIMATION_MS, PLAYBACK_MS, runStartupAnimation } from '../../src/startup/velto-startup';

// The algorithm against a jsdom document with a controlled clock; the real page runs
// in Chromium in the page tests.
function setup(html: string, reducedMotion = false) {
  document.body.innerHTML = html;
  const events: string[] = [];
  const record = (event: Event) => events.push(event.type);
  document.addEventListener('velto-startup-ready', record);
  document.addEventListener('velto-startup-complete', record);
  window.matchMedia = ((query: string) => ({ matches: reducedMotion && query.includes('reduced-motion') })) as never;
  return {
    events,
    overlay: () => document.querySelector('.velto-startup'),
    done: () => {
      document.removeEventListener('velto-startup-ready', record);
      document.removeEventListener('velto-startup-complete', record);
    },
  };
}

function image(complete: boolean, naturalWidth: number) {
  const img = document.querySelector('img')!;
  Object.defineProperty(img, 'complete', { configurable: true, get: () => complete });
  Object.defineProperty(img, 'naturalWidth', { configurable: true, get: () => naturalWidth });
  return img;
}

const OVERLAY = '<div class="velto-startup" aria-hidden="true"><img src="a.svg"></div>';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('start-up animation', () => {
  it('without an overlay it does nothing', () => {
    const t = setup('<p>no overlay</p>');
    runStartupAnimation();
    vi.advanceTimersByTime(10000);
    expect(t.events).toEqual([]);
    t.done();
  });

  it('an overlay without an image is dismissed at once', () => {
    const t = setup('<div class="velto-startup"></div>');
    runStartupAnimation();
    expect(t.events).toEqual(['velto-startup-complete']);
    expect(t.overlay()).toBeNull();
    t.done();
  });

  it.each([
    [true, 160, ['velto-startup-ready']],
    [true, 0, ['velto-startup-complete']],
  ])('an image already complete=%s with width %s', (complete, width, expected) => {
    const t = setup(OVERLAY);
    image(complete, width);
    runStartupAnimation();
    expect(t.events).toEqual(expected);
    vi.advanceTimersByTime(MAX_ANIMATION_MS);
    expect(t.events.filter((e) => e === 'velto-startup-complete')).toHaveLength(1);
    t.done();
  });

  it('plays on load: ready, data-playing, then completion after the playback time', () => {
    const t = setup(OVERLAY);
    const img = image(false, 0);
    runStartupAnimation();
    expect(t.events).toEqual([]);
    img.dispatchEvent(new Event('load'));
    img.dispatchEvent(new Event('load'));
    expect(t.events).toEqual(['velto-startup-ready']);
    expect(t.overlay()?.hasAttribute('data-playing')).toBe(true);
    vi.advanceTimersByTime(PLAYBACK_MS - 1);
    expect(t.events).toEqual(['velto-startup-ready']);
    vi.advanceTimersByTime(1);
    expect(t.events).toEqual(['velto-startup-ready', 'velto-startup-complete']);
    expect(t.overlay()).toBeNull();
    t.done();
  });

  it('an image that never loads is dismissed by the maximum timer, never ready', () => {
    const t = setup(OVERLAY);
    image(false, 0);
    runStartupAnimation();
    vi.advanceTimersByTime(MAX_ANIMATION_MS);
    expect(t.events).toEqual(['velto-startup-complete']);
    t.done();
  });

  it('a load after the dismissal does not play', () => {
    const t = setup(OVERLAY);
    const img = image(false, 0);
    runStartupAnimation();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    img.dispatchEvent(new Event('load'));
    expect(t.events).toEqual(['velto-startup-complete']);
    t.done();
  });

  it('Escape during playback completes once and stops listening for keys', () => {
    const t = setup(OVERLAY);
    image(true, 160);
    const remove = vi.spyOn(window, 'removeEventListener');
    runStartupAnimation();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    vi.advanceTimersByTime(MAX_ANIMATION_MS * 2);
    expect(t.events).toEqual(['velto-startup-ready', 'velto-startup-complete']);
    expect(remove).toHaveBeenCalledWith('keydown', expect.any(Function));
    t.done();
  });

  it('with reduced motion the overlay goes at once and ready is never raised', () => {
    const t = setup(OVERLAY, true);
    image(true, 160);
    runStartupAnimation();
    vi.advanceTimersByTime(MAX_ANIMATION_MS);
    expect(t.events).toEqual(['velto-startup-complete']);
    expect(t.overlay()).toBeNull();
    t.done();
  });
});
