// The viewer window of a controller's session ("remote-" + session id, query `remote`):
// the remote screen with pointer and key capture, the reconnecting, clipboard and ended notices,
// the audio prompt, and the guard that asks before the window closes. Everything it
// does goes through the viewer session engine and the session's broadcast channel.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { resolveLocale, useI18n } from '../../i18n';
import { shell } from '../../lib/shell';
import { confirmConnectionEnd } from '../session/sessionEnd';
import { clipboardNoticeKey } from '../tools/clipboardExchange';
import { readControllerPreference, saveControllerPreference } from './controllerPreferences';
import type { MonitorDescription } from './monitorTiles';
import { RemoteViewport } from './RemoteViewport';
import { RemoteAudioPlayer } from '../tools/remoteAudio';
import { REMOTE_CHANNEL_PREFIX, ViewerSession, type AudioPlayer, type ViewerChannel } from './viewerSession';

const NO_MONITORS: MonitorDescription[] = [];

/** A channel that goes nowhere, for a page without broadcast channels. */
function silentChannel(): ViewerChannel {
  return { postMessage: () => undefined, onmessage: null, close: () => undefined };
}

// The host's sound: the player owns the audio context, which a page may start only
// inside the user's click, so `resume` runs in the prompt's enable button.
function webAudioPlayer(onError: (code: string) => void): AudioPlayer {
  const player = new RemoteAudioPlayer(onError);
  return {
    resume: () => player.setEnabled(true),
    push: (chunk) => void player.push(chunk),
    stop: () => void player.setEnabled(false),
  };
}

const EVENT_KINDS: Record<string, string> = {
  pointermove: 'mouse_move',
  pointerdown: 'mouse_button_down',
  pointerup: 'mouse_button_up',
  keydown: 'key_down',
  keyup: 'key_up',
  wheel: 'mouse_wheel',
};

export function RemoteWindow({ search }: { search?: string }) {
  const { t, setLocale } = useI18n();
  const sessionId = useMemo(() => new URLSearchParams(search ?? window.location.search).get('remote') ?? '', [search]);
  const [viewer, setViewer] = useState<ViewerSession | null>(null);
  const translate = useRef(t);
  translate.current = t;

  useEffect(() => {
    const s = shell();
    const label = s.currentLabel();
    const channel: ViewerChannel = typeof BroadcastChannel === 'undefined' ? silentChannel() : new BroadcastChannel(REMOTE_CHANNEL_PREFIX + sessionId);
    const made = new ViewerSession(sessionId, {
      channel,
      invoke: (command, args) => s.invoke(command, args),
      listen: (event, handler) => s.listen(event, handler),
      confirmEnd: (peer) => confirmConnectionEnd((key) => translate.current(key), peer ?? ''),
      closeWindow: () => s.window(label).destroy(),
      isFullscreen: () => s.window(label).isFullscreen(),
      setFullscreen: (on) => s.window(label).setFullscreen(on),
      readScale: () => readControllerPreference('scale'),
      saveScale: (value) => saveControllerPreference('scale', value),
      readLayout: () => readControllerPreference('monitorLayout'),
      saveLayout: (value) => saveControllerPreference('monitorLayout', value),
      createPlayer: webAudioPlayer,
      documentFocused: () => document.visibilityState === 'visible' && document.hasFocus(),
      applyLocale: (locale) => setLocale(resolveLocale(locale)),
    });
    made.start();
    setViewer(made);
    const stopClose = s.onCloseRequested((request) => {
      if (!made.closeRequested()) request.preventDefault();
    });
    const observe = (event: Event) => {
      const kind = EVENT_KINDS[event.type];
      if (kind) made.observe(kind);
    };
    for (const type of Object.keys(EVENT_KINDS)) document.addEventListener(type, observe, { capture: true, passive: true });
    const unload = () => made.dispose();
    window.addEventListener('pagehide', unload);
    return () => {
      stopClose();
      for (const type of Object.keys(EVENT_KINDS)) document.removeEventListener(type, observe, { capture: true });
      window.removeEventListener('pagehide', unload);
      made.dispose();
      setViewer(null);
    };
    // The engine lives as long as the window's session; the translator is read live.
  }, [sessionId, setLocale]);

  if (!viewer) return null;
  return <RemoteWindowView viewer={viewer} />;
}

const idle = () => () => undefined;

function RemoteWindowView({ viewer }: { viewer: ViewerSession }) {
  const { t } = useI18n();
  const state = useSyncExternalStore(viewer.subscribe ?? idle, viewer.getState);
  const surface = useRef<HTMLDivElement>(null);

  // Dropping keyboard focus: the viewport's blur handling releases whatever it holds.
  useEffect(() => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && surface.current?.contains(active)) active.blur();
  }, [state.blurEpoch]);

  const status = state.status;
  const scale = viewer.shownScale();
  const zoom = scale === 'fit' ? 1 : Number(scale) / 100;
  const monitors = status?.monitors?.monitors ?? NO_MONITORS;
  const clipboardNotice = clipboardNoticeKey(status?.clipboardNotice);

  if (state.ended) {
    return (
      <main className="velto-remote-window" style={{ display: 'grid', placeItems: 'center', height: '100vh', margin: 0 }}>
        <p role="status">{t('identity.sessionEnded')}</p>
      </main>
    );
  }
  return (
    <main className="velto-remote-window" aria-label={t('identity.remoteDesktop')} style={{ position: 'relative', height: '100vh', margin: 0, background: '#101820' }}>
      <div ref={surface} style={{ position: 'absolute', inset: 0 }}>
        <RemoteViewport
          frame={state.frame}
          unavailable={status?.captureUnavailable === true}
          actualSize={scale !== 'fit'}
          zoom={zoom}
          monitors={monitors}
          layout={state.monitorLayout}
          acknowledge={(sequence, context, decoded) => viewer.acknowledge(sequence, context, decoded)}
          refresh={() => viewer.refresh()}
          sendInput={(event, precise, context) => void viewer.input(event, precise, context)}
          onKeyboardFocus={(focused) => viewer.setKeyboardFocus(focused)}
          onInputDiagnostic={(diagnostic) => viewer.viewportDiagnostic(diagnostic)}
        />
      </div>
      {state.recoveryWaiting && (
        <p role="status" style={{ position: 'absolute', top: 16, left: 0, right: 0, textAlign: 'center', color: '#e8eef5' }}>
          {t('identity.transportReconnecting')}
        </p>
      )}
      {clipboardNotice && (
        <p role="status" className="velto-remote-notice">
          {t(clipboardNotice)}
        </p>
      )}
      {state.audioPromptOpen && (
        <div className="velto-backdrop">
          <section role="dialog" aria-modal="true" aria-labelledby="velto-audio-title" className="velto-dialog">
            <h2 id="velto-audio-title">{t('identity.hostAudio')}</h2>
            <p>{t('identity.audioBandwidthWarning')}</p>
            <div className="velto-dialog-actions">
              <button type="button" className="primary" onClick={() => viewer.enableAudio()}>
                {t('identity.audioEnable')}
              </button>
              <button type="button" onClick={() => viewer.disableAudio()}>
                {t('identity.audioCancel')}
              </button>
            </div>
          </section>
        </div>
      )}
    </main>
  );
}
