// The host's audio and wallpaper owners in the real shell, window "main" of velto_pages:
// with a capture lease they get this platform's refusals ("audio_windows_required",
// "wallpaper_windows_required"), without one "input_session_expired"; either way both
// reach unavailable, report only their own codes to the controller, and call
// `stop_system_audio` and `restore_host_wallpaper`, which succeed.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

interface Outcome {
  sent: [string, Record<string, unknown>][];
  errors: string[];
  answers: Record<string, string>;
}

// Runs in the page: both owners of one session against the native commands.
const OWNERS = `
  const [leased] = args;
  const s = window.lab.shell.shell();
  const id = crypto.randomUUID();
  const answers = {};
  const invoke = (command, a) =>
    s.invoke(command, a).then(
      (v) => ((answers[command] = 'ok'), v),
      (e) => {
        answers[command] = String((e && e.message) || e);
        throw e;
      },
    );
  if (leased) await s.invoke('set_host_capture_session', { sessionId: id, active: true, leaseMs: 10000 });
  const sent = [];
  const errors = [];
  const audio = new window.lab.remoteAudio.RemoteAudioHost({
    sessionId: id, canCapture: () => true, remainingMs: () => 60000,
    send: (type, fields) => (sent.push([type, fields]), true), invoke, onError: (c) => errors.push('audio:' + c),
  });
  await audio.setEnabled(true);
  const wallpaper = new window.lab.remoteWallpaper.RemoteWallpaperHost({
    sessionId: id, canChange: () => true, remainingMs: () => 60000,
    send: (status) => (sent.push(['wallpaper_status', status]), true), invoke, onError: (c) => errors.push('wallpaper:' + c),
  });
  await wallpaper.start();
  await invoke('next_system_audio', { sessionId: id, leaseMs: 10000 }).catch(() => undefined);
  await audio.stop();
  await wallpaper.stop();
  if (leased) await s.invoke('set_host_capture_session', { sessionId: id, active: false, leaseMs: 0 });
  // What happened, on top of the page, for the screenshot.
  const pre = document.createElement('pre');
  pre.style.cssText = 'font-size:13px;margin:8px;padding:8px;border:1px solid #889;background:#fff';
  pre.textContent = (leased ? 'with a capture lease' : 'without a lease') + '\\n' + JSON.stringify({ answers, sent, errors }, null, 1);
  document.body.prepend(pre);
  return { sent, errors, answers };
`;

describe.skipIf(!inTestEnv)('audio and wallpaper owners in the shell (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;

  beforeAll(async () => {
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it.each([
    [true, 'audio_windows_required', 'audio_capture_not_started', 'wallpaper_windows_required'],
    [false, 'input_session_expired', 'input_session_expired', 'input_session_expired'],
  ] as const)('leased %s: the native codes, unavailable for the controller, stop and restore', async (leased, start, next, wallpaper) => {
    const out = await app.driver.inPage<Outcome>(OWNERS, [leased]);
    expect(out.answers).toEqual({
      start_system_audio: start,
      next_system_audio: next,
      set_host_wallpaper: wallpaper,
      stop_system_audio: 'ok',
      restore_host_wallpaper: 'ok',
    });
    expect(out.sent).toEqual([
      ['audio_status', { available: false, error: 'capture_unavailable' }],
      ['wallpaper_status', { requestedVisible: false, visible: false, available: false, error: 'wallpaper_unavailable' }],
    ]);
    expect(out.errors).toEqual([`audio:${start}`, 'wallpaper:wallpaper_unavailable']);
    if (!leased) await app.driver.shot('audio-wallpaper');
  });
});
