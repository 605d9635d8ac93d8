// The account page on the lab page, as the online application mounts it: an owner's
// login against a control server, with a record of what the page reported back.
import '../styles.css';
import { useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider } from '../i18n';
import { IdentityClient, type AuthResult, type ManagedIdentity } from '../v2/online/client';
import { AccountManagement } from '../v2/online/AccountManagement';

export interface AccountLabOptions {
  server: string;
  auth: AuthResult;
  deviceName?: string;
  identities?: ManagedIdentity[];
}

/** What the page reported, as the lab test reads it. */
export const events: string[] = [];
let root: Root | null = null;

function Caller({ options }: { options: AccountLabOptions }) {
  const [client] = useState(() => new IdentityClient(options.server, options.auth.token));
  return (
    <main className="velto-lab-account">
      <AccountManagement
        login={options.auth}
        client={client}
        deviceName={options.deviceName ?? 'Lab desk'}
        identities={options.identities ?? []}
        onRefresh={() => events.push('refresh')}
        onEmailChanged={(email) => events.push(`email:${email}`)}
        onProfileChanged={() => events.push('profile')}
        onOpenChildren={() => events.push('children')}
      />
    </main>
  );
}

export function mount(element: HTMLElement, options: AccountLabOptions): void {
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
