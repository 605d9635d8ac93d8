import { AboutPanel, useWorkspaceOwner } from '../session/SessionWorkspace';
import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { ThemePicker } from '../../Theme';
import { SettingsTabs } from '../diagnostics/SettingsTabs';
import { AccessNameSetting } from '../settings/AccessNameSetting';
import { saveAccessName } from '../settings/accessName';
import type { ConnectionAppProps } from '../settings/connectionApps';
import { LanAddressPicker } from '../settings/LanAddressPicker';
import { LAN_ADDRESS_NAME_MAX, readLanAddresses, saveLanAddress, type LanAddress } from '../settings/lanAddressBook';
import { LanguagePicker } from '../settings/LanguagePicker';
import { MainNavigation, ProductBrand, useMainPanel } from '../settings/MainNavigation';
import { ModeSwitch } from '../settings/ModeSwitch';
import { FileManagerMenuSection } from '../settings/PlatformSections';
import { isPrivateAddress } from '../settings/privateAddress';
import { UpdateSettings } from '../settings/UpdateSettings';
import { ALL_PERMISSIONS, LanAppEngine, pendingRequests, SHELL_LAN_DOORS, type LanAppDoors } from './lanApp';
import { lanDiagnosticCode, lanErrorKey } from './lanAppState';
import type { LanPermissions, LanSnapshot } from './localLan';
import { HostPeerCards, LanHandles, LanRuntimes, lanWorkspaceEntries, OwnSessionCard, PERMISSION_KEYS } from './LanSessionViews';
import { hostPeers, ownAttempt, ownSessionSnapshot, PASSWORD_CLEAR_MS } from './lanSessions';
import './lan.css';

export interface LocalLanAppProps extends ConnectionAppProps {
  doors?: LanAppDoors;
  /** The host-sharing permission's own error codes, shown through "identity.errors.<code>". */
  hostSharingCodes?: ReadonlySet<string>;
}

// The host-sharing permission's own codes, shown with their own texts.
const HOST_SHARING_CODES: ReadonlySet<string> = new Set(['linux_sharing_cancelled', 'linux_sharing_failed']);

