// The signed-in desk of window "main": the share card, the quick-connect form, the
// request dialog, the details of the selected session, and one connection runtime per
// listed session. The rules live in `OnlineSessions`; this view renders its state and
// turns the user's actions into its calls.
import { useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { ConnectionRuntime, type ConnectionHandle } from '../session/ConnectionRuntime';
import { AppConfirmationCard, useWorkspaceOwner, type WorkspaceSession } from '../session/SessionWorkspace';
import { ConnectionRoute, HostLockNotice, InputRecoveryControl, type InputRecoveryState } from '../session/SessionConnectionState';
import { RemoteViewport } from '../viewer/RemoteViewport';
import { STREAM_PROFILE_NAMES } from '../viewer/streamProfiles';
import type { RemoteFrame } from '../viewer/viewportEngine';
import { isCompositeMonitor, type MonitorDescription } from '../viewer/monitorTiles';
import { confirmConnectionEnd } from '../session/sessionEnd';
import { requestTransferPanel } from '../files/requestTransferPanel';
import { appendAudit } from '../diagnostics/audit';
import { recordSessionEvent } from '../diagnostics/sessionAudit';
import { hostSharingError, releaseHostSharingPermission, withHostSharingPermission } from '../session/hostInputPermission';
import { IdentityClient, formatQuickId, normalizeQuickId, sessionRole, type Login, type Session } from './client';
import { DIALOG_TICK_MS, OnlineSessions, type OnlineState } from './onlineSessions';
import { APPLICATION_CODES, endStateFailureCode, endStateRetryable, endStateStatusKey, shownCode, visibleEndStates, type EndState } from './ends';
import { ManagedIdentitiesDesk } from './ManagedIdentities';
import type { HeldCredentials } from './managedIdentities';
import { flushUsage, FLUSH_MS, pageSessionUsage, usageTransport } from './usageStatistics';
import { onlineSendCandidates, onlineSendTargets } from './onlineSendTargets';
import './onlineDesk.css';

export interface OnlineDeskProps {
  server: string;
  token: string;
  login: Login;
  nativeReady: boolean;
  hostReady: boolean;
  platform: string;
  hostOnly: boolean;
  closing?: boolean;
  /** The login can no longer poll; the application decides what follows. */
  onLoginLost: (code: string) => void;
  /** The server connection loop should pick a server again. */
  onSwitchServer: () => void;
  serverSwitchAllowed: () => boolean;
  /** Fills the heading of the signed-in card. */
  header?: React.ReactNode;
  /** This device's name (a managed recovery's proof carries it). */
  deviceName?: string;
  /** Opens the identities desk with the password prompt of an identity. */
  onIdentityPassword?: (identityId: string) => void;
  /** Hands the desk's engine out (the identities desk adds its managed sessions through it). */
  onEngine?: (engine: OnlineSessions) => void;
  /** Where an owner's "Accounts and Devices" control goes (the account menu). */
  identitySlot?: HTMLElement | null;
  /** Each change opens the identities desk (the account page's own button). */
  identitiesOpenRequest?: number;
  ownerName?: string;
}

const pageClock = {
  now: () => performance.now(),
  setInterval: (run: () => void, ms: number) => globalThis.setInterval(run, ms),
  clearInterval: (timer: unknown) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  setTimeout: (run: () => void, ms: number) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer: unknown) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
};

const invoke = (command: string, args?: Record<string, unknown>) => shell().invoke(command, args);

async function copyText(text: string): Promise<void> {
  if (inShell()) {
    await invoke('set_clipboard_text', { text });
    return;
  }
  await navigator.clipboard.writeText(text);
}

/** Destroys a session window where it exists. */
async function destroyWindow(label: string): Promise<void> {
  if (!inShell()) return;
  const win = shell().window(label);
  if (await win.exists().catch(() => false)) await win.destroy();
}

