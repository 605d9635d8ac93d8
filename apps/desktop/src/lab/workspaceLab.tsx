// The lab's workspace ("?view=workspace"): the real workspace of window "main" with two
// stand-in session owners whose sessions and answers to a shutdown the test sets, and
// the connection list of the main page.
import { useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nProvider, useI18n, type Locale } from '../i18n';
import type { Session } from '../v2/online/client';
import { confirmConnectionEnd } from '../v2/session/sessionEnd';
import { AboutPanel, SessionWorkspace, WorkspaceConnections, useWorkspaceOwner, workspaceActiveSessionIds } from '../v2/session/SessionWorkspace';
import '../styles.css';

export interface LabOwnerConfig {
  /** Peer names of its active sessions. */
  peers: string[];
  /** What its shutdown answers. */
  accept: boolean;
  lan?: boolean;
  /** Its file-manager send targets; each send answers `answer` (true when unset). */
  targets?: { id: string; name: string; detail?: string; allowed?: boolean; busy?: boolean; maxFileBytes?: number; answer?: boolean }[];
}

const configs = new Map<string, LabOwnerConfig>([
  ['online', { peers: [], accept: true }],
  ['lan', { peers: [], accept: true, lan: true }],
]);
const listeners = new Set<() => void>();
let version = 0;
/** Owner ids in the order their shutdowns ran. */
export const shutdowns: string[] = [];
export const stops: string[] = [];
/** The send requests handed to the owners' targets: target id and request id. */
export const sends: { target: string; requestId: string }[] = [];
/** When set, the targets' sends go here instead of answering their `answer`. */
export const sendVia: { fn: ((target: string, requestId: string) => Promise<boolean>) | null } = { fn: null };

export function setOwner(id: string, config: LabOwnerConfig): void {
  configs.set(id, config);
  version++;
  for (const l of listeners) l();
}

export const activeIds = () => workspaceActiveSessionIds();
export const requestEnd = (peer: string) => confirmConnectionEnd((key) => key, peer);

function fakeSession(owner: string, index: number, peer: string, lan: boolean): Session {
  return {
    id: `${owner === 'lan' ? 'b' : 'a'}${String(index).padStart(7, '0')}-1111-4111-8111-111111111111`,
    hostLoginId: 'self',
    controllerLoginId: 'peer',
    mode: lan ? 'lan' : 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    startedAt: Date.now() - 65000,
    controllerDevice: { id: `peer-${index}`, name: peer },
  } as Session;
}

function LabOwner({ id }: { id: string }) {
  useSyncExternalStore(
    (l) => (listeners.add(l), () => listeners.delete(l)),
    () => version,
  );
  const config = configs.get(id)!;
  useWorkspaceOwner(id, {
    sessions: config.peers.map((peer, i) => ({
      session: fakeSession(id, i, peer, !!config.lan),
      selfId: 'self',
      select: () => undefined,
      selected: i === 0,
      fileTransferActive: i === 0,
      unread: i === 0 ? 2 : 0,
    })),
    targets: (config.targets ?? []).map((target) => ({
      id: target.id,
      name: target.name,
      detail: target.detail ?? '',
      allowed: target.allowed ?? true,
      busy: target.busy ?? false,
      maxFileBytes: target.maxFileBytes ?? 262_144_000,
      send: async (requestId: string) => {
        sends.push({ target: target.id, requestId });
        return sendVia.fn ? sendVia.fn(target.id, requestId) : (target.answer ?? true);
      },
    })),
    ready: true,
    shutdown: async () => {
      shutdowns.push(id);
      return configs.get(id)!.accept;
    },
  });
  return null;
}

function Lab() {
  const { t } = useI18n();
  return (
    <SessionWorkspace>
      <main className="velto-lab-workspace">
        <h1>{t('identity.activeConnections')}</h1>
        <LabOwner id="online" />
        <LabOwner id="lan" />
        <WorkspaceConnections onStop={(id) => stops.push(id)} />
        <AboutPanel />
      </main>
    </SessionWorkspace>
  );
}

export function mountWorkspace(root: HTMLElement, locale?: Locale): void {
  createRoot(root).render(
    <I18nProvider initialLocale={locale}>
      <Lab />
    </I18nProvider>,
  );
}
