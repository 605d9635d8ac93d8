// The controller bar "controls-shared": the session controls of the viewer the user
// works with, shown from the shared bars' snapshot (`remote`, `controllerId`,
// `viewer`). Every request goes to window "main" through the bars channel for the
// selected controller session; the bar itself holds no session authority.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { isLocale, useI18n } from '../../i18n';
import type { Message } from '../session/connectionEngine';
import { confirmConnectionEnd } from '../session/sessionEnd';
import { formatDuration } from '../session/SessionIndicator';
import { clipboardNoticeKey } from '../tools/clipboardExchange';
import { ConnectionRoute, InputRecoveryControl, type InputRecoveryState } from '../session/SessionConnectionState';
import { useSessionWindowDrag } from '../session/sessionWindows';
import { readControllerPreference, saveControllerPreference, VIEW_SCALES } from './controllerPreferences';
import { isCompositeMonitor, isMonitorLayout, MONITOR_LAYOUTS, monitorTileSource, type MonitorDescription, type MonitorLayout } from './monitorTiles';
import { useSessionBarExpansion, useSessionBarSize, useSharedBars, type SharedBars } from './sharedBars';
import { STREAM_PROFILE_NAMES } from './streamProfiles';
import { CONTROLS_SIZE, type BarsSnapshot } from './useFloatingControlsOwner';

export { useSessionBarExpansion, useSessionBarSize, useSharedBars } from './sharedBars';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const KEY_CHORDS = new Set(['task_manager', 'ctrl_alt_esc']);
const AUDIO_ACTIONS = new Set(['audio_on', 'audio_off']);

/**
 * Whether the bar may send `message` for a session: a LAN session gets no audio
 * requests, and while input is not allowed neither the input recovery nor key chords.
 */
export function controlsRequestAllowed(message: Message, lan: boolean, inputAllowed: boolean): boolean {
  const action = message.type === 'viewer_control' ? message.action : null;
  if (lan && (message.type === 'audio_mode' || (typeof action === 'string' && AUDIO_ACTIONS.has(action)))) return false;
  if (!inputAllowed && (message.type === 'refresh_control' || message.type === 'secure_attention' || (typeof action === 'string' && KEY_CHORDS.has(action)))) {
    return false;
  }
  return true;
}

type Section = 'display' | 'keys' | 'exchange' | 'info';

const PROFILE_KEYS: Record<string, string> = {
  speed: 'identity.profileSpeed',
  balanced: 'identity.profileBalanced',
  good: 'identity.profileGood',
  quality: 'identity.profileQuality',
};

interface MonitorStatus {
  monitors: MonitorDescription[];
  displayId: string | null;
  switching: boolean;
  error: string | null;
}

function monitorStatus(value: unknown): MonitorStatus {
  if (!isRecord(value)) return { monitors: [], displayId: null, switching: false, error: null };
  return {
    monitors: Array.isArray(value.monitors) ? (value.monitors.filter((m) => isRecord(m) && typeof m.id === 'string') as unknown as MonitorDescription[]) : [],
    displayId: typeof value.displayId === 'string' ? value.displayId : null,
    switching: value.switching === true,
    error: typeof value.error === 'string' ? value.error : null,
  };
}

export interface FloatingControlsProps {
  bars: SharedBars;
  /** Asks for confirmation of the end (the main window's dialog). */
  confirmEnd?: (peerName: string) => Promise<boolean>;
  now?: () => number;
}

/** The route's view: the shared bars of this window. */
export function FloatingControlsSurface() {
  const bars = useSharedBars('controls');
  return <FloatingControlsWindow bars={bars} />;
}

