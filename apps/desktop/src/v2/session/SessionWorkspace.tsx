// The main window's workspace around the two connection applications: the registry of
// their session owners (server-connected and LAN), the close of the whole application
// with active sessions, the shared end-confirmation dialog the session bars ask for, the
// connection list and the panels both applications share (report prompts, about).
import { createContext, useCallback, useContext, useEffect, useId, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import type { Session } from '../online/client';
import { ReportAfterSession } from '../diagnostics/ReportAfterSession';
import { formatDuration } from '../diagnostics/historyModel';
import { CONFIRMATION_CHANNEL, CONFIRMATION_TIMEOUT_MS, confirmConnectionEnd, endServiceSession, type ConfirmationRequest } from './sessionEnd';
import { PrinterDesk } from '../tools/PrinterDesk';
import './sessionWorkspace.css';

// ---- Owners -------------------------------------------------------------------------

export interface WorkspaceSession {
  session: Session;
  selfId: string | null;
  select: () => void;
  selected: boolean;
  fileTransferActive: boolean;
  /** Unread chat messages of the session. */
  unread?: number;
}

/** A shell send target (the session's id and peer, and how to send to it). */
export interface WorkspaceTarget {
  sessionId: string;
  peerName: string;
  send?: (paths: readonly string[]) => Promise<unknown>;
}

export interface WorkspaceOwner {
  sessions: readonly WorkspaceSession[];
  targets: readonly WorkspaceTarget[];
  ready: boolean;
  /** Ends the owner's sessions for an application close; false when it refuses. */
  shutdown: () => Promise<boolean>;
}

type Listener = () => void;

/** The owners registered with the workspace, each by its id. */
export class OwnerRegistry {
  private readonly owners = new Map<string, WorkspaceOwner>();
  private readonly listeners = new Set<Listener>();
  private version = 0;

  set(id: string, owner: WorkspaceOwner): void {
    this.owners.set(id, owner);
    this.changed();
  }

  remove(id: string): void {
    if (this.owners.delete(id)) this.changed();
  }

  list(): WorkspaceOwner[] {
    return [...this.owners.values()];
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }
}

let currentRegistry: OwnerRegistry | null = null;
const RegistryContext = createContext<OwnerRegistry | null>(null);

/** The ids of the active sessions of every owner of the mounted workspace. */
export function workspaceActiveSessionIds(): string[] {
  const ids = new Set<string>();
  for (const owner of currentRegistry?.list() ?? []) {
    for (const s of owner.sessions) if (s.session.state === 'active') ids.add(s.session.id);
  }
  return [...ids];
}

// What an owner announces: a change of anything else (new send functions, a new select
// callback) is no news.
function ownerStamp(owner: WorkspaceOwner): string {
  return JSON.stringify({
    ready: owner.ready,
    sessions: owner.sessions.map((s) => [s.session.id, s.session.state, s.selfId, s.selected, s.fileTransferActive, s.unread ?? 0]),
    targets: owner.targets.map((t) => [t.sessionId, t.peerName]),
  });
}

/** Registers `owner` under `id` while a workspace is mounted; removed on unmount. */
export function useWorkspaceOwner(id: string, owner: WorkspaceOwner): void {
  const registry = useContext(RegistryContext);
  const latest = useRef(owner);
  latest.current = owner;
  const stamp = ownerStamp(owner);
  useEffect(() => {
    if (!registry) return;
    // The registered record always reaches the owner's latest functions.
    registry.set(id, {
      get sessions() {
        return latest.current.sessions;
      },
      get targets() {
        return latest.current.targets;
      },
      get ready() {
        return latest.current.ready;
      },
      shutdown: () => latest.current.shutdown(),
    });
  }, [registry, id, stamp]);
  useEffect(() => {
    if (!registry) return;
    return () => registry.remove(id);
  }, [registry, id]);
}

function useOwners(registry: OwnerRegistry): WorkspaceOwner[] {
  useSyncExternalStore(registry.subscribe, registry.getVersion);
  return registry.list();
}

// ---- Confirmation card --------------------------------------------------------------

export interface AppConfirmationCardProps {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}

/** A modal confirmation over the window; Escape cancels unless busy. */
export function AppConfirmationCard({ title, message, confirmLabel, cancelLabel, busy = false, error = null, onConfirm, onCancel }: AppConfirmationCardProps) {
  const ids = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => cancelRef.current?.focus(), []);
  return (
    <div className="velto-backdrop">
      <div
        className="velto-dialog velto-workspace-confirm"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`${ids}-title`}
        aria-describedby={`${ids}-message`}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !busy) {
            event.preventDefault();
            onCancel();
          }
        }}
      >
        <h2 id={`${ids}-title`}>{title}</h2>
        <p id={`${ids}-message`}>{message}</p>
        {error && (
          <p role="alert" className="velto-error">
            {error}
          </p>
        )}
        <div className="velto-dialog-actions">
          <button type="button" ref={cancelRef} disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" className="primary" disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- Connection end confirmation ----------------------------------------------------

