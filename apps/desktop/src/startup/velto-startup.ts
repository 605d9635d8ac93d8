export const MAX_ANIMATION_MS = 4000;
export const PLAYBACK_MS = 2700;

// Plays the overlay once and always ends it: on its own after playback, on Escape, on
// a broken image, or after the maximum time, whichever comes first. "velto-startup-
// ready" is raised only when playback really begins, "velto-startup-complete" exactly
// once when the overlay goes.
export function runStartupAnimation(doc: Document = document, win: Window = window): void {
  const overlay = doc.querySelector<HTMLElement>('.velto-startup');
  if (!overlay) return;
  const raise = (name: string) => doc.dispatchEvent(new Event(name));

  if (win.matchMedia?.('(prefers-reduced-motion: reduce)').matches) {
    overlay.remove();
    raise('velto-startup-complete');
    return;
  }

  let played = false;
  let dismissed = false;
  let maxTimer: ReturnType<typeof setTimeout> | undefined;
  let playTimer: ReturnType<typeof setTimeout> | undefined;

  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') dismiss();
  };

  function dismiss(): void {
    if (dismissed) return;
    dismissed = true;
    clearTimeout(maxTimer);
    clearTimeout(playTimer);
    win.removeEventListener('keydown', onKey);
    overlay!.remove();
    raise('velto-startup-complete');
  }

  function play(): void {
    if (played || dismissed) return;
    played = true;
    clearTimeout(maxTimer);
    maxTimer = setTimeout(dismiss, MAX_ANIMATION_MS);
    overlay!.setAttribute('data-playing', '');
    raise('velto-startup-ready');
    playTimer = setTimeout(dismiss, PLAYBACK_MS);
  }

  maxTimer = setTimeout(dismiss, MAX_ANIMATION_MS);
  win.addEventListener('keydown', onKey);

  const image = overlay.querySelector('img');
  if (!image) {
    dismiss();
    return;
  }
  if (image.complete) {
    if (image.naturalWidth > 0) play();
    else dismiss();
    return;
  }
  image.addEventListener('load', play, { once: true });
  image.addEventListener('error', dismiss, { once: true });
}

runStartupAnimation();
