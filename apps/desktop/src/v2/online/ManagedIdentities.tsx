// The owner's managed identities: `ManagedIdentitiesDesk` lives in window "main" (its
// button "Accounts and Devices" in the account menu, the runner of every action, the
// step-up prompts), `ManagedIdentitiesWindow` is the page of the desk window. Outside
// the application's web view the list opens inside the page instead.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { SUPPORTED_LOCALES, useI18n, type Locale } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { restoreSessionBar } from '../viewer/useFloatingControlsOwner';
import { useAccountVerification } from './AccountVerification';
import { ApiError, type IdentityClient, type ManagedIdentity, type Session } from './client';
import { IdentityManagementPanel } from './ManagedIdentityPanel';
import {
  IDENTITY_DESK_COMMAND,
  IDENTITY_DESK_EVENT,
  IdentityDeskChannel,
  IdentityDeskOwner,
  IdentityDeskWindow,
  nativePasswordStore,
  pageTimers,
  randomUuid,
  type HeldCredentials,
  type OwnerContext,
  type PasswordStore,
} from './managedIdentities';

/** What the managed connection needs of the client (the recovery's own method, once there). */
type ManagedConnector = { connectManaged?: (identityId: string, password: string, deviceName: string) => Promise<Session> };

const NO_STORE: PasswordStore = {
  load: async () => null,
  save: async () => {
    throw new ApiError('service_password_storage_failed');
  },
  forget: async () => {
    throw new ApiError('service_password_storage_failed');
  },
};

export interface ManagedIdentitiesDeskProps {
  client: IdentityClient;
  server: string;
  ownerLoginId: string;
  accountId: string;
  deviceName: string;
  ownerName: string;
  identities: readonly ManagedIdentity[];
  sessions: readonly Session[];
  onRefresh: () => Promise<void>;
  onConnected: (session: Session) => void;
  onFocusSession: (sessionId: string) => void;
  onVerificationActive?: (active: boolean) => void;
  /** Each change opens the desk. */
  openRequest?: number;
  disabled?: boolean;
  localIdentityId: string | null;
  canRememberPassword: boolean;
  credentials: HeldCredentials;
  /** An identity whose password the application needs after a failed recovery. */
  passwordPromptId?: string | null;
}

const sendToDesk = (payload: unknown) => shell().invoke<void>(IDENTITY_DESK_COMMAND, { payload });