export function FloatingControlsWindow({ bars, confirmEnd, now = Date.now }: FloatingControlsProps) {
  const { t, locale, setLocale } = useI18n();
  const snapshot: BarsSnapshot | null = bars.snapshot;
  const drag = useSessionWindowDrag();
  const [expanded, setExpanded] = useSessionBarExpansion(snapshot?.attention ?? 0);
  const [panelOpen, setPanelOpen] = useState(() => readControllerPreference('panelOpen'));
  const [section, setSection] = useState<Section | null>(null);
  const [ending, setEnding] = useState(false);
  const [contentHeight, setContentHeight] = useState<number>(CONTROLS_SIZE.height);
  const [, setTick] = useState(0);
  const root = useRef<HTMLDivElement | null>(null);

  const remote = isRecord(snapshot?.remote) ? snapshot.remote : null;
  const viewer = isRecord(snapshot?.viewer) ? snapshot.viewer : null;
  const controllerId = snapshot?.controllerId ?? null;
  const session = isRecord(remote?.session) ? remote.session : null;
  const controllers = (snapshot?.connections ?? []).filter((c) => !c.host);
  const current = controllers.find((c) => c.id === controllerId) ?? null;

  useEffect(() => {
    if (isLocale(remote?.locale) && remote.locale !== locale) setLocale(remote.locale);
  }, [remote?.locale, locale, setLocale]);

  // The bar is as high as what it shows, within its bounds.
  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return undefined;
    const measure = () => setContentHeight(Math.ceil(element.scrollHeight));
    measure();
    if (typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [expanded, panelOpen, section]);

  useEffect(() => {
    if (!expanded || !panelOpen || section !== 'info') return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [expanded, panelOpen, section]);

  const width = expanded ? CONTROLS_SIZE.expandedWidth : CONTROLS_SIZE.collapsedWidth;
  const height = expanded ? Math.min(CONTROLS_SIZE.maxHeight, Math.max(CONTROLS_SIZE.height, contentHeight)) : CONTROLS_SIZE.height;
  useSessionBarSize(width, height);

  const lan = session?.mode === 'lan';
  const active = session?.state === 'active';
  const inputAllowed = remote?.inputAllowed !== false;
  const hostLocked = typeof remote?.hostLockRemaining === 'number';
  const send = (message: Message) => {
    if (!controllerId || !controlsRequestAllowed(message, lan, inputAllowed)) return;
    bars.send(controllerId, message);
  };

  const monitors = monitorStatus(remote?.monitors);
  const tileSource = monitorTileSource(monitors.monitors);
  const composite = monitors.monitors.find((m) => isCompositeMonitor(m.id)) ?? null;
  const compositeShown = monitors.displayId !== null && isCompositeMonitor(monitors.displayId);
  const layout: MonitorLayout = isMonitorLayout(viewer?.monitorLayout) ? viewer.monitorLayout : 'native';
  const realMonitors = monitors.monitors.filter((m) => !isCompositeMonitor(m.id));
  const pickerValue = compositeShown && layout !== 'native' ? `layout:${layout}` : monitors.displayId ? `display:${monitors.displayId}` : '';
  const fullScreen = viewer?.fullScreen === true;

  const pickLayout = (next: MonitorLayout) => {
    if (!compositeShown && composite) send({ type: 'monitor', displayId: composite.id });
    send({ type: 'viewer_control', action: 'monitor_layout', value: next });
  };
  const pick = (value: string) => {
    if (value.startsWith('layout:')) {
      const next = value.slice('layout:'.length);
      if (isMonitorLayout(next)) pickLayout(next);
      return;
    }
    if (value.startsWith('display:')) {
      send({ type: 'monitor', displayId: value.slice('display:'.length) });
      send({ type: 'viewer_control', action: 'monitor_layout', value: 'native' });
    }
  };

  const peerName = (name: string | undefined | null) => (name && name !== '' ? name : t('identity.unknownPeer'));
  const end = async () => {
    if (ending || !controllerId) return;
    setEnding(true);
    try {
      const peer = current?.name ?? '';
      const confirmed = await (confirmEnd ? confirmEnd(peer) : confirmConnectionEnd(t, peer));
      if (confirmed) send({ type: 'stop' });
    } finally {
      setEnding(false);
    }
  };

  const togglePanel = () => {
    const next = !panelOpen;
    setPanelOpen(next);
    saveControllerPreference('panelOpen', next);
  };

  const unread = snapshot?.unread ?? 0;

  // Notices.
  const notices: string[] = [];
  if (monitors.switching) notices.push(t('identity.monitorSwitching'));
  else if (monitors.error) {
    notices.push(
      t(
        monitors.error === 'display_changed'
          ? 'identity.monitorChanged'
          : monitors.error === 'display_unavailable'
            ? 'identity.monitorUnavailable'
            : 'identity.monitorFailed',
      ),
    );
  }
  const sas = typeof remote?.sasStatus === 'string' ? remote.sasStatus : null;
  if (sas) {
    notices.push(
      t(
        sas === 'requested'
          ? 'identity.sasRequested'
          : sas === 'service_required'
            ? 'identity.sasServiceRequired'
            : sas === 'policy_required'
              ? 'identity.sasPolicyRequired'
              : 'identity.sasFailed',
      ),
    );
  }
  const clipboardNotice = clipboardNoticeKey(remote?.clipboardNotice);
  if (clipboardNotice) notices.push(t(clipboardNotice));
  if (remote?.transportReconnecting === true) notices.push(t('identity.transportReconnecting'));
  else if (remote?.captureUnavailable === true) notices.push(t('identity.capturePaused'));
  else if (remote?.inputUnavailable === true) {
    notices.push(t(remote.inputError === 'input_elevation_required' ? 'identity.inputElevationRemoteNotice' : 'identity.inputPaused'));
  }

  const transport = isRecord(remote?.transport) ? remote.transport : null;
  const started = typeof session?.startedAt === 'number' ? session.startedAt : typeof session?.createdAt === 'number' ? session.createdAt : null;
  const toggle = (name: Section) => setSection((open) => (open === name ? null : name));
  const sectionButton = (name: Section, key: string) => (
    <button type="button" className="velto-bar-section-toggle" aria-expanded={section === name} onClick={() => toggle(name)}>
      {t(key)}
    </button>
  );
  const check = (label: string, checked: boolean, disabled: boolean, onChange: (checked: boolean) => void, help?: ReactNode) => (
    <label className="velto-bar-switch">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
      {help}
    </label>
  );

  const followOffered = remote?.monitorFollowSupported === true && realMonitors.length > 1;
  const keysDisabled = !active || !inputAllowed;

  return (
    <div ref={root} className="velto-floating-controls" data-expanded={expanded} aria-label={t('identity.remoteDesktop')} role="toolbar">
      <div className="velto-bar-row">
        <button type="button" className="velto-drag-handle" aria-label={t('identity.moveControls')} {...drag}>
          ⠿
        </button>
        <button
          type="button"
          className="velto-indicator-logo"
          aria-expanded={expanded}
          aria-label={t(expanded ? 'identity.collapseSessionBar' : 'identity.expandSessionBar')}
          onClick={() => setExpanded(!expanded)}
        >
          V
        </button>
        {expanded && (
          <>
            <select aria-label={t('identity.activeConnections')} value={controllerId ?? ''} onChange={(e) => bars.select(e.target.value)}>
              {controllers.map((c) => (
                <option key={c.id} value={c.id}>
                  {peerName(c.name)}
                </option>
              ))}
            </select>
            <select
              aria-label={t('identity.monitor')}
              value={pickerValue}
              disabled={monitors.switching || monitors.monitors.length < 2}
              onChange={(e) => pick(e.target.value)}
            >
              {pickerValue === '' && <option value="" />}
              {monitors.monitors.map((m, i) => (
                <option key={m.id} value={`display:${m.id}`}>
                  {isCompositeMonitor(m.id) ? t('identity.allMonitors') : `${t('identity.monitor')} ${realMonitors.indexOf(m) + 1 || i + 1}`}
                </option>
              ))}
              {tileSource && (
                <optgroup label={t('identity.monitorLayout')}>
                  {MONITOR_LAYOUTS.filter((l) => l !== 'native').map((l) => (
                    <option key={l} value={`layout:${l}`}>
                      {t(`identity.monitorLayout_${l}`)}
                    </option>
                  ))}
                </optgroup>
              )}
            </select>
          </>
        )}
        <button
          type="button"
          aria-label={unread > 0 ? `${t('identity.chat')}: ${t('identity.chatNewMessage')}` : t('identity.chat')}
          disabled={!controllerId}
          onClick={() => controllerId && bars.chat(controllerId)}
        >
          {t('identity.chat')}
          {unread > 0 && <span className="velto-badge">{unread}</span>}
        </button>
        {expanded && (
          <button type="button" aria-pressed={panelOpen} onClick={togglePanel}>
            {t(panelOpen ? 'identity.hideControlPanel' : 'identity.showControlPanel')}
          </button>
        )}
      </div>

      {expanded && notices.length > 0 && (
        <div className="velto-bar-notices" role="status" aria-live="polite">
          {notices.map((n) => (
            <p key={n}>{n}</p>
          ))}
        </div>
      )}

      {expanded && panelOpen && (
        <div className="velto-bar-panel">
          <div className="velto-bar-quick">
            <button type="button" disabled={!active} onClick={() => send({ type: 'viewer_control', action: 'fullscreen' })}>
              {t(fullScreen ? 'identity.leaveFullScreen' : 'identity.fullScreen')}
            </button>
            <button type="button" disabled={!active} onClick={() => send({ type: 'show_files' })}>
              {t('identity.fileTransfer')}
            </button>
            <button type="button" disabled={!active} onClick={() => send({ type: 'show_printers' })}>
              {t('identity.printers')}
            </button>
          </div>

          {sectionButton('display', 'identity.controlDisplayAudio')}
          {section === 'display' && (
            <div className="velto-bar-section">
              <label>
                {t('identity.streamProfile')}
                <select value={typeof remote?.profile === 'string' ? remote.profile : 'balanced'} onChange={(e) => send({ type: 'profile', value: e.target.value })}>
                  {STREAM_PROFILE_NAMES.map((p) => (
                    <option key={p} value={p}>
                      {t(PROFILE_KEYS[p]!)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {t('identity.viewSize')}
                <select
                  value={typeof viewer?.scale === 'string' ? viewer.scale : 'fit'}
                  disabled={fullScreen}
                  onChange={(e) => send({ type: 'viewer_control', action: 'scale', value: e.target.value })}
                >
                  {VIEW_SCALES.map((s) => (
                    <option key={s} value={s}>
                      {s === 'fit' ? t('identity.fitWindow') : `${s} %`}
                    </option>
                  ))}
                </select>
              </label>
              {tileSource && (
                <label>
                  {t('identity.monitorLayout')}
                  <select value={compositeShown ? layout : 'native'} onChange={(e) => isMonitorLayout(e.target.value) && pickLayout(e.target.value)}>
                    {MONITOR_LAYOUTS.map((l) => (
                      <option key={l} value={l}>
                        {t(`identity.monitorLayout_${l}`)}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {followOffered &&
                check(t('identity.monitorFollow'), remote?.monitorFollowEnabled === true, !inputAllowed || hostLocked || compositeShown, (enabled) =>
                  send({ type: 'monitor_follow', enabled }),
                )}
              {check(t('identity.cursorVisible'), remote?.showCursor !== false, false, (visible) => send({ type: 'cursor', visible }))}
              {check(t('identity.showHostWallpaper'), remote?.wallpaperVisible !== false, remote?.wallpaperSupported !== true, (enabled) =>
                send({ type: 'wallpaper_mode', enabled }),
              )}
              {!lan &&
                check(t('identity.audioEnable'), remote?.audioEnabled === true, false, (on) =>
                  send({ type: 'viewer_control', action: on ? 'audio_on' : 'audio_off' }),
                )}
              {(remote?.wallpaperSupported !== true || remote?.wallpaperUnavailable === true) && (
                <p className="velto-bar-note">{t('identity.wallpaperUnavailable')}</p>
              )}
              {!lan && (remote?.audioUnavailable === true || viewer?.audioPlaybackUnavailable === true) && (
                <p className="velto-bar-note">{t('identity.audioUnavailable')}</p>
              )}
              {lan && <p className="velto-bar-note">{t('identity.lanFeatureUnavailable')}</p>}
            </div>
          )}

          {sectionButton('keys', 'identity.controlKeyCombinations')}
          {section === 'keys' && (
            <div className="velto-bar-section">
              <button type="button" disabled={keysDisabled} onClick={() => send({ type: 'viewer_control', action: 'task_manager' })}>
                {t('identity.taskManager')}
              </button>
              <button type="button" disabled={keysDisabled} onClick={() => send({ type: 'secure_attention' })}>
                {t('identity.ctrlAltDel')}
              </button>
              <button type="button" disabled={keysDisabled} onClick={() => send({ type: 'viewer_control', action: 'ctrl_alt_esc' })}>
                {t('identity.ctrlAltEsc')}
              </button>
              <InputRecoveryControl
                state={(typeof remote?.inputRecoveryState === 'string' ? remote.inputRecoveryState : 'idle') as InputRecoveryState}
                supported={remote?.inputRecoverySupported === true}
                disabled={!active || hostLocked || !inputAllowed}
                onRefresh={() => send({ type: 'refresh_control' })}
              />
            </div>
          )}

          {sectionButton('exchange', 'identity.controlExchangePermissions')}
          {section === 'exchange' && (
            <div className="velto-bar-section">
              {check(t('identity.clipboardText'), remote?.clipboardEnabled === true, session?.clipboardAllowed !== true, (enabled) =>
                send({ type: 'clipboard', enabled }),
              )}
              {check(t('identity.clipboardImage'), remote?.imageEnabled === true, session?.imageAllowed !== true, (enabled) =>
                send({ type: 'image_clipboard', enabled }),
              )}
              {check(t('identity.clipboardFile'), remote?.fileEnabled === true, session?.fileAllowed !== true, (enabled) =>
                send({ type: 'file_clipboard', enabled }),
              )}
            </div>
          )}

          {sectionButton('info', 'identity.controlConnectionInfo')}
          {section === 'info' && (
            <div className="velto-bar-section">
              <p>{`${t('identity.connectionDuration')}: ${started !== null ? formatDuration(now() - started) : ''}`}</p>
              <ConnectionRoute path={typeof transport?.path === 'string' ? transport.path : 'wss'} inputPath={typeof transport?.inputPath === 'string' ? transport.inputPath : null} />
            </div>
          )}
        </div>
      )}

      {expanded && (
        <div className="velto-bar-footer">
          <button type="button" className="velto-danger" disabled={ending || !controllerId} onClick={() => void end()}>
            {t('identity.endSession')}
          </button>
        </div>
      )}
    </div>
  );
}