function validPort(text: string): number | null {
  if (!/^[1-9][0-9]{0,4}$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port <= 65535 ? port : null;
}

function Check({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (value: boolean) => void }) {
  return (
    <label className="velto-lan-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// The LAN application of window "main": the header, the share and connect sections,
// the states of the own attempt and of the controllers connected here, the approval of
// an incoming request, and the settings and about panels.
export function LocalLanApp({ revision, onModeChange, onReveal, doors = SHELL_LAN_DOORS, hostSharingCodes = HOST_SHARING_CODES }: LocalLanAppProps) {
  const { t } = useI18n();
  const [panel, setPanel] = useMainPanel(revision);
  const reveal = useRef(onReveal);
  reveal.current = onReveal;
  const [engine] = useState(() => new LanAppEngine(doors, () => reveal.current(), t('identity.deviceDefault')));
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const { view, busy, ready, hostReady, platform } = state;
  const snapshot = view.snapshot;

  useEffect(() => {
    void engine.start();
    return () => engine.stop();
  }, [engine]);

  const [handles] = useState(() => new LanHandles());
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [chosenPeer, setChosenPeer] = useState<string | null>(null);
  const selectSession = (sessionId: string) => {
    setSelectedId(sessionId);
    setPanel(null);
    reveal.current();
    const peer = (engine.getState().view.snapshot.peers ?? []).find((p) => p.session?.id === sessionId);
    if (peer) setChosenPeer(peer.connectionId);
  };
  const entries = lanWorkspaceEntries(engine, handles, selectedId, selectSession, {
    deviceDefault: t('identity.deviceDefault'),
    connectionLanShort: t('identity.connectionLanShort'),
  });
  useWorkspaceOwner('lan', {
    ready: state.started,
    sessions: entries.sessions,
    targets: entries.targets,
    shutdown: () => engine.shutdown(() => handles.shutdownAll()),
  });

  const sessionIds = [snapshot, ...(snapshot.peers ?? [])]
    .filter((s) => s.phase === 'active' && s.session)
    .map((s) => s.session!.id);
  const attempting = !!(snapshot.session || snapshot.operationId);
  const peersConnected = (snapshot.peers ?? []).some((p) => p.phase !== 'ended');

  return (
    <div className="velto-app velto-lan-app">
      <header className="velto-header">
        <ProductBrand onHome={() => setPanel(null)} />
        {onModeChange && <ModeSwitch mode="lan" disabled={busy} onChange={() => onModeChange()} />}
        <div className="velto-header-end">
          <ThemePicker disabled={busy} />
          <LanguagePicker />
          <MainNavigation panel={panel} onPanel={setPanel} />
        </div>
      </header>
      <main className="velto-app-content">
        {panel === null && (
          <MainCard engine={engine} handles={handles} hostSharingCodes={hostSharingCodes} chosenPeer={chosenPeer} onChoosePeer={setChosenPeer} />
        )}
        {panel === 'about' && <AboutPanel />}
        {panel === 'settings' && (
          <section className="velto-settings" aria-label={t('identity.settings')}>
            <h2>{t('identity.settings')}</h2>
            <SettingsTabs
              activeIds={sessionIds}
              permissions={<HostPermissionGroup disabled={!ready} platform={platform} />}
              general={
                <>
                  <FileManagerMenuSection />
                  <UpdateSettings platform={platform} blocked={busy || attempting || peersConnected} />
                </>
              }
            />
          </section>
        )}
      </main>
      <ApprovalDialog engine={engine} hostReady={hostReady} />
      <LanRuntimes engine={engine} handles={handles} selectedId={selectedId} onReveal={() => reveal.current()} onSelect={selectSession} />
    </div>
  );
}

// The host-sharing permission of this platform; its preparation belongs to the host
// input permission, which offers its own controls once it is present.
function HostPermissionGroup({ disabled, platform }: { disabled: boolean; platform: string | null }) {
  const { t } = useI18n();
  if (platform !== 'linux') return null;
  return (
    <section className="velto-settings-section" aria-disabled={disabled}>
      <h3>{t('identity.linuxPermissionTitle')}</h3>
      <p>{t('identity.linuxPermissionPreference')}</p>
      <p className="velto-hint">{t('identity.linuxPermissionNotice')}</p>
    </section>
  );
}

function MainCard({
  engine,
  handles,
  hostSharingCodes,
  chosenPeer,
  onChoosePeer,
}: {
  engine: LanAppEngine;
  handles: LanHandles;
  hostSharingCodes: ReadonlySet<string>;
  chosenPeer: string | null;
  onChoosePeer: (connectionId: string | null) => void;
}) {
  const { t } = useI18n();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const { view, busy, ready, hostReady, platform, deviceName } = state;
  const snapshot = view.snapshot;
  const error = view.error;
  const diagnostic = lanDiagnosticCode(error);
  const peers = hostPeers(snapshot);
  const own = ownSessionSnapshot(snapshot);
  const asking = new Set(pendingRequests({ ...snapshot, peers }).map((p) => p.connectionId));

  return (
    <section className="velto-lan-card velto-settings" aria-labelledby="velto-lan-title">
      <h2 id="velto-lan-title">{t('identity.lanMode')}</h2>
      <p>{t('identity.lanModeDescription')}</p>
      {state.started && !ready && <p className="velto-hint">{t('identity.lanWindowsOnly')}</p>}
      {platform === 'linux' && (
        <p className="velto-hint">
          {t('identity.linuxPilotNotice')}
          {!hostReady && state.started && <> {t('identity.linuxHostUnavailable')}</>}
        </p>
      )}
      {error !== null && (
        <div className="velto-lan-error">
          <p role="alert" className="velto-error">
            {t(lanErrorKey(error, hostSharingCodes))}
          </p>
          {diagnostic && (
            <p className="velto-hint">
              {t('identity.lanDiagnosticCode')}: <code>{diagnostic}</code>
            </p>
          )}
          <button type="button" onClick={() => engine.dismissError()}>
            {t('identity.dismiss')}
          </button>
        </div>
      )}
      <AccessNameSetting
        name={deviceName}
        disabled={busy}
        onSave={(name) => {
          engine.setDeviceName(saveAccessName(name));
        }}
      />
      <ShareSection engine={engine} />
      <ConnectSection engine={engine} />
      <p className="velto-hint">{t('identity.lanNetworkHint')}</p>
      {peers.length > 0 && <HostPeerCards engine={engine} peers={peers} asking={asking} chosen={chosenPeer} onChoose={onChoosePeer} />}
      <OwnAttempt engine={engine} snapshot={ownAttempt(snapshot)} />
      {own?.phase === 'active' && <OwnSessionCard engine={engine} handles={handles} snapshot={own} />}
    </section>
  );
}

function ShareSection({ engine }: { engine: LanAppEngine }) {
  const { t } = useI18n();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const { busy, ready, hostReady, bindIp, deviceName, addresses, port } = state;
  const share = state.view.snapshot.share;
  const [approval, setApproval] = useState<LanPermissions>(ALL_PERMISSIONS);
  const listId = useId();
  const addressId = useId();
  const passwordId = useId();
  const portNumber = validPort(port);
  const canStart = !busy && ready && hostReady && bindIp !== '' && deviceName.trim() !== '' && portNumber !== null;
  const set = (key: keyof LanPermissions) => (value: boolean) => setApproval((p) => ({ ...p, [key]: value }));

  return (
    <section className="velto-settings-section velto-lan-share" aria-label={t('identity.lanShare')}>
      <h3>{t('identity.lanShare')}</h3>
      <label htmlFor={addressId}>{t('identity.lanLocalAddress')}</label>
      <input
        id={addressId}
        type="text"
        list={listId}
        value={bindIp}
        disabled={busy || !!share}
        autoComplete="off"
        onChange={(e) => engine.setBindIp(e.target.value.trim())}
      />
      <datalist id={listId}>
        {addresses.map((a) => (
          <option key={a} value={a} />
        ))}
      </datalist>
      <p className="velto-hint">{t('identity.lanPasswordAccess')}</p>
      <Check label={t('identity.lanAllowInput')} checked={approval.input} disabled={busy || !!share} onChange={set('input')} />
      <details className="velto-lan-details">
        <summary>{t('identity.clipboardAndFiles')}</summary>
        <Check label={t('identity.clipboardText')} checked={approval.text} disabled={busy || !!share} onChange={set('text')} />
        <Check label={t('identity.clipboardImage')} checked={approval.image} disabled={busy || !!share} onChange={set('image')} />
        <Check label={t('identity.clipboardFile')} checked={approval.file} disabled={busy || !!share} onChange={set('file')} />
      </details>
      {state.sharePreparing && <p role="status">{t('identity.linuxSharingPreparing')}</p>}
      <div className="velto-settings-row">
        {share ? (
          <button type="button" disabled={busy} onClick={() => void engine.stopShare()}>
            {t('identity.lanStopShare')}
          </button>
        ) : (
          <button type="button" className="primary" disabled={!canStart} onClick={() => void engine.startShare(portNumber!, approval)}>
            {t('identity.lanStartShare')}
          </button>
        )}
      </div>
      {share && (
        <div className="velto-lan-open-share" role="group" aria-label={t('identity.lanSharing')}>
          <p>
            <strong>{t('identity.lanSharing')}</strong> <code>{`${share.address}:${share.port}`}</code>
          </p>
          <label htmlFor={passwordId}>{t('identity.password')}</label>
          <input id={passwordId} type="text" readOnly value={share.password} className="velto-lan-password" />
          <p className="velto-hint">{t('identity.lanShareExpires')}</p>
        </div>
      )}
    </section>
  );
}

function ConnectSection({ engine }: { engine: LanAppEngine }) {
  const { t } = useI18n();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const { busy, ready, remoteIp, deviceName, port } = state;
  const setPort = (value: string) => engine.setPort(value);
  const [password, setPassword] = useState('');
  const own = ownSessionSnapshot(state.view.snapshot);
  const activeControllerSession = own?.role === 'controller' && own.phase === 'active' ? (own.session?.id ?? null) : null;
  // The typed password is no longer needed once the session it opened is running.
  useEffect(() => {
    if (!activeControllerSession) return;
    const timer = setTimeout(() => setPassword(''), PASSWORD_CLEAR_MS);
    return () => clearTimeout(timer);
  }, [activeControllerSession]);
  const [visible, setVisible] = useState(false);
  const [book, setBook] = useState<LanAddress[]>(() => readLanAddresses());
  const [name, setName] = useState('');
  const [saved, setSaved] = useState<'saved' | 'failed' | null>(null);
  const ids = useId();
  const portNumber = validPort(port);
  const baseOk = ready && !busy && isPrivateAddress(remoteIp) && deviceName.trim() !== '';
  const canConnect = baseOk && portNumber !== null && password.trim().length >= 8;
  const canSave = isPrivateAddress(remoteIp) && name.trim() !== '' && name.trim().length <= LAN_ADDRESS_NAME_MAX && portNumber !== null;

  const save = () => {
    try {
      setBook(saveLanAddress({ name: name.trim(), ip: remoteIp, port: portNumber! }));
      setSaved('saved');
    } catch {
      setSaved('failed');
    }
  };

  return (
    <section className="velto-settings-section velto-lan-connect" aria-label={t('identity.lanConnect')}>
      <h3>{t('identity.lanConnect')}</h3>
      <LanAddressPicker
        entries={book}
        disabled={busy}
        onPick={(entry) => {
          engine.setRemoteIp(entry.ip);
          setPort(String(entry.port));
          setName(entry.name);
          setSaved(null);
        }}
      />
      <div className="velto-lan-fields">
        <div>
          <label htmlFor={`${ids}-ip`}>{t('identity.lanRemoteAddress')}</label>
          <input id={`${ids}-ip`} type="text" inputMode="decimal" autoComplete="off" value={remoteIp} onChange={(e) => engine.setRemoteIp(e.target.value.trim())} />
        </div>
        <div className="velto-lan-port">
          <label htmlFor={`${ids}-port`}>{t('identity.lanPort')}</label>
          <input id={`${ids}-port`} type="number" min={1} max={65535} step={1} value={port} onChange={(e) => setPort(e.target.value)} />
        </div>
      </div>
      <details className="velto-lan-details">
        <summary>{t('identity.lanSaveAddress')}</summary>
        <label htmlFor={`${ids}-name`}>{t('identity.lanAddressName')}</label>
        <div className="velto-settings-row">
          <input
            id={`${ids}-name`}
            type="text"
            maxLength={LAN_ADDRESS_NAME_MAX}
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              setSaved(null);
            }}
          />
          <button type="button" disabled={!canSave} onClick={save}>
            {t('identity.lanSaveAddress')}
          </button>
        </div>
        {saved === 'saved' && <p role="status">{t('identity.lanAddressSaved')}</p>}
        {saved === 'failed' && (
          <p role="alert" className="velto-error">
            {t('identity.lanAddressSaveFailed')}
          </p>
        )}
      </details>
      <label htmlFor={`${ids}-password`}>{t('identity.password')}</label>
      <div className="velto-settings-row">
        <input
          id={`${ids}-password`}
          className="velto-lan-password"
          type={visible ? 'text' : 'password'}
          autoComplete="off"
          autoCapitalize="characters"
          spellCheck={false}
          value={password}
          onChange={(e) => setPassword(e.target.value.toUpperCase())}
        />
        <button type="button" aria-pressed={visible} onClick={() => setVisible((v) => !v)}>
          {visible ? t('identity.hidePassword') : t('identity.showPassword')}
        </button>
      </div>
      <div className="velto-settings-row velto-lan-actions">
        <button type="button" className="primary" disabled={!canConnect} onClick={() => void engine.connect(remoteIp, portNumber!, password)}>
          {t('identity.connect')}
        </button>
        <button type="button" disabled={!baseOk} onClick={() => void engine.requestConnect(remoteIp)}>
          {t('identity.lanRequestConnect')}
        </button>
      </div>
      <p className="velto-hint">{t('identity.lanRequestHelp')}</p>
    </section>
  );
}

function peerName(s: LanSnapshot, fallback: string): string {
  return s.peerName?.trim() || fallback;
}

function OwnAttempt({ engine, snapshot }: { engine: LanAppEngine; snapshot: LanSnapshot }) {
  const { t } = useI18n();
  const region = useRef<HTMLElement>(null);
  const phaseKey = `${snapshot.phase}:${snapshot.operationId ?? ''}:${snapshot.connectionId ?? ''}`;
  // The attempt's state sits below the forms: bring it into view as it changes.
  useEffect(() => {
    region.current?.scrollIntoView?.({ block: 'nearest' });
  }, [phaseKey]);
  const busy = useSyncExternalStore(engine.subscribe, () => engine.getState().busy);
  const cancel = (
    <button type="button" disabled={busy} onClick={() => void engine.cancelAttempt(snapshot)}>
      {t('identity.cancelRequest')}
    </button>
  );
  let body: ReactNode = null;
  if (snapshot.phase === 'ended') {
    body = <p role="status">{t('identity.sessionEnded')}</p>;
  } else if (snapshot.phase === 'preparing') {
    body = <p role="status">{t('identity.lanPreparing')}</p>;
  } else if (snapshot.role === 'controller' && snapshot.phase === 'pending' && snapshot.session) {
    body = (
      <>
        <p role="status">
          {t('identity.lanConnecting')} · <strong>{peerName(snapshot, t('identity.deviceDefault'))}</strong>
        </p>
        <p>{t('identity.lanPreparing')}</p>
        {snapshot.requestCode && (
          <p className="velto-lan-compare">
            {t('identity.lanRequestCompare')} <span className="velto-lan-code">{snapshot.requestCode}</span>
          </p>
        )}
        {cancel}
      </>
    );
  } else if (snapshot.operationId && !snapshot.session) {
    body = (
      <>
        <p role="status">{t('identity.lanConnecting')}</p>
        {snapshot.requestCode && (
          <p className="velto-lan-compare">
            {t('identity.lanRequestCompare')} <span className="velto-lan-code">{snapshot.requestCode}</span>
          </p>
        )}
        {cancel}
      </>
    );
  }
  if (!body) return null;
  return (
    <section ref={region} className="velto-settings-section velto-lan-attempt" aria-label={t('identity.lanConnecting')}>
      {body}
    </section>
  );
}

// The approval of the oldest pending request, as a modal dialog that holds the focus:
// Tab and Shift+Tab stay inside, Escape leaves the request pending, Enter accepts.
function ApprovalDialog({ engine }: { engine: LanAppEngine; hostReady: boolean }) {
  const { t } = useI18n();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const request = pendingRequests(state.view.snapshot)[0] ?? null;
  const connectionId = request?.connectionId ?? null;
  const [grant, setGrant] = useState<LanPermissions>(ALL_PERMISSIONS);
  const [now, setNow] = useState(() => Date.now());
  const [failed, setFailed] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const returnFocus = useRef<HTMLElement | null>(null);

  useEffect(() => {
    if (!connectionId) return;
    setGrant(ALL_PERMISSIONS);
    setFailed(false);
    setNow(Date.now());
    returnFocus.current = document.activeElement as HTMLElement | null;
    void engine.raiseMain();
    box.current?.focus();
    const timer = setInterval(() => setNow(Date.now()), 500);
    // The page behind a modal holds still.
    document.documentElement.classList.add('velto-modal-open');
    return () => {
      clearInterval(timer);
      document.documentElement.classList.remove('velto-modal-open');
      returnFocus.current?.focus?.();
    };
  }, [connectionId, engine]);

  if (!request || !connectionId) return null;
  const code = request.requestCode ?? null;
  const remaining = Math.max(0, Math.ceil(((request.session?.expiresAt ?? 0) - now) / 1000));
  const canAccept = !state.busy && remaining > 0 && !!code;
  const answer = async (accept: boolean) => {
    const ok = await engine.approve(connectionId, accept, grant, code);
    if (!ok) setFailed(true);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.key === 'Enter') {
      // A focused button keeps its own meaning: Enter on "Reject" rejects.
      if ((event.target as HTMLElement).tagName === 'BUTTON') return;
      event.preventDefault();
      if (canAccept) void answer(true);
      return;
    }
    if (event.key !== 'Tab') return;
    const items = [...(box.current?.querySelectorAll<HTMLElement>('input, button') ?? [])].filter((el) => !(el as HTMLInputElement).disabled);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === box.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && at === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const ip = request.session?.controllerDevice?.ip ?? null;
  return (
    <div className="velto-lan-overlay">
      <div
        ref={box}
        className="velto-lan-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        onBlur={(event) => {
          const to = event.relatedTarget as Node | null;
          if (to && !box.current?.contains(to)) box.current?.focus();
        }}
      >
        <h2 id={titleId}>{t('identity.incomingConnection')}</h2>
        <p className="velto-lan-peer-name">
          <strong>{peerName(request, t('identity.deviceDefault'))}</strong>
          {ip && <code>{ip}</code>}
        </p>
        <p>{t('identity.lanRequestCompare')}</p>
        <p className="velto-lan-code velto-lan-code-large">{code ?? '—'}</p>
        <p role="timer" aria-live="off">
          {t('identity.lanRequestRemaining')}: <strong>{remaining}</strong>
        </p>
        <fieldset className="velto-lan-grants">
          {PERMISSION_KEYS.map(([key, label]) => (
            <Check key={key} label={t(label)} checked={grant[key]} onChange={(value) => setGrant((g) => ({ ...g, [key]: value }))} />
          ))}
        </fieldset>
        {failed && (
          <p role="alert" className="velto-error">
            {t('identity.lanFailed')}
          </p>
        )}
        <div className="velto-settings-row velto-lan-dialog-actions">
          <button type="button" onClick={() => void answer(false)} disabled={state.busy}>
            {t('identity.rejectConnection')}
          </button>
          <button type="button" className="primary" disabled={!canAccept} onClick={() => void answer(true)}>
            {t('identity.lanRequestAccept')}
          </button>
        </div>
      </div>
    </div>
  );
}
