// The server-connected application of window "main": it reads the native facts once,
// restores a saved owner account, signs in as a guest on its own when nothing else is
// pending, and otherwise offers the entry screens (quick access, e-mail sign-up and
// sign-in, or the host form in a helper process). The header, the settings panel and
// the notices are here too; the signed-in desk grows from this state.
import { AboutPanel } from '../session/SessionWorkspace';
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { ThemePicker } from '../../Theme';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { SettingsTabs } from '../diagnostics/SettingsTabs';
import { TrustedPeers } from '../session/PeerSecurityPanel';
import { AccessNameSetting } from '../settings/AccessNameSetting';
import { LanguagePicker } from '../settings/LanguagePicker';
import { MainNavigation, ProductBrand, useMainPanel } from '../settings/MainNavigation';
import { ModeSwitch } from '../settings/ModeSwitch';
import { FileManagerMenuSection } from '../settings/PlatformSections';
import { UpdateSettings } from '../settings/UpdateSettings';
import { readAccessName, saveAccessName } from '../settings/accessName';
import type { ConnectionAppProps } from '../settings/connectionApps';
import { AccountManagement } from './AccountManagement';
import { AccountSession } from './accountSession';
import { ApiError, IdentityClient, hostRefreshServerAllowed, initialServer, type AuthResult, type Login } from './client';
import { EmailAccountForm } from './EmailAccountForm';
import { OnlineDesk } from './OnlineDesk';
import type { OnlineSessions, OnlineState } from './onlineSessions';
import { ServerConnectionIndicator, ServerConnectionPanel } from './ServerConnectionPanel';
import { useServerConnection } from './useServerConnection';
import {
  DEVICE_NAME_MAX,
  automaticSignInEnabled,
  codeOf,
  cutName,
  hostReady as hostReadyOf,
  nativeReady as nativeReadyOf,
  nativeFactsOnce,
  restoreFailure,
  shownError,
  showsLoading,
  type EntryTab,
  type MachineHostStatus,
} from './onlineStart';

export const HOST_RESTORE_MS = 10_000;

const NO_IDENTITIES: readonly never[] = [];
const NO_DESK = { subscribe: () => () => undefined, snapshot: (): OnlineState | null => null };

/** What the application needs of the desk's state, as one comparable text. */
function deskFacts(state: OnlineState | null): string {
  if (!state) return '0:0:0';
  const open = state.sessions.some((s) => s.state === 'active' || s.state === 'pending');
  return `${state.sessions.length}:${open ? 1 : 0}:${state.closing ? 1 : 0}`;
}

/** What the application keeps of a sign-in: never its refresh token. */
export interface LoginResult {
  token: string;
  login: Login;
  ownerName?: string;
  identityName?: string;
}

function keep(auth: AuthResult): LoginResult {
  return { token: auth.token, login: auth.login, ownerName: auth.ownerName, identityName: auth.identityName };
}

/** Ends a login at the server; failures are of no interest. */
function endLogin(server: string, token: string): Promise<void> {
  try {
    return new IdentityClient(server, token)
      .request('/v2/logout', 'POST', {})
      .then(() => undefined)
      .catch(() => undefined);
  } catch {
    return Promise.resolve();
  }
}

const invoke = (command: string, args?: Record<string, unknown>) => shell().invoke(command, args);

/** Codes after which a saved host secret is of no more use. */
const HOST_SECRET_GONE = new Set(['authentication_failed', 'host_login_replaced', 'session_revoked']);

function savedHostSecret(value: unknown): { server: string; refreshToken: string } | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  return typeof v.server === 'string' && typeof v.refreshToken === 'string' ? { server: v.server, refreshToken: v.refreshToken } : null;
}

