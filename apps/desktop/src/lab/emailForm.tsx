// The e-mail account form on the lab page, as the entry page will hold it: the form, the
// caller's error line, and a record of the logins it handed over.
import '../styles.css';
import { useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, useI18n } from '../i18n';
import { IdentityClient, type AuthResult } from '../v2/online/client';
import { EmailAccountForm } from '../v2/online/EmailAccountForm';
import { emailFormErrorKey, type EmailEntryMode, type EmailPurpose } from '../v2/online/emailSignIn';

export interface EmailFormLabOptions {
  server: string;
  deviceName?: string;
  purpose?: EmailPurpose;
  entryMode?: EmailEntryMode;
}

/** Every login the form handed over, as the lab test reads them. */
export const logins: { kind: string; name: string; current: boolean }[] = [];
let root: Root | null = null;

function Caller({ options }: { options: EmailFormLabOptions }) {
  const { t } = useI18n();
  const [client] = useState(() => new IdentityClient(options.server));
  const [entryMode, setEntryMode] = useState<EmailEntryMode>(options.entryMode ?? 'register');
  const [error, setError] = useState<string | null>(null);
  const [signedIn, setSignedIn] = useState<AuthResult | null>(null);
  return (
    <main className="velto-lab-email">
      <p role="alert">{error ? t(emailFormErrorKey(error)) : ''}</p>
      {signedIn && <p role="status">{signedIn.login.name}</p>}
      <EmailAccountForm
        client={client}
        deviceName={options.deviceName ?? 'Lab desk'}
        purpose={options.purpose}
        entryMode={entryMode}
        onEntryModeChange={setEntryMode}
        onError={setError}
        onErrorClear={() => setError(null)}
        onAuthenticated={(auth, isCurrent) => {
          logins.push({ kind: auth.login.kind, name: auth.login.name, current: isCurrent() });
          setSignedIn(auth);
        }}
      />
    </main>
  );
}

/** Shows the form in `element` (in place of anything shown before). */
export function mount(element: HTMLElement, options: EmailFormLabOptions): void {
  root?.unmount();
  logins.length = 0;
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