export const MAX_CONFIRM_PEER = 160;

interface PendingConfirmation {
  id: string;
  peer: string;
  service: boolean;
  answer: (confirmed: boolean) => void;
}

async function revealMain(): Promise<void> {
  if (!inShell()) return;
  const main = shell().window('main');
  await main.unminimize();
  await main.show();
  await main.focus();
}

/**
 * The end-confirmation dialog of window "main": requests come over the confirmation
 * channel (or, in the service interface, as the native "velto:service-confirm-end"
 * event); one at a time, a second is refused at once; unanswered ones are refused after
 * 60 s, and a request still open when the dialog goes away is refused too.
 */
export function ConnectionEndConfirmation({ service = false }: { service?: boolean }) {
  const { t } = useI18n();
  const [pending, setPending] = useState<PendingConfirmation | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const current = useRef<PendingConfirmation | null>(null);
  const settleRef = useRef<(confirmed: boolean) => void>(() => undefined);

  useEffect(() => {
    const channel = typeof BroadcastChannel === 'function' && !service ? new BroadcastChannel(CONFIRMATION_CHANNEL) : null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const settle = (confirmed: boolean) => {
      const open = current.current;
      if (!open) return;
      current.current = null;
      clearTimeout(timer);
      setPending(null);
      setBusy(false);
      setError(null);
      open.answer(confirmed);
    };
    const receive = (id: unknown, peer: unknown, reply: (id: string, confirmed: boolean) => void) => {
      if (typeof id !== 'string' || id.length !== 36 || typeof peer !== 'string') return;
      if (current.current) {
        reply(id, false);
        return;
      }
      const request: PendingConfirmation = { id, peer: peer.slice(0, MAX_CONFIRM_PEER), service, answer: (c) => reply(id, c) };
      current.current = request;
      timer = setTimeout(() => settle(false), CONFIRMATION_TIMEOUT_MS);
      revealMain().then(
        () => current.current === request && setPending(request),
        () => settle(false),
      );
    };
    if (channel) {
      channel.onmessage = (event: MessageEvent) => {
        const data = event.data as Partial<ConfirmationRequest> | null;
        if (data?.type !== 'request') return;
        receive(data.id, data.peer, (id, confirmed) => channel.postMessage({ type: 'result', id, confirmed }));
      };
    }
    const unlisten =
      service && inShell()
        ? shell().listen('velto:service-confirm-end', (payload) => {
            const p = payload as { id?: unknown; name?: unknown } | null;
            // The service ends the session itself once confirmed; nothing is answered back.
            receive(p?.id, p?.name, () => undefined);
          })
        : null;
    settleRef.current = settle;
    return () => {
      settle(false);
      unlisten?.();
      if (channel) {
        channel.onmessage = null;
        channel.close();
      }
    };
  }, [service]);

  if (!pending) return null;
  const peer = pending.peer.trim() ? pending.peer : t('identity.unknownPeer');
  return (
    <AppConfirmationCard
      title={t('identity.endSession')}
      message={t('identity.endNamedSession', { peer })}
      confirmLabel={t('identity.endSession')}
      cancelLabel={t('identity.keepApplicationOpen')}
      busy={busy}
      error={error}
      onCancel={() => settleRef.current(false)}
      onConfirm={() => {
        if (!pending.service) {
          settleRef.current(true);
          return;
        }
        setBusy(true);
        endServiceSession(pending.id).then(
          () => settleRef.current(true),
          () => {
            setBusy(false);
            setError(t('serviceSetup.endFailed'));
          },
        );
      }}
    />
  );
}

// ---- Connection list ----------------------------------------------------------------

export interface ConnectionListItem {
  id: string;
  peerName: string;
  network: 'lan' | 'online';
  side: 'host' | 'controller';
  /** Unix ms when the connection started; none while it has not. */
  startedAt?: number | null;
  unread: number;
  fileTransferActive: boolean;
  selected?: boolean;
}

