// Fuzz target: window "main"'s side of the identities desk fed relayed messages, one JSON
// value per line. Nothing may throw; a request reaches the server only for a message of
// the current scope with a fresh, well-formed request id whose action passes every check;
// at most one answer goes back per request id; and no answer carries a credential for
// anything but a "create".
import { ApiError, type ManagedIdentity } from '../../src/v2/online/client';
import { IdentityDeskOwner, validDeskAction, validRequestId, type OwnerDoors } from '../../src/v2/online/managedIdentities';

export const name = 'desk_messages';

const SCOPE = '5c09e000-0000-4000-8000-00000000d35c';
const DECODER = new TextDecoder();
const identity = (id: string): ManagedIdentity => ({ id, loginId: `l-${id}`, name: id, group: '', enabled: true, epoch: 1, activeDevice: null, online: true, ready: true, editable: true });

export const seeds = [
  `{"type":"ready"}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000001","action":{"kind":"refresh"}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000002","action":{"kind":"delete","id":"a","confirmedActiveConnections":2}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000003","action":{"kind":"create","name":"Desk","group":"Customers","username":"front.desk","password":"Tq7!mZr2@Lp9xWv4","remember":false}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000004","action":{"kind":"update","id":"b","name":"B","group":"","enabled":false,"confirmedActiveConnections":0}}\n{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000004","action":{"kind":"revoke","id":"b"}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000005","action":{"kind":"connect","id":"a","password":"secret","useSaved":false,"remember":true}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000006","action":{"kind":"password","id":"a","password":"Tq7!mZr2@Lp9xWv4","currentPassword":"old","reset":false}}`,
  `{"type":"action","scope":"${SCOPE}","requestId":"00000000-0000-4000-8000-000000000007","action":{"kind":"deviceUpdate","id":"a","password":"","useSaved":true}}`,
];

export async function run(bytes: Uint8Array): Promise<void> {
  const lines = DECODER.decode(bytes).split('\n');
  let current: { ok: boolean; kind: string } | null = null;
  const answered = new Map<string, number>();
  const fail = (message: string): never => {
    throw new Error(message);
  };
  const doors: OwnerDoors = {
    timers: { setTimeout: () => 0, clearTimeout: () => undefined, setInterval: () => 0, clearInterval: () => undefined, now: () => 0 },
    randomUUID: () => SCOPE,
    send: async (payload) => {
      const p = payload as { type?: string; requestId?: string; credential?: unknown };
      if (p.type !== 'result') return;
      answered.set(p.requestId!, (answered.get(p.requestId!) ?? 0) + 1);
      if (p.credential !== undefined && current?.kind !== 'create') fail('a credential left for another action');
    },
    request: async (path) => {
      if (!current?.ok) fail(`a request (${path}) for an action that failed its checks`);
      if (path === '/v2/identities') return { identity: { id: 'n', loginId: 'n' }, password: 'x' } as never;
      if (path.endsWith('/b')) throw new ApiError('identity_activity_changed');
      return {} as never;
    },
    health: async () => ({ protocolVersion: 2 }),
    connect: async () => ({ id: 's', state: 'pending', controllerLoginId: 'o', hostLoginId: 'h', mode: 'managed' }) as never,
    store: {
      load: async () => null,
      save: async () => {
        throw new ApiError('service_password_storage_failed');
      },
      forget: async () => {
        throw new ApiError('service_password_storage_failed');
      },
    },
    inShell: true,
    stepUp: async () => undefined,
    stepUpOpen: () => false,
    reload: async () => undefined,
    onConnected: () => undefined,
    showSession: () => undefined,
    oversize: () => undefined,
    storageWarning: () => undefined,
  };
  const ctx = { key: 'k', ownerLoginId: 'o', owner: 'o', locale: 'en-US', identities: [identity('a'), identity('b')], sessions: [], localIdentityId: null, canRememberPassword: true, passwordPromptId: null };
  const owner = new IdentityDeskOwner(doors, ctx);
  const seen = new Set<string>();
  for (const line of lines) {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      continue;
    }
    const m = (typeof message === 'object' && message !== null ? message : {}) as Record<string, unknown>;
    const fresh = validRequestId(m.requestId) && !seen.has(m.requestId);
    const ok = m.type === 'action' && m.scope === SCOPE && fresh && validDeskAction(m.action) !== null;
    if (m.type === 'action' && m.scope === SCOPE && fresh) seen.add(m.requestId as string);
    current = { ok, kind: (m.action as { kind?: string } | undefined)?.kind ?? '' };
    await owner.receive(message);
    owner.update({ ...ctx, sessions: [] });
  }
  for (const [id, n] of answered) if (n > 1) fail(`request ${id} answered ${n} times`);
}