export function OnlineDesk(props: OnlineDeskProps) {
  const { t } = useI18n();
  const { server, token, login } = props;
  const latest = useRef(props);
  latest.current = props;
  const client = useMemo(() => new IdentityClient(server, token), [server, token]);
  const engine = useMemo(
    () =>
      new OnlineSessions(
        client,
        { login, nativeReady: props.nativeReady, canHost: props.hostReady || !inShell(), helper: props.hostOnly },
        {
          clock: pageClock,
          withSharing: (start) => withHostSharingPermission(latest.current.platform, 'internet', start),
          releaseSharing: () => releaseHostSharingPermission(latest.current.platform, 'internet'),
          reveal: () => {
            if (inShell()) void invoke('reveal_main_window').catch(() => undefined);
          },
          copyText,
          loginLost: (code) => latest.current.onLoginLost(code),
          switchServer: () => latest.current.onSwitchServer(),
          serverSwitchAllowed: () => latest.current.serverSwitchAllowed(),
          shareError: (error) => hostSharingError(error),
          deviceName: () => latest.current.deviceName ?? '',
          openIdentityPassword: (identityId) => latest.current.onIdentityPassword?.(identityId),
          invoke: (command, args) => (inShell() ? invoke(command, args) : Promise.resolve(null)),
          destroyWindow,
          askLocalClose: () => new Promise<boolean>((resolve) => setLocalClose(() => resolve)),
          sessionEvent: (type, session, reason) =>
            void recordSessionEvent({ ...session, reason: reason ?? session.reason }, login.id, type).catch(() => undefined),
          audit: (event, session, reason) => void appendAudit(session, login.id, event, reason ?? null),
        },
      ),
    // A new engine per login: the dismissed set and the approvals belong to one login.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client, login.id],
  );
  const state = useSyncExternalStore(engine.subscribe, engine.snapshot);
  const [connections, setConnections] = useState<Record<string, ConnectionHandle>>({});
  const [localClose, setLocalClose] = useState<((close: boolean) => void) | null>(null);
  const connectionsRef = useRef(connections);
  connectionsRef.current = connections;
  const usage = useMemo(() => pageSessionUsage(), []);
  // The credentials of the managed sessions this login opened (the recovery reads them too).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const credentials: HeldCredentials = useMemo(() => new Map(), [login.id]);

  useEffect(() => {
    engine.start();
    latest.current.onEngine?.(engine);
    return () => engine.stop();
  }, [engine]);
  useEffect(() => engine.setNativeReady(props.nativeReady), [engine, props.nativeReady]);
  useEffect(() => engine.setClosing(props.closing ?? false), [engine, props.closing]);
  // A replacement that shows its first frame ends its recovery.
  useEffect(() => {
    for (const [id, handle] of Object.entries(connections)) if (handle.hasFrame) engine.replacementShown(id);
  }, [engine, connections]);

  // The login's client reports the usage counters, every 30 s.
  useEffect(() => {
    const detach = usageTransport(client, login.id);
    const timer = setInterval(() => void flushUsage(), FLUSH_MS);
    void flushUsage();
    return () => {
      clearInterval(timer);
      detach();
    };
  }, [client, login.id]);

  const publish = (id: string, handle: ConnectionHandle | null) =>
    setConnections((held) => {
      if (handle === null) {
        if (!(id in held)) return held;
        const next = { ...held };
        delete next[id];
        return next;
      }
      return held[id] === handle ? held : { ...held, [id]: handle };
    });

  const end = (id: string, reason?: string) => void engine.endSession(id, reason);
  const workspaceSessions: WorkspaceSession[] = state.sessions.map((session) => ({
    session,
    selfId: state.login.id,
    selected: session.id === state.selectedId,
    fileTransferActive: connections[session.id]?.remote.snapshot.fileTransfer != null,
    select: () => engine.select(session.id),
  }));
  const sendTargets = onlineSendTargets(onlineSendCandidates(state.sessions, state.login.id, connections, (id) => engine.recovering(id)), {
    closing: state.closing,
    now: pageClock.now(),
    texts: { deviceDefault: t('identity.deviceDefault'), connectionOnlineShort: t('identity.connectionOnlineShort') },
  });
  useWorkspaceOwner('online', {
    ready: state.nativeReady && !props.hostOnly,
    sessions: workspaceSessions,
    targets: sendTargets,
    shutdown: () => engine.shutdown(() => Object.values(connectionsRef.current).map((c) => c.shutdown())),
  });
  const answerLocalClose = (close: boolean) => {
    localClose?.(close);
    setLocalClose(null);
  };
  const ends = visibleEndStates(state.endStates, state.sessions, state.login.id);
  const listed = new Set(state.sessions.map((s) => s.id));
  const runtimes = [
    ...state.sessions.map((session) => ({ session, recovering: engine.recovering(session.id) })),
    ...state.recoveries.filter((r) => !listed.has(r.session.id)).map((r) => ({ session: r.session, recovering: true })),
  ];

  const selected = state.sessions.find((s) => s.id === state.selectedId) ?? state.sessions[0] ?? null;
  const concurrent = Math.max(0, ...state.sessions.filter((s) => s.state === 'active').map((s) => s.concurrentControllers ?? 0));

  return (
    <div className="velto-online-desk">
      {props.header}
      {state.error && (
        <div className="velto-error velto-desk-error" role="alert">
          <span>{t(`identity.errors.${shownCode(state.error)}`)}</span>
          <button type="button" aria-label={t('identity.dismiss')} onClick={() => engine.setError(null)}>
            ×
          </button>
        </div>
      )}
      {state.disconnect && (
        <div className="velto-notice velto-disconnect" role="status">
          <span>
            {t('identity.disconnected')}: {t(`identity.errors.${shownCode(state.disconnect)}`)}
          </span>
          <button type="button" aria-label={t('identity.dismiss')} onClick={() => engine.dismissDisconnect()}>
            ×
          </button>
        </div>
      )}
      {ends.map((end) => (
        <EndNotice key={end.sessionId} engine={engine} state={state} end={end} />
      ))}
      {state.recoveries.map((r) => (
        <div key={r.session.id} className="velto-notice velto-recovery" role="status">
          <span>
            {r.hostName ?? t('identity.unknownPeer')} · {t('identity.transportReconnecting')}
          </span>
          <button type="button" onClick={() => engine.cancelRecoveryOf(r.session.id)}>
            {t('identity.cancelRequest')}
          </button>
        </div>
      ))}
      {state.passwordPrompt && state.passwordPrompt.loginId === state.login.id && (
        <div className="velto-notice velto-password-prompt" role="status">
          <span>
            {state.passwordPrompt.hostName ?? t('identity.unknownPeer')} · {t('identity.servicePassword')}
          </span>
          <button type="button" onClick={() => engine.askPassword()}>
            {t('identity.connect')}
          </button>
          <button type="button" aria-label={t('identity.dismiss')} onClick={() => engine.dismissPasswordPrompt()}>
            ×
          </button>
        </div>
      )}
      {localClose &&
        createPortal(
          <AppConfirmationCard
            title={t('identity.closeDesktopLocally')}
            message={t('identity.closeDesktopLocallyNotice')}
            confirmLabel={t('identity.closeDesktopLocally')}
            cancelLabel={t('identity.keepApplicationOpen')}
            onConfirm={() => answerLocalClose(true)}
            onCancel={() => answerLocalClose(false)}
          />,
          document.body,
        )}
      {concurrent > 1 && (
        <p className="velto-notice" role="status">
          {t('identity.concurrentConnectionsNotice').replace('{count}', String(concurrent))}
        </p>
      )}
      <div className="velto-desk-cards">
        {state.login.kind !== 'host' && <ShareCard engine={engine} state={state} platform={props.platform} canHost={props.hostReady || !inShell()} />}
        <QuickConnectCard engine={engine} state={state} />
      </div>
      {selected && selected.state === 'active' && state.expandedId === selected.id && (
        <SessionDetails engine={engine} state={state} session={selected} connection={connections[selected.id] ?? null} client={client} />
      )}
      {state.request && <ApprovalDialog engine={engine} state={state} />}
      {runtimes.map(({ session, recovering }) => (
        <ConnectionRuntime
          key={session.id}
          client={client}
          login={state.login}
          session={session}
          recovering={recovering}
          leaseDeadline={engine.runtimeLeaseDeadline(session)}
          locallyAllowed={engine.allows(session)}
          enabled={!state.closing}
          selected={session.id === selected?.id}
          nativeReady={state.nativeReady}
          hostOnly={props.hostOnly}
          closing={state.closing}
          nativeCloseAllowed={false}
          dismissed={engine.dismissedSet()}
          liveSessions={state.sessions}
          stop={end}
          onTransportStopped={(id, reason) => engine.transportStopped(id, reason)}
          setError={(code) => engine.setError(code)}
          onSelect={(id) => engine.select(id)}
          onReveal={(id) => engine.select(id, true)}
          publish={publish}
          usage={usage}
        />
      ))}
      {props.identitySlot &&
        login.kind === 'owner' &&
        createPortal(
          <ManagedIdentitiesDesk
            client={client}
            server={server}
            ownerLoginId={login.id}
            accountId={login.ownerId ?? ''}
            deviceName={props.deviceName ?? ''}
            ownerName={props.ownerName ?? login.name}
            identities={state.identities ?? NO_IDENTITIES}
            sessions={state.sessions}
            onRefresh={() => engine.refreshIdentities()}
            onConnected={(session) => {
              // Held credentials make the session recoverable after a lost connection.
              const held = credentials.get(session.id);
              if (held) engine.addManaged(session, held);
              else engine.adoptSession(session);
            }}
            onFocusSession={(id) => engine.select(id, true)}
            disabled={state.closing}
            localIdentityId={null}
            canRememberPassword={false}
            credentials={credentials}
            openRequest={props.identitiesOpenRequest}
          />,
          props.identitySlot,
        )}
    </div>
  );
}

