// The identities desk on the lab page, as the online application mounts it for an
// owner: a real client against a control server, the identities read from it, and a
// record of the sessions the desk handed over.
import '../styles.css';
import { useCallback, useEffect, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider } from '../i18n';
import { IdentityClient, type AuthResult, type ManagedIdentity, type Session } from '../v2/online/client';
import { ManagedIdentitiesDesk } from '../v2/online/ManagedIdentities';
import type { HeldCredentials } from '../v2/online/managedIdentities';

export interface IdentitiesLabOptions {
  server: string;
  auth: AuthResult;
  deviceName?: string;
}

/** What the desk reported, as the lab test reads it. */
export const events: string[] = [];
let root: Root | null = null;

function Caller({ options }: { options: IdentitiesLabOptions }) {
  const [client] = useState(() => new IdentityClient(options.server, options.auth.token));
  const [identities, setIdentities] = useState<ManagedIdentity[]>([]);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [credentials] = useState<HeldCredentials>(() => new Map());
  const refresh = useCallback(async () => {
    const answer = await client.request<{ identities: ManagedIdentity[] }>('/v2/identities');
    setIdentities(answer.identities);
    events.push('refresh');
  }, [client]);
  useEffect(() => void refresh().catch(() => undefined), [refresh]);
  const login = options.auth.login;
  return (
    <main className="velto-lab-identities">
      <nav aria-label="account">
        <ManagedIdentitiesDesk
          client={client}
          server={options.server}
          ownerLoginId={login.id}
          accountId={login.ownerId ?? ''}
          deviceName={options.deviceName ?? 'Lab desk'}
          ownerName={options.auth.ownerName ?? login.name}
          identities={identities}
          sessions={sessions}
          onRefresh={refresh}
          onConnected={(session) => {
            events.push(`connected:${session.id}`);
            setSessions((list) => [...list.filter((s) => s.id !== session.id), session]);
          }}
          onFocusSession={(id) => events.push(`focus:${id}`)}
          localIdentityId={null}
          canRememberPassword={false}
          credentials={credentials}
        />
      </nav>
    </main>
  );
}

export function mount(element: HTMLElement, options: IdentitiesLabOptions): void {
  root?.unmount();
  events.length = 0;
  root = createRoot(element);
  root.render(
    <I18nProvider>
      <Caller options={options} />
    </I18nProvider>,
  );
}

export function unmount(): void {
  root?.unmount();
  root = null;
}