export function ManagedIdentitiesDesk(props: ManagedIdentitiesDeskProps) {
  const { t, locale } = useI18n();
  const shellHere = inShell();
  const latest = useRef(props);
  latest.current = props;
  const verification = useAccountVerification(props.client, props.deviceName);
  const verificationRef = useRef(verification);
  verificationRef.current = verification;
  const tRef = useRef(t);
  tRef.current = t;
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState(false);
  const [inline, setInline] = useState(false);

  const context = (): OwnerContext => {
    const p = latest.current;
    return {
      key: `${p.client.base}|${p.ownerLoginId}|${p.accountId}`,
      ownerLoginId: p.ownerLoginId,
      owner: p.ownerName,
      locale,
      identities: p.identities,
      sessions: p.sessions,
      localIdentityId: p.localIdentityId,
      canRememberPassword: p.canRememberPassword,
      passwordPromptId: p.passwordPromptId ?? null,
    };
  };

  const deskWindow = useMemo(() => new IdentityDeskWindow(shell(), pageTimers, () => tRef.current('identity.accountsDevices')), []);
  const owner = useMemo(
    () =>
      new IdentityDeskOwner(
        {
          timers: pageTimers,
          randomUUID: () => randomUuid(),
          send: sendToDesk,
          request: (path, method, body) => latest.current.client.request(path, method, body),
          health: () => latest.current.client.request('/health'),
          connect: (identityId, password) => {
            const connector = latest.current.client as unknown as ManagedConnector;
            if (typeof connector.connectManaged !== 'function') return Promise.reject(new ApiError('server_unavailable'));
            return connector.connectManaged(identityId, password, latest.current.deviceName);
          },
          store: shellHere ? nativePasswordStore(shell(), latest.current.server, latest.current.accountId) : NO_STORE,
          inShell: shellHere,
          stepUp: async (action, heading, run) => {
            const v = verificationRef.current;
            await v.load();
            await v.ask({
              action,
              label: tRef.current(heading === 'password' ? 'identity.servicePasswordResetVerify' : 'identity.serviceRevokeVerify'),
              fresh: true,
              run,
            });
            if (shellHere) {
              const main = shell().window('main');
              await main.unminimize().catch(() => undefined);
              await main.show().catch(() => undefined);
              await main.focus().catch(() => undefined);
            }
          },
          stepUpOpen: () => verificationRef.current.blocked,
          reload: () => latest.current.onRefresh(),
          onConnected: (session) => latest.current.onConnected(session),
          showSession: (id) => {
            latest.current.onFocusSession(id);
            restoreSessionBar(id);
          },
          oversize: () => setError('identity.identityWindowFailed'),
          storageWarning: () => setWarning(true),
          deskReady: () => deskWindow.deskReady(),
        },
        context(),
        props.credentials,
      ),
    // One owner per login; the component is keyed by it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useEffect(() => {
    owner.update(context());
  });
  useEffect(() => latest.current.onVerificationActive?.(verification.blocked), [verification.blocked]);

  useEffect(() => {
    if (!shellHere) return;
    const stop = shell().listen(IDENTITY_DESK_EVENT, (payload) => void owner.receive(payload).catch(() => undefined));
    return () => {
      stop();
      owner.dispose();
      void deskWindow.destroy();
    };
  }, [owner, deskWindow, shellHere]);
  useEffect(() => {
    owner.open();
    return () => owner.dispose();
  }, [owner]);

  const open = () => {
    setError(null);
    if (!shellHere) {
      setInline(true);
      return;
    }
    void deskWindow.open().then((result) => {
      if (result === 'failed') setError('identity.identityWindowFailed');
    });
  };
  const openRequest = props.openRequest ?? 0;
  const firstRequest = useRef(openRequest);
  useEffect(() => {
    if (openRequest !== firstRequest.current) open();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openRequest]);

  useSyncExternalStore(owner.subscribe, () => owner.version);
  return (
    <>
      <button type="button" disabled={props.disabled} onClick={open}>
        {t('identity.accountsDevices')}
      </button>
      {(error || warning || verification.dialog || (inline && !shellHere)) && (
        <div className="velto-identities-main">
          {error && (
            <p role="alert" className="velto-error">
              {t(error)}
            </p>
          )}
          {warning && (
            <p role="status" className="velto-notice">
              {t('identity.serviceRememberUnavailable')}
            </p>
          )}
          {verification.dialog}
          {inline && !shellHere && (
            <div className="velto-card velto-identities-inline">
              <IdentityManagementPanel snapshot={owner.snapshot()} run={(action) => owner.run(action)} close={() => setInline(false)} />
            </div>
          )}
        </div>
      )}
    </>
  );
}

/** The page of the window "identities-desk". */
export function ManagedIdentitiesWindow() {
  const { t, locale, setLocale } = useI18n();
  const channel = useMemo(
    () => new IdentityDeskChannel({ timers: pageTimers, randomUUID: () => randomUuid(), send: sendToDesk }),
    [],
  );
  const state = useSyncExternalStore(channel.subscribe, channel.getState);

  useEffect(() => {
    const stop = shell().listen(IDENTITY_DESK_EVENT, (payload) => channel.receive(payload));
    channel.start();
    return () => {
      stop();
      channel.stop();
    };
  }, [channel]);

  const wanted = state.snapshot?.locale;
  useEffect(() => {
    if (wanted && wanted !== locale && (SUPPORTED_LOCALES as readonly string[]).includes(wanted)) setLocale(wanted as Locale);
  }, [wanted, locale, setLocale]);
  useEffect(() => {
    document.documentElement.lang = locale.slice(0, 2);
    document.title = t('identity.accountsDevices');
  }, [locale, t]);

  const close = () => {
    const s = shell();
    void s
      .window(s.currentLabel())
      .destroy()
      .catch(() => undefined);
  };

  if (!state.snapshot) {
    return (
      <main className="velto-identities-desk">
        {state.failed ? (
          <p role="alert" className="velto-error">
            {t('identity.identityWindowFailed')}
          </p>
        ) : (
          <div className="velto-loading" role="status" aria-busy="true">
            <span className="velto-spinner" aria-hidden="true" />
            <p>{t('identity.loading')}</p>
          </div>
        )}
      </main>
    );
  }
  return (
    <main className="velto-identities-desk">
      <IdentityManagementPanel snapshot={state.snapshot} run={(action) => channel.run(action)} close={close} />
    </main>
  );
}