const NO_IDENTITIES: never[] = [];

interface PartProps {
  engine: OnlineSessions;
  state: OnlineState;
}

function EndNotice({ engine, state, end }: PartProps & { end: EndState }) {
  const { t } = useI18n();
  const failureCode = endStateFailureCode(end);
  const known = APPLICATION_CODES.has(end.reason) || end.reason === 'session_closed' || end.reason === 'local_stop';
  return (
    <div className={`velto-notice velto-end-notice${end.pending ? '' : ' velto-end-failed'}`} role="status">
      <p>
        {end.peerName || t('identity.unknownPeer')} · {t(endStateStatusKey(end))}
      </p>
      {known && <p>{t(`identity.errors.${end.reason}`)}</p>}
      {failureCode && <p>{t(`identity.errors.${failureCode}`)}</p>}
      {!end.pending && (
        <div className="velto-notice-actions">
          {endStateRetryable(end) && (
            <button type="button" disabled={state.closing} onClick={() => void engine.retryEnd(end.sessionId)}>
              {t('identity.retrySessionEnd')}
            </button>
          )}
          <button type="button" aria-label={t('identity.dismiss')} onClick={() => engine.dismissEnd(end.sessionId)}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}

function ShareCard({ engine, state, platform, canHost }: PartProps & { platform: string; canHost: boolean }) {
  const { t } = useI18n();
  const ids = useId();
  const share = state.share;
  return (
    <section className="velto-card velto-share-card" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t('identity.shareTitle')}</h2>
      {!share ? (
        <>
          <button type="button" className="primary" disabled={state.busy || !state.nativeReady || !canHost} onClick={() => void engine.resumeShare()}>
            {t('identity.resumeShare')}
          </button>
          {state.busy && platform === 'linux' && <p role="status">{t('identity.linuxSharingPreparing')}</p>}
        </>
      ) : (
        <>
          <CopyField label={t('identity.yourQuickId')} value={formatQuickId(share.id)} copyLabel={t('identity.copyIdentity')} marked={state.copied === 'id'} onCopy={() => void engine.copy('id')} />
          <CopyField
            label={t('identity.password')}
            value={share.password}
            copyLabel={t('identity.copyPassword')}
            marked={state.copied === 'password'}
            onCopy={() => void engine.copy('password')}
          />
          <button type="button" onClick={() => void engine.stopShare()}>
            {t('identity.stopShare')}
          </button>
        </>
      )}
      <p className="velto-share-consent">{t('identity.shareConsent')}</p>
      <p className="velto-share-expiry">{t('identity.shareExpiry')}</p>
    </section>
  );
}

function CopyField({ label, value, copyLabel, marked, onCopy }: { label: string; value: string; copyLabel: string; marked: boolean; onCopy: () => void }) {
  const id = useId();
  return (
    <div className="velto-copy-field">
      <label htmlFor={id}>{label}</label>
      <div className="velto-copy-row">
        <input id={id} readOnly value={value} />
        <button type="button" aria-label={copyLabel} title={copyLabel} onClick={onCopy}>
          {marked ? '✓✓' : '⧉'}
        </button>
      </div>
    </div>
  );
}

function useTicker(active: boolean): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setTick((n) => n + 1), DIALOG_TICK_MS);
    return () => clearInterval(timer);
  }, [active]);
}

