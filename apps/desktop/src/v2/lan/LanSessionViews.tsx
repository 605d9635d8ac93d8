// The LAN application's running sessions: one connection runtime for the own session and
// one per host peer (each with its LAN client, lease deadline and windows), the card of
// the active own session, and the host's peer cards.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import { inShell } from '../../lib/shell';
import type { Session } from '../online/client';
import { ConnectionRuntime, type ConnectionHandle } from '../session/ConnectionRuntime';
import { LOCAL_STOP } from '../session/connectionEngine';
import { confirmConnectionEnd } from '../session/sessionEnd';
import { formatDuration } from '../session/SessionIndicator';
import type { FileSendTarget } from '../files/shellSend';
import { requestTransferPanel } from '../files/requestTransferPanel';
import type { WorkspaceSession } from '../session/SessionWorkspace';
import { RemoteViewport } from '../viewer/RemoteViewport';
import type { RemoteFrame } from '../viewer/viewportEngine';
import type { LanAppEngine } from './lanApp';
import { clipboardSessionId, hostPeers, LAN_CONNECTION_PROFILE, LAN_TARGET_FILE_LIMIT, lanHostMode, lanRuntimeSession, ownSessionSnapshot, selectedPeer } from './lanSessions';
import { LocalLanClient, type LanPermissions, type LanSnapshot } from './localLan';

const NONE: ReadonlySet<string> = new Set();

export const PERMISSION_KEYS: readonly [keyof LanPermissions, string][] = [
  ['input', 'identity.giveInputControl'],
  ['text', 'identity.clipboardText'],
  ['image', 'identity.clipboardImage'],
  ['file', 'identity.clipboardFile'],
];

/** The handles the connection runtimes publish, by session id. */
export class LanHandles {
  private handles = new Map<string, ConnectionHandle>();
  private readonly listeners = new Set<() => void>();
  private version = 0;
  readonly shutdowns = new Map<string, () => Promise<void>>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getVersion = (): number => this.version;

  get(sessionId: string | null | undefined): ConnectionHandle | null {
    return sessionId ? (this.handles.get(sessionId) ?? null) : null;
  }

  publish = (sessionId: string, handle: ConnectionHandle | null): void => {
    if (handle) {
      this.handles.set(sessionId, handle);
      this.shutdowns.set(sessionId, handle.shutdown);
    } else {
      this.handles.delete(sessionId);
    }
    this.version += 1;
    for (const l of [...this.listeners]) l();
  };

  /** Shuts down every runtime that published a handle. */
  async shutdownAll(): Promise<void> {
    await Promise.all([...this.shutdowns.values()].map((run) => run().catch(() => undefined)));
    this.shutdowns.clear();
  }
}

export function useLanHandles(handles: LanHandles): LanHandles {
  useSyncExternalStore(handles.subscribe, handles.getVersion);
  return handles;
}

function peerLabel(s: LanSnapshot, fallback: string): string {
  return s.peerName?.trim() || fallback;
}

/** Seconds since the session started, refreshed every second. */
function useDuration(startedAt: number | null | undefined): string {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return formatDuration(typeof startedAt === 'number' ? now - startedAt : 0);
}

interface RuntimeProps {
  engine: LanAppEngine;
  handles: LanHandles;
  snapshot: LanSnapshot;
  leaseDeadline: number;
  locallyAllowed: boolean;
  selected: boolean;
  liveSessions: readonly Session[];
  onReveal: () => void;
  onSelect: (sessionId: string) => void;
}