export function OnlineApp({ revision, onModeChange, notice }: ConnectionAppProps) {
  const { t } = useI18n();
  const shellHere = inShell();
  const [panel, setPanel] = useMainPanel(revision);
  const [server, setServer] = useState(initialServer);
  const [login, setLogin] = useState<LoginResult | null>(null);
  const [hostOnly, setHostOnly] = useState<boolean | null>(shellHere ? null : false);
  const [entryTab, setEntryTab] = useState<EntryTab>('quick');
  const [deviceName, setDeviceName] = useState(() => t('identity.deviceDefault'));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [formBusy, setFormBusy] = useState(false);
  const [nativeReady, setNativeReady] = useState(false);
  const [hostReady, setHostReady] = useState(false);
  const [platform, setPlatform] = useState('windows');
  const [machineHost, setMachineHost] = useState<MachineHostStatus | null>(null);
  const [accountChecked, setAccountChecked] = useState(!shellHere);
  const [accountUnavailable, setAccountUnavailable] = useState(false);
  const [restoreRun, setRestoreRun] = useState(0);
  const [manualEntryRequired, setManualEntryRequired] = useState(false);
  const [automaticLoginSeen, setAutomaticLoginSeen] = useState(false);
  const [autoRevision, setAutoRevision] = useState(1);
  const [confirmingLogout, setConfirmingLogout] = useState(false);
  // The signed-in desk's engine: its sessions and its closing hold the application's roads.
  const [deskEngine, setDeskEngine] = useState<OnlineSessions | null>(null);
  const facts = useSyncExternalStore(deskEngine?.subscribe ?? NO_DESK.subscribe, () => deskFacts(deskEngine?.snapshot() ?? null));
  const [count, open, closingFlag] = (login !== null ? facts : '0:0:0').split(':');
  const closing = closingFlag === '1';
  const sessionCount = Number(count);
  const anySessionOpen = open === '1';
  const sessionCountRef = useRef(sessionCount);
  sessionCountRef.current = sessionCount;
  const closingRef = useRef(closing);
  closingRef.current = closing;

  const [account] = useState(() => new AccountSession({ invoke }));
  const loginRef = useRef(login);
  loginRef.current = login;
  const serverRef = useRef(server);
  serverRef.current = server;
  const deviceNameRef = useRef(deviceName);
  deviceNameRef.current = deviceName;
  const hostOnlyRef = useRef(hostOnly);
  hostOnlyRef.current = hostOnly;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const serverSection = useRef<HTMLElement>(null);
  const [focusServer, setFocusServer] = useState(0);

  // The native facts, once.
  useEffect(() => {
    if (!shellHere) return;
    let live = true;
    nativeFactsOnce(shell(), invoke).then(
      (facts) => {
        if (!live) return;
        const fallback = t('identity.deviceDefault');
        setPlatform(facts.platform);
        setNativeReady(nativeReadyOf(facts.platform));
        setHostReady(hostReadyOf(facts));
        setMachineHost(facts.machineHost);
        setDeviceName(facts.hostOnly ? cutName(facts.computerName ?? fallback) : readAccessName(fallback));
        setHostOnly(facts.hostOnly);
        // A helper process keeps no owner account.
        if (facts.hostOnly) setAccountChecked(true);
      },
      () => {
        if (!live) return;
        setNativeReady(false);
        setHostOnly(false);
        setAccountChecked(true);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The saved owner account, once the facts allow, and again on "Try again".
  useEffect(() => {
    if (!nativeReady || hostOnly !== false) return;
    if (restoreRun === 0 && accountChecked) return;
    let live = true;
    account.restore(deviceNameRef.current.trim()).then(
      (restored) => {
        if (!live) return;
        if (restored) {
          setServer(restored.server);
          setLogin(keep(restored.auth));
          setEntryTab('member');
          setAccountUnavailable(false);
        }
        setAccountChecked(true);
      },
      async (failure: unknown) => {
        if (!live) return;
        const outcome = restoreFailure(failure);
        if (outcome.clear) {
          try {
            await account.clear();
            if (live) setAccountUnavailable(false);
          } catch {
            if (!live) return;
            setAccountUnavailable(true);
            setEntryTab('member');
            setError('account_persistence_failed');
            setAccountChecked(true);
            return;
          }
        } else {
          setAccountUnavailable(true);
        }
        if (!live) return;
        setEntryTab('member');
        setError(outcome.code);
        setAccountChecked(true);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [nativeReady, hostOnly, restoreRun]);

  const start = {
    nativeReady,
    hostOnly,
    accountChecked,
    accountUnavailable,
    loggedIn: login !== null,
    manualEntryRequired,
    entryTab,
    busy: busy || formBusy,
    closing,
    automaticLoginSeen,
  };
  // The server may change only while nothing would be cut off by it.
  const scopeAllows = () => !busyRef.current && !closingRef.current && sessionCountRef.current === 0;

  const connection = useServerConnection<AuthResult>({
    enabled: automaticSignInEnabled(start),
    allowed: () => loginRef.current === null && scopeAllows(),
    login: (at) => new IdentityClient(at).login('guest', '', '', deviceNameRef.current.trim()),
    selected: (at) => {
      setServer(at);
      setAutomaticLoginSeen(true);
    },
    connected: (at, auth) => {
      setServer(at);
      setLogin(keep(auth));
      setManualEntryRequired(false);
      setError((shown) => (shown === 'server_unavailable' ? null : shown));
    },
    failed: (failure) => setError(shownError(failure)),
    revision: autoRevision,
    restart: () => setAutoRevision((r) => r + 1),
  });

  // A helper process without a login looks for a saved host secret every 10 s. This
  // platform keeps none, so the load fails and nothing happens.
  useEffect(() => {
    if (!shellHere || hostOnly !== true || login !== null) return;
    let live = true;
    const round = async () => {
      let saved: { server: string; refreshToken: string } | null;
      try {
        saved = savedHostSecret(await invoke('load_host_refresh'));
      } catch {
        return;
      }
      if (!saved || !live || loginRef.current) return;
      let at = serverRef.current;
      if (saved.server !== at) {
        if (!hostRefreshServerAllowed(saved.server, saved.server)) {
          setError('host_server_changed');
          return;
        }
        at = saved.server;
        setServer(at);
      }
      try {
        const auth = await new IdentityClient(at).refreshHost(saved.refreshToken, deviceNameRef.current.trim());
        if (!live || loginRef.current) {
          void endLogin(at, auth.token);
          return;
        }
        if (auth.refreshToken) await invoke('save_host_refresh', { server: at, refreshToken: auth.refreshToken });
        setLogin(keep(auth));
      } catch (failure) {
        const code = codeOf(failure);
        if (code !== null && HOST_SECRET_GONE.has(code)) await invoke('clear_host_refresh').catch(() => undefined);
        else if (code === null && live) setError('host_persistence_failed');
      }
    };
    const timer = setInterval(() => void round(), HOST_RESTORE_MS);
    void round();
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [shellHere, hostOnly, login]);

  // The settings opened from the server light: focus its section once it is there.
  useEffect(() => {
    if (focusServer === 0) return;
    const section = serverSection.current;
    if (!section) return;
    section.focus();
    section.scrollIntoView?.({ block: 'nearest' });
  }, [focusServer, panel]);

  const emailClient = useMemo(() => new IdentityClient(server), [server]);
  // Account changes speak for the signed-in login, on the server it signed in to.
  const accountClient = useMemo(() => (login ? new IdentityClient(server, login.token) : null), [server, login]);

  /** A completed e-mail sign-in of an owner. */
  const acceptOwner = async (at: string, auth: AuthResult, isCurrent: () => boolean) => {
    const drop = () => void endLogin(at, auth.token);
    if (auth.login?.kind !== 'owner' || !isCurrent() || loginRef.current !== null || closing) {
      drop();
      return;
    }
    if (shellHere) {
      try {
        await account.remember(at, auth);
      } catch {
        drop();
        setError('account_persistence_failed');
        return;
      }
      if (!isCurrent() || closing) {
        await account.clear().catch(() => undefined);
        drop();
        return;
      }
    }
    setManualEntryRequired(false);
    setError(null);
    setAccountUnavailable(false);
    setServer(at);
    setLogin(keep(auth));
  };

  /** A completed host sign-in in a helper process. */
  const acceptHost = async (at: string, auth: AuthResult, isCurrent: () => boolean) => {
    const drop = () => void endLogin(at, auth.token);
    if (
      hostOnlyRef.current !== true ||
      auth.login?.kind !== 'host' ||
      !auth.refreshToken ||
      !isCurrent() ||
      loginRef.current !== null ||
      closing
    ) {
      drop();
      return;
    }
    if (shellHere) {
      try {
        await invoke('save_host_refresh', { server: at, refreshToken: auth.refreshToken });
      } catch {
        drop();
        setError('host_persistence_failed');
        return;
      }
    }
    setServer(at);
    setLogin(keep(auth));
  };

  /** Signs out: the saved account first, then the login at the server. */
  const logOut = async (): Promise<boolean> => {
    const current = loginRef.current;
    if (!current || busyRef.current) return false;
    setBusy(true);
    busyRef.current = true;
    try {
      if (current.login.kind === 'owner' && shellHere) {
        try {
          await account.clear();
        } catch {
          setError('account_logout_failed');
          return false;
        }
      }
      const at = serverRef.current;
      await endLogin(at, current.token);
      if (hostOnlyRef.current === true && shellHere) await invoke('clear_host_refresh').catch(() => undefined);
      setLogin(null);
      return true;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const logOutTo = async (tab: EntryTab) => {
    if (await logOut()) {
      setEntryTab(tab);
      setPanel(null);
    }
  };

  const startGuest = () => {
    if (login !== null || !scopeAllows()) return;
    setManualEntryRequired(false);
    setEntryTab('quick');
    connection.retry();
  };

  const chooseTab = (tab: EntryTab) => {
    setError(null);
    setEntryTab(tab);
  };

  const saveDeviceName = async (name: string) => {
    const current = loginRef.current;
    if (!current || busyRef.current || anySessionOpen) throw new ApiError('server_error');
    setBusy(true);
    busyRef.current = true;
    try {
      const next = await new IdentityClient(serverRef.current, current.token).request<Login>('/v2/device-name', 'PUT', { name });
      setLogin((held) => (held && held.token === current.token ? { ...held, login: next } : held));
      setDeviceName(saveAccessName(name));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  /** The poll lost its login: an owner's saved account may give a new one. */
  const loginLost = async (code: string) => {
    const current = loginRef.current;
    if (!current) return;
    if (current.login.kind === 'owner' && shellHere) {
      if (code === 'session_replaced') {
        await account.clear().catch(() => undefined);
      } else {
        try {
          const restored = await account.restore(deviceNameRef.current.trim());
          if (restored && loginRef.current === current) {
            setServer(restored.server);
            setLogin(keep(restored.auth));
            return;
          }
        } catch (failure) {
          const outcome = restoreFailure(failure);
          if (!outcome.clear) {
            setError(outcome.code);
            return;
          }
          await account.clear().catch(() => undefined);
        }
      }
    }
    if (loginRef.current !== current) return;
    if (hostOnlyRef.current === true && shellHere) await invoke('clear_host_refresh').catch(() => undefined);
    setLogin(null);
    setError(code);
  };

  /** The server stopped answering a guest without sessions: look for a server again. */
  const switchServer = () => {
    setLogin(null);
    setError('server_unavailable');
    connection.retry();
  };

  const openServerSettings = () => {
    setPanel('settings');
    setFocusServer((n) => n + 1);
  };

  const [identitySlot, setIdentitySlot] = useState<HTMLElement | null>(null);
  const [identitiesOpen, setIdentitiesOpen] = useState(0);
  const kind = login?.login.kind ?? null;
  const allBusy = busy || formBusy || closing;
  const accountMenu: ReactNode =
    kind === null ? null : kind === 'guest' ? (
      <>
        <button type="button" disabled={allBusy} onClick={() => void logOutTo('register')}>
          {t('identity.emailTab')}
        </button>
        <button type="button" disabled={allBusy} onClick={() => void logOutTo('member')}>
          {t('identity.memberTab')}
        </button>
      </>
    ) : (
      <>
        {kind === 'owner' && <span ref={setIdentitySlot} className="velto-identities-slot" />}
        <button type="button" disabled={allBusy} aria-pressed={panel === 'account'} onClick={() => setPanel(panel === 'account' ? null : 'account')}>
          {t('identity.accountManagement')}
        </button>
        <button type="button" disabled={allBusy} onClick={() => setConfirmingLogout(true)}>
          {t('identity.logout')}
        </button>
      </>
    );

  const loading = showsLoading(start);
  const errorLine = error && (
    <p className="velto-error" role="alert">
      {t(`identity.errors.${error}`)}
    </p>
  );

  const activeServer = login ? server : null;
  const serverPanel = (
    <ServerConnectionPanel
      servers={connection.servers}
      activeServer={activeServer}
      progress={connection.progress}
      exhausted={connection.exhausted}
      internet={connection.internet}
      retryDisabled={login !== null || allBusy}
      retry={startGuest}
      check={connection.checkServers}
    />
  );

  const settings = (
    <section className="velto-card velto-settings" aria-labelledby="velto-online-settings">
      <h2 id="velto-online-settings">{t('identity.settings')}</h2>
      <SettingsTabs
        general={
          <>
            {kind === 'guest' && (
              <AccessNameSetting name={deviceName} disabled={allBusy || anySessionOpen} onSave={saveDeviceName} />
            )}
            <section className="velto-settings-section" aria-labelledby="velto-registered-account">
              <h3 id="velto-registered-account">{t('identity.registeredAccount')}</h3>
              <p>{kind === 'owner' ? (login?.ownerName ?? login?.login.name) : t('identity.membership_guest')}</p>
              {kind === 'guest' || kind === null ? (
                <div className="velto-settings-actions">
                  <button type="button" disabled={allBusy} onClick={() => void (kind === null ? chooseTab('member') : logOutTo('member'))}>
                    {t('identity.memberTab')}
                  </button>
                  <button type="button" onClick={() => setPanel('about')}>
                    {t('identity.about')}
                  </button>
                </div>
              ) : (
                <button type="button" disabled={allBusy} onClick={() => setPanel('account')}>
                  {t('identity.accountManagement')}
                </button>
              )}
            </section>
            <section ref={serverSection} tabIndex={-1} className="velto-settings-section" aria-labelledby="velto-server-section">
              <h3 id="velto-server-section">{t('identity.server')}</h3>
              {serverPanel}
            </section>
            <FileManagerMenuSection />
            {/* The session-report settings take their place here. */}
            {hostOnly !== true && (
              <UpdateSettings
                blocked={allBusy || anySessionOpen}
                prepare={async () => {
                  if (anySessionOpen) throw new ApiError('update_busy');
                  const current = loginRef.current;
                  if (current) {
                    await new IdentityClient(serverRef.current, current.token).request('/v2/quick-shares', 'DELETE').catch(() => undefined);
                  }
                }}
              />
            )}
          </>
        }
        trustedPeers={<TrustedPeers />}
      />
    </section>
  );

  const entry = (
    <div className="velto-entry">
      {accountUnavailable && (
        <div className="velto-card velto-status" role="status">
          <p>{t('identity.emailSavedOffline')}</p>
          <button
            type="button"
            disabled={allBusy}
            onClick={() => {
              setError(null);
              setRestoreRun((n) => n + 1);
            }}
          >
            {t('identity.emailRetry')}
          </button>
        </div>
      )}
      {manualEntryRequired && <p className="velto-notice">{t('identity.machineManualLogin')}</p>}
      {hostOnly !== true && (
        <div role="tablist" className="velto-entry-tabs" aria-label={t('identity.entryTabs')}>
          {(
            [
              ['quick', 'identity.quickTab'],
              ['register', 'identity.emailTab'],
              ['member', 'identity.memberTab'],
            ] as const
          ).map(([tab, key]) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={entryTab === tab}
              disabled={allBusy}
              onClick={() => chooseTab(tab)}
            >
              {t(key)}
            </button>
          ))}
        </div>
      )}
      {hostOnly !== true && entryTab === 'quick' && (
        <QuickCard name={deviceName} disabled={allBusy} onName={setDeviceName} onStart={startGuest} />
      )}
      {hostOnly !== true && entryTab !== 'quick' && (
        <EmailAccountForm
          key={`account-${server}`}
          client={emailClient}
          deviceName={deviceName.trim() || t('identity.deviceDefault')}
          disabled={allBusy || accountUnavailable}
          entryMode={entryTab === 'register' ? 'register' : 'sign_in'}
          onEntryModeChange={(mode) => chooseTab(mode === 'register' ? 'register' : 'member')}
          onAuthenticated={(auth, isCurrent) => void acceptOwner(server, auth, isCurrent)}
          onError={setError}
          onErrorClear={() => setError(null)}
          onBusy={setFormBusy}
        />
      )}
      {hostOnly === true && (
        <EmailAccountForm
          key={`host-${server}`}
          client={emailClient}
          purpose="host"
          deviceName={deviceName}
          disabled={allBusy}
          onAuthenticated={(auth, isCurrent) => void acceptHost(server, auth, isCurrent)}
          onError={setError}
          onErrorClear={() => setError(null)}
          onBusy={setFormBusy}
        />
      )}
    </div>
  );

  // The desk stays mounted behind the panels: its polling and sessions go on meanwhile.
  const desk = login && (
      <OnlineDesk
        key={`${server}:${login.token}`}
        server={server}
        token={login.token}
        login={login.login}
        nativeReady={nativeReady}
        hostReady={hostReady}
        platform={platform}
        hostOnly={hostOnly === true}
        onLoginLost={(code) => void loginLost(code)}
        onSwitchServer={switchServer}
        serverSwitchAllowed={() => !busyRef.current && !closingRef.current}
        header={<SignedIn login={login} deviceName={deviceName} />}
        deviceName={deviceName.trim()}
        onEngine={setDeskEngine}
        identitySlot={identitySlot}
        identitiesOpenRequest={identitiesOpen}
        ownerName={login.ownerName ?? login.login.name}
      />
    
  );

  let content: ReactNode;
  if (panel === 'settings') content = settings;
  else if (panel === 'about') content = <AboutPanel />;
  else if (panel === 'account' && login && accountClient)
    content = <AccountManagement
        login={login}
        client={accountClient}
        deviceName={deviceName}
        identities={NO_IDENTITIES}
        busy={allBusy}
        onOpenChildren={() => setIdentitiesOpen((n) => n + 1)}
      />;
  else if (login) content = null;
  else if (loading)
    content = (
      <div className="velto-card velto-loading" role="status" aria-busy="true">
        <span className="velto-spinner" aria-hidden="true" />
        <p>{t('identity.loading')}</p>
      </div>
    );
  else content = entry;

  const notices: ReactNode[] = [];
  if (!shellHere && !nativeReady) notices.push(<p key="browser" className="velto-notice">{t('identity.browserNotice')}</p>);
  else if (platform === 'linux' && panel === null) {
    notices.push(
      <p key="linux" className="velto-notice">
        {t('identity.linuxPilotNotice')}
        {!hostReady && <> {t('identity.linuxHostUnavailable')}</>}
      </p>,
    );
  }
  void machineHost;

  return (
    <div className="velto-app velto-online-app">
      <header className="velto-header">
        <button type="button" className="velto-brand-button" onClick={() => setPanel(null)}>
          <ProductBrand />
        </button>
        <ServerConnectionIndicator
          servers={connection.servers}
          activeServer={activeServer}
          progress={connection.progress}
          onOpenSettings={openServerSettings}
        />
        {onModeChange && <ModeSwitch mode="online" disabled={closing} onChange={() => onModeChange()} />}
        <div className="velto-header-end">
          <ThemePicker />
          <LanguagePicker disabled={closing} />
          <MainNavigation panel={panel} onPanel={setPanel} extra={accountMenu} />
        </div>
      </header>
      <div className="velto-app-content">
        {notice}
        {notices}
        {confirmingLogout && login && (
          <section className="velto-card velto-confirm" role="alertdialog" aria-labelledby="velto-logout-title">
            <h2 id="velto-logout-title">{t('identity.logout')}</h2>
            <p>{t(anySessionOpen ? 'identity.logoutConfirm' : 'identity.logoutConfirmIdle')}</p>
            <div className="velto-settings-actions">
              <button
                type="button"
                className="primary"
                disabled={allBusy}
                onClick={() => {
                  setConfirmingLogout(false);
                  setEntryTab('member');
                  setPanel(null);
                  void logOut();
                }}
              >
                {t('identity.logout')}
              </button>
              <button type="button" onClick={() => setConfirmingLogout(false)}>
                {t('identity.keepApplicationOpen')}
              </button>
            </div>
          </section>
        )}
        {!loading && errorLine}
        {content}
        {desk && <div hidden={content !== null}>{desk}</div>}
      </div>
    </div>
  );
}

function QuickCard({ name, disabled, onName, onStart }: { name: string; disabled: boolean; onName(n: string): void; onStart(): void }) {
  const { t } = useI18n();
  return (
    <section className="velto-card velto-quick" aria-labelledby="velto-quick-title">
      <h2 id="velto-quick-title">{t('identity.quickTitle')}</h2>
      <p>{t('identity.quickIntro')}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!disabled && name.trim() !== '') onStart();
        }}
      >
        <label>
          <span>{t('identity.deviceName')}</span>
          <input required maxLength={DEVICE_NAME_MAX} value={name} onChange={(e) => onName(cutName(e.target.value))} />
        </label>
        <button type="submit" className="primary" disabled={disabled || name.trim() === ''}>
          {t('identity.guest')}
        </button>
      </form>
    </section>
  );
}

function SignedIn({ login, deviceName }: { login: LoginResult; deviceName: string }) {
  const { t } = useI18n();
  const who = login.login.kind === 'owner' ? (login.ownerName ?? login.login.name) : login.login.kind === 'host' ? (login.identityName ?? login.login.name) : login.login.name;
  return (
    <section className="velto-card velto-signed-in" aria-labelledby="velto-signed-in-title" data-kind={login.login.kind}>
      <h2 id="velto-signed-in-title">{who}</h2>
      <p>
        {t('identity.deviceName')}: {deviceName}
      </p>
      <p>{t(login.login.kind === 'guest' ? 'identity.membership_guest' : login.login.kind === 'host' ? 'identity.hostAccountLabel' : 'identity.registeredAccount')}</p>
    </section>
  );
}