function QuickConnectCard({ engine, state }: PartProps) {
  const { t } = useI18n();
  const ids = useId();
  const [quickId, setQuickId] = useState('');
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState(false);
  const wait = engine.cooldownSeconds(quickId);
  useTicker(wait > 0);
  const submit = async () => {
    if (state.busy || wait > 0) return;
    if (await engine.connect(quickId, password)) setPassword('');
  };
  return (
    <section className="velto-card velto-quick-connect" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t('identity.connectQuick')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          <span>{t('identity.quickId')}</span>
          <input
            required
            inputMode="numeric"
            autoComplete="off"
            value={quickId}
            onChange={(e) => setQuickId(formatQuickId(normalizeQuickId(e.target.value).slice(0, 32)))}
          />
        </label>
        <div className="velto-field">
          <label htmlFor={`${ids}-password`}>{t('identity.password')}</label>
          <span className="velto-password-row">
            <input
              id={`${ids}-password`}
              required
              type={shown ? 'text' : 'password'}
              autoComplete="off"
              autoCapitalize="characters"
              spellCheck={false}
              value={password}
              onChange={(e) => setPassword(e.target.value.toUpperCase())}
            />
            <button type="button" onClick={() => setShown((s) => !s)}>
              {t(shown ? 'identity.hidePassword' : 'identity.showPassword')}
            </button>
          </span>
        </div>
        <button type="submit" className="primary" disabled={state.busy || wait > 0 || state.closing}>
          {t('identity.connect')}
        </button>
        {wait > 0 && (
          <p role="status">
            {t('identity.retryWait')} {wait} {t('identity.seconds')}
          </p>
        )}
      </form>
      <p className="velto-help">{t('identity.connectQuickHelp')}</p>
    </section>
  );
}