// One session's connection runtime; a new session id mounts a new one, so the
// controller's exchange preferences start all on for every session.
function LanRuntime({ engine, handles, snapshot, leaseDeadline, locallyAllowed, selected, liveSessions, onReveal, onSelect }: RuntimeProps) {
  const sessionId = snapshot.session!.id;
  const client = useMemo(() => new LocalLanClient(sessionId), [sessionId]);
  // The runtime takes a changed record as news: the same content keeps the same object.
  const sessionKey = JSON.stringify(lanRuntimeSession(snapshot));
  const session = useMemo(() => JSON.parse(sessionKey) as Session, [sessionKey]);
  const loginKey = JSON.stringify(snapshot.login);
  const login = useMemo(() => JSON.parse(loginKey) as LanSnapshot['login'], [loginKey]);
  return (
    <ConnectionRuntime
      client={client}
      login={login}
      session={session}
      leaseDeadline={leaseDeadline}
      locallyAllowed={locallyAllowed}
      enabled
      selected={selected}
      nativeReady
      hostOnly={false}
      closing={false}
      nativeCloseAllowed={false}
      dismissed={NONE}
      liveSessions={liveSessions}
      stop={(id, reason) => void engine.end(id, reason === LOCAL_STOP ? null : reason).catch(() => engine.showError('lan_failed'))}
      onTransportStopped={(id, reason) => engine.runtimeStopped(id, reason)}
      setError={(code) => engine.showError(code)}
      onSelect={onSelect}
      onReveal={() => onReveal()}
      publish={handles.publish}
      profile={LAN_CONNECTION_PROFILE}
      freshToggles
    />
  );
}

/** Every running LAN session's connection runtime: the own session's and each host peer's. */
export function LanRuntimes({
  engine,
  handles,
  selectedId,
  onReveal,
  onSelect,
}: {
  engine: LanAppEngine;
  handles: LanHandles;
  selectedId: string | null;
  onReveal: () => void;
  onSelect: (sessionId: string) => void;
}) {
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const snapshot = state.view.snapshot;
  const own = ownSessionSnapshot(snapshot);
  const peers = hostPeers(snapshot).filter((p) => p.session && p.session.id !== own?.session?.id);
  const live = [own, ...peers].map((s) => lanRuntimeSession(s)).filter((s): s is Session => s !== null);
  const selected = clipboardSessionId(snapshot, selectedId);
  return (
    <>
      {own && (
        <LanRuntime
          key={own.session!.id}
          engine={engine}
          handles={handles}
          snapshot={own}
          leaseDeadline={state.view.leaseDeadline}
          locallyAllowed={own.role === 'controller' || lanHostMode(own)}
          selected={selected === own.session!.id}
          liveSessions={live}
          onReveal={onReveal}
          onSelect={onSelect}
        />
      )}
      {peers.map((p) => (
        <LanRuntime
          key={p.session!.id}
          engine={engine}
          handles={handles}
          snapshot={p}
          leaseDeadline={(p.connectionId && state.peerDeadlines[p.connectionId]) || 0}
          locallyAllowed={p.phase === 'preparing' || p.phase === 'active'}
          selected={selected === p.session!.id}
          liveSessions={live}
          onReveal={onReveal}
          onSelect={onSelect}
        />
      ))}
    </>
  );
}