/** "⇄" with its meaning for assistive technology and as a tooltip. */
export function FileExchangeBadge() {
  const { t } = useI18n();
  const label = t('identity.fileExchangeActive');
  return (
    <span className="velto-file-badge" role="img" aria-label={label} title={label}>
      ⇄
    </span>
  );
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export interface ConnectionListProps {
  items: readonly ConnectionListItem[];
  onSelect: (id: string) => void;
  /** Sent after the user confirmed the end ("stop"); without it no end buttons show. */
  onStop?: (id: string) => void;
}

/**
 * One card per active connection: peer, network, side, duration, unread messages and the
 * file badge. Pressing a card selects its connection; its end button asks the main
 * window's confirmation first.
 */
export function ConnectionListWindow({ items, onSelect, onStop }: ConnectionListProps) {
  const { t } = useI18n();
  const now = useNow(items.length > 0);
  if (!items.length) return <p className="velto-hint">{t('identity.noActiveConnections')}</p>;
  return (
    <ul className="velto-connection-list" aria-label={t('identity.activeConnections')}>
      {items.map((item) => {
        const peer = item.peerName.trim() ? item.peerName : t('identity.unknownPeer');
        return (
          <li key={item.id} className="velto-connection-card" data-selected={item.selected ? 'true' : undefined}>
            <button type="button" className="velto-connection-select" aria-pressed={!!item.selected} onClick={() => onSelect(item.id)}>
              <span className="velto-connection-peer">{peer}</span>
              <span>{t(item.network === 'lan' ? 'identity.connectionLanShort' : 'identity.connectionOnlineShort')}</span>
              <span>{t(item.side === 'host' ? 'identity.sharingNow' : 'identity.remoteDesktop')}</span>
              {item.startedAt ? <span className="velto-connection-duration">{formatDuration(now - item.startedAt)}</span> : null}
              {item.unread > 0 ? (
                <span className="velto-connection-unread" aria-label={`${t('identity.chat')}: ${item.unread}`}>
                  {item.unread}
                </span>
              ) : null}
              {item.fileTransferActive ? <FileExchangeBadge /> : null}
            </button>
            {onStop && (
              <button
                type="button"
                className="velto-connection-end"
                aria-label={`${t('identity.endSession')}: ${peer}`}
                onClick={() => {
                  void confirmConnectionEnd(t, item.peerName).then((confirmed) => confirmed && onStop(item.id));
                }}
              >
                {t('identity.endSession')}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function listItem(s: WorkspaceSession): ConnectionListItem {
  const host = !!s.selfId && s.session.hostLoginId === s.selfId;
  const peer = host ? s.session.controllerDevice : s.session.hostDevice;
  return {
    id: s.session.id,
    peerName: peer?.name ?? '',
    network: s.session.mode === 'lan' ? 'lan' : 'online',
    side: host ? 'host' : 'controller',
    startedAt: s.session.startedAt ?? null,
    unread: s.unread ?? 0,
    fileTransferActive: s.fileTransferActive,
    selected: s.selected,
  };
}

/** The connection list inside the main page, where no separate list window exists. */
export function WorkspaceConnections({ onStop }: { onStop?: (id: string) => void }) {
  const registry = useContext(RegistryContext);
  const owners = useSyncExternalStore(registry?.subscribe ?? noSubscribe, () => (registry ? registry.getVersion() : 0));
  void owners;
  const sessions = (registry?.list() ?? []).flatMap((o) => o.sessions).filter((s) => s.session.state === 'active');
  return (
    <ConnectionListWindow
      items={sessions.map(listItem)}
      onSelect={(id) => sessions.find((s) => s.session.id === id)?.select()}
      onStop={onStop}
    />
  );
}
const noSubscribe = () => () => undefined;

// ---- About ----------------------------------------------------------------------------

declare const __VELTO_SERVICE_ORIGINS__: { aboutDeveloper: string; aboutWebsite: string; aboutEmail: string };

const ABOUT_LINKS = [
  ['developer', 'identity.developer'],
  ['website', 'identity.website'],
  ['email', 'identity.contact'],
] as const;

function aboutHref(key: (typeof ABOUT_LINKS)[number][0]): string {
  const origins = __VELTO_SERVICE_ORIGINS__;
  const value = key === 'developer' ? origins.aboutDeveloper : key === 'website' ? origins.aboutWebsite : origins.aboutEmail;
  return key === 'email' && !value.startsWith('mailto:') ? `mailto:${value}` : value;
}

/** The about texts and three links; in the shell the native side opens them. */
export function AboutPanel() {
  const { t } = useI18n();
  const [failed, setFailed] = useState(false);
  return (
    <section className="velto-settings velto-about" aria-label={t('identity.about')}>
      <h2>{t('identity.about')}</h2>
      <div className="velto-settings-section">
        <p>{t('identity.subtitle')}</p>
        <p>{t('identity.aboutPurpose')}</p>
        <p>{t('identity.aboutHow')}</p>
        <p>{t('identity.aboutFiles')}</p>
        <h3>{t('identity.aboutName')}</h3>
        <p>{t('identity.brandMeaning')}</p>
        <p>{t('identity.contactText')}</p>
        <ul className="velto-about-links">
          {ABOUT_LINKS.map(([key, label]) => (
            <li key={key}>
              <a
                href={aboutHref(key)}
                target="_blank"
                rel="noreferrer noopener"
                onClick={(event) => {
                  if (!inShell()) return;
                  event.preventDefault();
                  setFailed(false);
                  shell()
                    .invoke('open_about_link', { link: key })
                    .catch(() => setFailed(true));
                }}
              >
                {key === 'developer' ? `${t(label)}: ${t('identity.developerName')}` : t(label)}
              </a>
            </li>
          ))}
        </ul>
        {failed && (
          <p role="alert" className="velto-error">
            {t('identity.errors.server_error')}
          </p>
        )}
      </div>
    </section>
  );
}

// ---- Workspace ----------------------------------------------------------------------

type ClosePhase = 'idle' | 'confirming' | 'closing';

/**
 * Wraps the main window's application: intercepts the close of window "main" while
 * owners hold sessions, asks first, shuts every owner down together and closes only when
 * all agreed and the exit was recorded as the user's.
 */
export function SessionWorkspace({ children, service = false }: { children?: ReactNode; service?: boolean }) {
  const { t } = useI18n();
  const [registry] = useState(() => new OwnerRegistry());
  const owners = useOwners(registry);
  const [phase, setPhase] = useState<ClosePhase>('idle');
  const [error, setError] = useState<string | null>(null);
  const phaseRef = useRef<ClosePhase>('idle');
  const allowed = useRef(false);

  useEffect(() => {
    currentRegistry = registry;
    return () => {
      if (currentRegistry === registry) currentRegistry = null;
    };
  }, [registry]);

  const move = (next: ClosePhase) => {
    phaseRef.current = next;
    setPhase(next);
  };

  const close = useCallback(async () => {
    move('closing');
    setError(null);
    const answers = await Promise.all(registry.list().map((o) => o.shutdown().catch(() => false)));
    if (answers.some((a) => !a)) {
      move('idle');
      return;
    }
    try {
      const target = shell();
      await target.invoke('prepare_application_exit');
      allowed.current = true;
      await target.window(target.currentLabel()).destroy();
    } catch {
      allowed.current = false;
      move('confirming');
      setError(t('identity.errors.window_close_failed'));
    }
  }, [registry, t]);

  useEffect(() => {
    if (!inShell()) return;
    const target = shell();
    if (target.currentLabel() !== 'main') return;
    return target.onCloseRequested((request) => {
      if (allowed.current) return;
      request.preventDefault();
      if (phaseRef.current !== 'idle') return;
      if (registry.list().some((o) => o.sessions.length > 0)) {
        setError(null);
        move('confirming');
      } else {
        void close();
      }
    });
  }, [registry, close]);

  return (
    <RegistryContext.Provider value={registry}>
      {children}
      <ReportAfterSession />
      {!service && <PrinterDesk />}
      <ConnectionEndConfirmation service={service} />
      {phase !== 'idle' && (owners.some((o) => o.sessions.length > 0) || error !== null) && (
        <AppConfirmationCard
          title={t('identity.closeActiveTitle')}
          message={t('identity.closeActiveNotice')}
          confirmLabel={t('identity.closeApplication')}
          cancelLabel={t('identity.keepApplicationOpen')}
          busy={phase === 'closing'}
          error={error}
          onCancel={() => move('idle')}
          onConfirm={() => void close()}
        />
      )}
    </RegistryContext.Provider>
  );
}