function ApprovalDialog({ engine, state }: PartProps) {
  const { t } = useI18n();
  const ids = useId();
  const request = state.request!;
  const rejectRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const id = request.session.id;
  useEffect(() => {
    (request.side === 'host' ? rejectRef : cancelRef).current?.focus();
  }, [id, request.side]);
  const host = request.side === 'host';
  const peer = request.peerName ?? (host ? t('identity.unknownPeer') : request.quickId ? formatQuickId(request.quickId) : t('identity.unknownPeer'));
  return (
    <div className="velto-backdrop">
      <div className="velto-dialog velto-approval" role="alertdialog" aria-modal="true" aria-labelledby={`${ids}-title`} aria-describedby={`${ids}-peer`}>
        <h2 id={`${ids}-title`}>{t(host ? 'identity.incomingConnection' : 'identity.awaitingApproval')}</h2>
        <p id={`${ids}-peer`} className="velto-approval-peer">
          {peer}
        </p>
        <p role="status">
          {host ? (
            <>
              {t('identity.approvalDeclineNotice')} {request.seconds} {t('identity.seconds')}
            </>
          ) : (
            <>
              {t('identity.lanRequestRemaining')}: {request.seconds}
            </>
          )}
        </p>
        <div className="velto-dialog-actions">
          {host ? (
            <>
              <button type="button" ref={rejectRef} onClick={() => void engine.reject(id)}>
                {t('identity.rejectConnection')}
              </button>
              <button type="button" className="primary" disabled={!engine.acceptAllowed()} onClick={() => engine.accept(id)}>
                {t('identity.acceptConnection')}
              </button>
            </>
          ) : (
            <button type="button" ref={cancelRef} onClick={() => void engine.cancelRequest(id)}>
              {t('identity.cancelRequest')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function formatClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${pad(m)}:${pad(s % 60)}`;
}

export function SessionDetails({
  engine,
  state,
  session,
  connection,
  client,
}: PartProps & { session: Session; connection: ConnectionHandle | null; client: IdentityClient }) {
  const { t } = useI18n();
  const ids = useId();
  const role = sessionRole(session, state.login.id);
  const host = role === 'host';
  const peer = (host ? session.controllerDevice : session.hostDevice) ?? null;
  const peerName = peer?.name?.trim() || t('identity.unknownPeer');
  useTicker(true);
  const snapshot = connection?.remote.snapshot;
  const stats = snapshot?.stats;
  const elevation = snapshot?.inputError === 'input_elevation_required';
  const paused =
    snapshot?.captureUnavailable === true
      ? 'identity.capturePaused'
      : snapshot?.inputUnavailable === true
        ? elevation
          ? host
            ? 'identity.inputElevationNotice'
            : 'identity.inputElevationRemoteNotice'
          : 'identity.inputPaused'
        : null;
  const started = typeof session.startedAt === 'number' ? session.startedAt : null;
  const duration = started === null ? null : formatClock(client.serverNow() - started);
  const exchange = (
    [
      ['clipboardEnabled', 'clipboardAllowed', 'identity.clipboardText', 'setClipboardEnabled'],
      ['imageEnabled', 'imageAllowed', 'identity.clipboardImage', 'setImageEnabled'],
      ['fileEnabled', 'fileAllowed', 'identity.clipboardFile', 'setFileEnabled'],
    ] as const
  ).map(([pref, allowed, key, setter]) => {
    const sessionAllows = session[allowed] === true;
    const checked = host ? sessionAllows : sessionAllows && (connection?.[pref] ?? false);
    const change = async (value: boolean) => {
      if (host) {
        const body = {
          enabled: pref === 'clipboardEnabled' ? value : session.clipboardAllowed === true,
          imageEnabled: pref === 'imageEnabled' ? value : session.imageAllowed === true,
          fileEnabled: pref === 'fileEnabled' ? value : session.fileAllowed === true,
        };
        try {
          await client.request('/v2/clipboard-consent', 'PUT', body);
        } catch {
          engine.setError('server_error');
          return;
        }
      }
      connection?.[setter](value);
    };
    return (
      <label key={key}>
        <input type="checkbox" checked={checked} disabled={!host && !sessionAllows} onChange={(e) => void change(e.target.checked)} />
        {t(key)}
      </label>
    );
  });
  return (
    <section className="velto-card velto-session-details" aria-labelledby={`${ids}-title`}>
      <div className="velto-details-head">
        <h2 id={`${ids}-title`}>
          {t(host ? 'identity.sharingNow' : 'identity.remoteDesktop')} · {peerName}
        </h2>
        <button
          type="button"
          onClick={async () => {
            if (await confirmConnectionEnd(t, peerName)) void engine.endSession(session.id);
          }}
        >
          {t('identity.endSession')}
        </button>
      </div>
      <p>{t('identity.connected')}</p>
      {typeof session.inputAllowed === 'boolean' &&
        (host ? (
          <label>
            <input
              type="checkbox"
              checked={session.inputAllowed}
              onChange={(e) => {
                const enabled = e.target.checked;
                client.request(`/v2/sessions/${encodeURIComponent(session.id)}/input-owner`, 'PUT', { enabled }).then(
                  () => void engine.poll(),
                  () => engine.setError('server_error'),
                );
              }}
            />
            {t('identity.giveInputControl')}
          </label>
        ) : (
          !session.inputAllowed && <p role="status">{t('identity.viewOnlyConnection')}</p>
        ))}
      {paused && <p role="status">{t(paused)}</p>}
      <fieldset className="velto-exchange">
        <legend>{t('identity.clipboardAndFiles')}</legend>
        {exchange}
        <button type="button" onClick={() => requestTransferPanel(session.id)}>
          {t('identity.fileTransfer')}
        </button>
      </fieldset>
      {!host && session.state === 'active' && (
        <>
          <label>
            <input
              type="checkbox"
              checked={snapshot?.wallpaperVisible === true}
              disabled={snapshot?.wallpaperSupported !== true}
              onChange={(e) => connection?.remote.operations.changeWallpaperVisibility?.(e.target.checked)}
            />
            {t('identity.showHostWallpaper')}
          </label>
          {(snapshot?.wallpaperSupported !== true || snapshot?.wallpaperUnavailable === true) && <p role="status">{t('identity.wallpaperUnavailable')}</p>}
        </>
      )}
      <p className="velto-connected-device">
        {t('identity.connectedDevice')}: {peerName}
        {peer?.id ? ` · ${peer.id.slice(0, 12)}` : ''}
        {duration !== null && ` · ${t('identity.connectionDuration')} ${duration}`}
        {stats && ` · ${Math.round(stats.fps)} FPS · ${Math.round(stats.kbps)} kb/s`}
        {stats && !host && ` · ${Math.round(stats.rtt)} ms`}
      </p>
      {!host && connection && <ControllerViewer connection={connection} session={session} />}
      {host && <HostInputRecovery connection={connection} />}
    </section>
  );
}

const PROFILE_KEYS: Record<string, string> = {
  speed: 'identity.profileSpeed',
  balanced: 'identity.profileBalanced',
  good: 'identity.profileGood',
  quality: 'identity.profileQuality',
};

/** The text of an input-recovery failure, by the family its code belongs to. */
function recoveryFailureKey(code: string): string {
  if (code.includes('helper')) return 'identity.inputRecoveryHelperFailed';
  if (code.includes('lease') || code.includes('expired')) return 'identity.inputRecoveryLeaseExpired';
  if (code.includes('desktop') || code.includes('display')) return 'identity.inputRecoveryDesktopFailed';
  return 'identity.inputRecoveryNativeFailed';
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The host's line when restoring input control failed, by step and code. */
function HostInputRecovery({ connection }: { connection: ConnectionHandle | null }) {
  const { t } = useI18n();
  const failure = connection?.remote.snapshot.inputRecoveryFailure;
  if (!isRecord(failure) || typeof failure.step !== 'string') return null;
  const code = typeof failure.code === 'string' ? failure.code : '';
  const key = recoveryFailureKey(code);
  return (
    <p role="status" className="velto-input-recovery-failure">
      {t(`identity.inputRecoveryStep_${failure.step}`)}: {t(key)}
    </p>
  );
}

/**
 * A controller's route, viewer-window status and host-lock notice; and, when the viewer
 * window failed (or there is no shell to open one), the viewer embedded in this card.
 */
function ControllerViewer({ connection, session }: { connection: ConnectionHandle; session: Session }) {
  const { t } = useI18n();
  const ids = useId();
  const snapshot = connection.remote.snapshot;
  const ops = connection.remote.operations;
  const phase = connection.remoteWindowPhase;
  const stage = connection.remoteWindowFailure?.stage;
  const windowKey =
    phase === 'ready'
      ? 'identity.remoteWindowOpen'
      : phase === 'failed'
        ? stage === 'show'
          ? 'identity.remoteWindowShowFailed'
          : stage === 'ready'
            ? 'identity.remoteWindowReadyFailed'
            : 'identity.remoteWindowCreateFailed'
        : 'identity.remoteWindowOpening';
  const transport = isRecord(snapshot.transport) ? snapshot.transport : null;
  const embedded = phase === 'failed' || !inShell();
  const monitorState = isRecord(snapshot.monitors) ? snapshot.monitors : null;
  const monitors = (Array.isArray(monitorState?.monitors) ? monitorState.monitors : []) as MonitorDescription[];
  const real = monitors.filter((m) => !isCompositeMonitor(m.id));
  const displayId = typeof monitorState?.displayId === 'string' ? monitorState.displayId : '';
  const monitorError = typeof monitorState?.error === 'string' ? monitorState.error : null;
  const monitorNotice =
    monitorState?.switching === true
      ? 'identity.monitorSwitching'
      : monitorError === 'display_changed'
        ? 'identity.monitorChanged'
        : monitorError === 'display_unavailable'
          ? 'identity.monitorUnavailable'
          : monitorError
            ? 'identity.monitorFailed'
            : null;
  const inputAllowed = session.inputAllowed !== false;
  const profile = typeof snapshot.profile === 'string' ? snapshot.profile : 'balanced';
  return (
    <>
      {transport && typeof transport.path === 'string' && (
        <ConnectionRoute path={transport.path} inputPath={typeof transport.inputPath === 'string' ? transport.inputPath : null} />
      )}
      <p role="status">{t(windowKey)}</p>
      <HostLockNotice remaining={connection.hostLockRemaining} />
      {embedded && (
        <div className="velto-embedded-viewer">
          <div className="velto-embedded-controls">
            <label htmlFor={`${ids}-profile`}>{t('identity.streamProfile')}</label>
            <select id={`${ids}-profile`} value={profile} onChange={(e) => ops.changeProfile?.(e.target.value)}>
              {STREAM_PROFILE_NAMES.map((p) => (
                <option key={p} value={p}>
                  {t(PROFILE_KEYS[p]!)}
                </option>
              ))}
            </select>
            {monitors.length > 1 && (
              <>
                <label htmlFor={`${ids}-monitor`}>{t('identity.monitor')}</label>
                <select
                  id={`${ids}-monitor`}
                  value={displayId}
                  disabled={monitorState?.switching === true}
                  onChange={(e) => void ops.changeMonitor?.(e.target.value)}
                >
                  {displayId === '' && <option value="" />}
                  {monitors.map((m) => (
                    <option key={m.id} value={m.id}>
                      {isCompositeMonitor(m.id) ? t('identity.allMonitors') : `${t('identity.monitor')} ${real.indexOf(m) + 1}`} · {m.width} × {m.height}
                    </option>
                  ))}
                </select>
              </>
            )}
          </div>
          {monitorNotice && <p role="status">{t(monitorNotice)}</p>}
          <InputRecoveryControl
            state={(typeof snapshot.inputRecoveryState === 'string' ? snapshot.inputRecoveryState : 'idle') as InputRecoveryState}
            supported={snapshot.inputRecoverySupported === true}
            disabled={!inputAllowed || connection.hostLockRemaining !== null}
            onRefresh={() => ops.refreshControl?.()}
          />
          <RemoteViewport
            frame={(snapshot.frame as RemoteFrame | null | undefined) ?? null}
            unavailable={snapshot.captureUnavailable === true}
            actualSize={false}
            zoom={1}
            monitors={monitors}
            layout="native"
            acknowledge={(sequence, observed, decoded) => ops.acknowledgeFrame?.(sequence, observed, decoded)}
            refresh={() => ops.refreshFrame?.()}
            sendInput={inputAllowed ? (event, precise, context) => void ops.sendInput?.(event as Record<string, unknown>, precise, context) : undefined}
          />
        </div>
      )}
    </>
  );
}