function Check({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (value: boolean) => void }) {
  return (
    <label className="velto-lan-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

async function confirmedEnd(engine: LanAppEngine, t: (key: string) => string, s: LanSnapshot): Promise<void> {
  const name = peerLabel(s, t('identity.deviceDefault'));
  if (!(await confirmConnectionEnd(t, name))) return;
  if (s.session) await engine.end(s.session.id).catch(() => engine.showError('lan_failed'));
}

/** The active own session: peer, duration, end, grants or preferences, the fallback viewer and the transfer window. */
export function OwnSessionCard({ engine, handles, snapshot }: { engine: LanAppEngine; handles: LanHandles; snapshot: LanSnapshot }) {
  const { t } = useI18n();
  useLanHandles(handles);
  const busy = useSyncExternalStore(engine.subscribe, () => engine.getState().busy);
  const session = snapshot.session!;
  const duration = useDuration(session.startedAt ?? session.createdAt);
  const handle = handles.get(session.id);
  const host = snapshot.role === 'host';
  const p = snapshot.permissions;
  const name = peerLabel(snapshot, t('identity.deviceDefault'));
  const grant = (key: keyof LanPermissions) => (value: boolean) => void engine.setPermissions(session.id, { ...p, [key]: value });
  const runtime = handle?.remote.snapshot as Record<string, unknown> | undefined;
  const viewerReady = handle?.remoteWindowPhase === 'ready' && inShell();
  const monitors = (Array.isArray(runtime?.monitors) ? runtime!.monitors : []) as { id: string; width: number; height: number }[];
  const wallpaperUnavailable = runtime?.wallpaperSupported !== true || runtime?.wallpaperUnavailable === true;
  const ops = handle?.remote.operations;
  return (
    <section className="velto-settings-section velto-lan-session" aria-label={t('identity.remoteDesktop')}>
      <p>
        <strong>{name}</strong> · <span>{duration}</span>
      </p>
      <p className="velto-hint">{t('identity.connectionLanShort')}</p>
      <div className="velto-settings-row">
        <button type="button" disabled={busy} onClick={() => void confirmedEnd(engine, t, snapshot)}>
          {t('identity.endSession')}
        </button>
      </div>
      {host && <Check label={t('identity.lanAllowInput')} checked={p.input} disabled={busy} onChange={grant('input')} />}
      <fieldset className="velto-lan-grants">
        <legend>{t('identity.clipboardAndFiles')}</legend>
        {host ? (
          <>
            <Check label={t('identity.clipboardText')} checked={p.text} disabled={busy} onChange={grant('text')} />
            <Check label={t('identity.clipboardImage')} checked={p.image} disabled={busy} onChange={grant('image')} />
            <Check label={t('identity.clipboardFile')} checked={p.file} disabled={busy} onChange={grant('file')} />
          </>
        ) : (
          <>
            <Check label={t('identity.clipboardText')} checked={handle?.clipboardEnabled ?? false} disabled={!p.text || !handle} onChange={(v) => handle?.setClipboardEnabled(v)} />
            <Check label={t('identity.clipboardImage')} checked={handle?.imageEnabled ?? false} disabled={!p.image || !handle} onChange={(v) => handle?.setImageEnabled(v)} />
            <Check label={t('identity.clipboardFile')} checked={handle?.fileEnabled ?? false} disabled={!p.file || !handle} onChange={(v) => handle?.setFileEnabled(v)} />
          </>
        )}
      </fieldset>
      {!host && !viewerReady && handle && (
        <div className="velto-lan-fallback">
          {monitors.length > 1 && (
            <label>
              {t('identity.monitor')}
              <select onChange={(e) => ops?.changeMonitor?.(e.target.value)}>
                {monitors.map((m, i) => (
                  <option key={m.id} value={m.id}>
                    {`${t('identity.monitor')} ${i + 1} · ${m.width} × ${m.height}`}
                  </option>
                ))}
              </select>
            </label>
          )}
          <RemoteViewport
            frame={(runtime?.frame as RemoteFrame | null | undefined) ?? null}
            unavailable={runtime?.captureUnavailable === true}
            actualSize={false}
            zoom={1}
            monitors={[]}
            layout="native"
            acknowledge={(sequence, observed, decoded) => ops?.acknowledgeFrame?.(sequence, observed, decoded)}
            refresh={() => ops?.refreshFrame?.()}
            sendInput={p.input ? (event, precise, context) => void ops?.sendInput?.(event as Record<string, unknown>, precise, context) : undefined}
          />
        </div>
      )}
      {!host && (
        <>
          <Check
            label={t('identity.showHostWallpaper')}
            checked={runtime?.wallpaperVisible === true}
            disabled={wallpaperUnavailable}
            onChange={(v) => ops?.changeWallpaperVisibility?.(v)}
          />
          {wallpaperUnavailable && <p className="velto-hint">{t('identity.wallpaperUnavailable')}</p>}
        </>
      )}
      <button type="button" onClick={() => requestTransferPanel(session.id)}>
        {t('identity.fileTransfer')}
      </button>
    </section>
  );
}

function PeerCardTitle({ peer, name, selected, onSelect }: { peer: LanSnapshot; name: string; selected: boolean; onSelect: () => void }) {
  const duration = useDuration(peer.phase === 'active' ? (peer.session?.startedAt ?? peer.session?.createdAt) : null);
  return (
    <button type="button" aria-pressed={selected} onClick={onSelect}>
      {name} · {duration}
    </button>
  );
}

/** One card per controller connected here; only the selected one and those asking for approval show. */
export function HostPeerCards({
  engine,
  peers,
  asking,
  chosen,
  onChoose,
}: {
  engine: LanAppEngine;
  peers: LanSnapshot[];
  asking: ReadonlySet<string | null>;
  chosen: string | null;
  onChoose: (connectionId: string | null) => void;
}) {
  const { t } = useI18n();
  const busy = useSyncExternalStore(engine.subscribe, () => engine.getState().busy);
  const [failed, setFailed] = useState(false);
  const selected = selectedPeer(peers, chosen);
  return (
    <div className="velto-lan-peers">
      {peers.map((peer) => {
        const isSelected = peer === selected;
        if (!isSelected && !asking.has(peer.connectionId)) return null;
        const name = peerLabel(peer, t('identity.deviceDefault'));
        const active = peer.phase === 'active';
        return (
          <section
            key={peer.connectionId ?? peer.session?.id ?? name}
            className={`velto-lan-peer${isSelected ? ' selected' : ''}`}
            aria-label={name}
          >
            <div className="velto-settings-row">
              <PeerCardTitle peer={peer} name={name} selected={isSelected} onSelect={() => onChoose(peer.connectionId)} />
              <button type="button" disabled={busy || !peer.session} onClick={() => void confirmedEnd(engine, t, peer)}>
                {t('identity.endSession')}
              </button>
            </div>
            {!active && <p role="status">{t('identity.lanPreparing')}</p>}
            {(peer.error || (isSelected && failed)) && <p className="velto-error">{t('identity.lanFailed')}</p>}
            {isSelected && (
              <>
                <fieldset className="velto-lan-grants" disabled={!active}>
                  <legend>
                    {t('identity.remoteDesktop')} · {name}
                  </legend>
                  {PERMISSION_KEYS.map(([key, label]) => (
                    <Check
                      key={key}
                      label={t(label)}
                      checked={peer.permissions[key]}
                      disabled={busy}
                      onChange={(value) => {
                        if (!peer.session) return;
                        void engine.setPermissions(peer.session.id, { ...peer.permissions, [key]: value }).then((ok) => setFailed(!ok));
                      }}
                    />
                  ))}
                </fieldset>
                {peer.session && (
                  <button type="button" disabled={!active} onClick={() => requestTransferPanel(peer.session!.id)}>
                    {t('identity.fileTransfer')}
                  </button>
                )}
              </>
            )}
          </section>
        );
      })}
    </div>
  );
}

/** What the LAN application tells the session workspace about its sessions and send targets. */
export function lanWorkspaceEntries(
  engine: LanAppEngine,
  handles: LanHandles,
  selectedId: string | null,
  select: (sessionId: string) => void,
  texts: { deviceDefault: string; connectionLanShort: string },
): { sessions: WorkspaceSession[]; targets: FileSendTarget[] } {
  const state = engine.getState();
  const snapshot = state.view.snapshot;
  const own = ownSessionSnapshot(snapshot);
  const sessions: WorkspaceSession[] = [];
  const targets: FileSendTarget[] = [];
  const now = performance.now();
  const all = [own, ...hostPeers(snapshot).filter((p) => p.session && p.session.id !== own?.session?.id)];
  for (const s of all) {
    const session = lanRuntimeSession(s);
    if (!s || !session) continue;
    const handle = handles.get(session.id);
    const snap = handle?.remote.snapshot as Record<string, unknown> | undefined;
    sessions.push({
      session,
      selfId: s.login?.id ?? null,
      select: () => select(session.id),
      selected: selectedId === session.id,
      fileTransferActive: snap?.fileTransfer != null,
      unread: typeof snap?.chatUnread === 'number' ? snap.chatUnread : 0,
    });
    const deadline = s === own ? state.view.leaseDeadline : (s.connectionId && state.peerDeadlines[s.connectionId]) || 0;
    const allowed = s.phase === 'active' && s.permissions.file && handle?.fileEnabled === true && deadline > now;
    if (handle) {
      const operations = handle.remote.operations;
      targets.push({
        id: session.id,
        name: peerLabel(s, texts.deviceDefault),
        detail: texts.connectionLanShort,
        allowed,
        busy: snap?.fileTransfer != null,
        maxFileBytes: LAN_TARGET_FILE_LIMIT,
        send: (requestId) => operations.sendShellFiles?.(requestId) ?? Promise.resolve(false),
      });
    }
  }
  return { sessions, targets };
}
