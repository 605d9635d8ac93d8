// The account page of the server-connected application: the tabs "Account",
// "Security" and "Linked subaccounts" for owners ("Account" only otherwise), following
// the tab pattern (arrow keys cycle, Home and End, focus follows the selection).
import { useCallback, useId, useRef, useState, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import './account.css';
import type { AccountSecurityStatus, AuthResult, ManagedIdentity } from './client';
import type { AccountClient } from './AccountVerification';
import { AccountSecuritySettings } from './AccountSecuritySettings';
import type { VerificationDoors } from './accountVerification';

export type AccountTab = 'account' | 'security' | 'children';

export interface AccountManagementProps {
  /** The signed-in login: what the card shows and who may see which tabs. */
  login: Pick<AuthResult, 'login' | 'ownerName' | 'identityName'>;
  client: AccountClient;
  deviceName: string;
  identities: readonly ManagedIdentity[];
  busy?: boolean;
  onRefresh?: () => void;
  onEmailChanged?: (email: string) => void;
  onProfileChanged?: () => void;
  visible?: boolean;
  onOpenChildren?: () => void;
  /** Tells the application that a step-up prompt is open. */
  onVerificationActive?: (open: boolean) => void;
  doors?: VerificationDoors;
}

const TAB_KEYS: Record<AccountTab, string> = {
  account: 'identity.accountTab',
  security: 'identity.accountSecurityTab',
  children: 'identity.accountChildrenTab',
};

/** The tab that a key moves to, or null for a key the tab list does not handle. */
export function nextTab(tabs: readonly AccountTab[], current: AccountTab, key: string): AccountTab | null {
  const at = tabs.indexOf(current);
  if (key === 'ArrowRight') return tabs[(at + 1) % tabs.length]!;
  if (key === 'ArrowLeft') return tabs[(at - 1 + tabs.length) % tabs.length]!;
  if (key === 'Home') return tabs[0]!;
  if (key === 'End') return tabs[tabs.length - 1]!;
  return null;
}

export function AccountManagement(props: AccountManagementProps) {
  const { t } = useI18n();
  const ids = useId();
  const owner = props.login.login.kind === 'owner';
  const tabs: AccountTab[] = owner ? ['account', 'security', 'children'] : ['account'];
  const [tab, setTab] = useState<AccountTab>('account');
  const [verifying, setVerifying] = useState(false);
  const [status, setStatus] = useState<AccountSecurityStatus | null>(null);
  const refs = useRef<Partial<Record<AccountTab, HTMLButtonElement | null>>>({});
  const selected = tabs.includes(tab) ? tab : 'account';
  const { onVerificationActive } = props;
  const verificationActive = useCallback(
    (open: boolean) => {
      setVerifying(open);
      onVerificationActive?.(open);
    },
    [onVerificationActive],
  );

  const onKeyDown = (e: KeyboardEvent) => {
    if (verifying) return;
    const next = nextTab(tabs, selected, e.key);
    if (!next) return;
    e.preventDefault();
    setTab(next);
    refs.current[next]?.focus();
  };

  const name = status?.username || props.login.identityName || '—';
  const email = status?.email || props.login.ownerName || '—';
  const settings = (view: 'account' | 'security') => (
    <AccountSecuritySettings
      client={props.client}
      deviceName={props.deviceName}
      identities={props.identities}
      view={view}
      disabled={props.busy}
      onEmailChanged={props.onEmailChanged}
      onIdentityChanged={props.onRefresh}
      onProfileChanged={props.onProfileChanged}
      onVerificationActive={verificationActive}
      onStatus={setStatus}
      doors={props.doors}
    />
  );

  return (
    <section className="velto-account-management" hidden={props.visible === false} aria-labelledby={`${ids}-title`}>
      <h1 id={`${ids}-title`}>{t('identity.accountManagement')}</h1>
      <p>{t('identity.accountManagementIntro')}</p>
      <div role="tablist" aria-labelledby={`${ids}-title`} onKeyDown={onKeyDown}>
        {tabs.map((id) => (
          <button
            key={id}
            ref={(el) => {
              refs.current[id] = el;
            }}
            id={`${ids}-tab-${id}`}
            type="button"
            role="tab"
            aria-selected={id === selected}
            aria-controls={`${ids}-panel`}
            tabIndex={id === selected ? 0 : -1}
            disabled={verifying && id !== selected}
            onClick={() => setTab(id)}
          >
            {t(TAB_KEYS[id])}
          </button>
        ))}
      </div>
      <div id={`${ids}-panel`} role="tabpanel" aria-labelledby={`${ids}-tab-${selected}`}>
        {selected === 'account' && (
          <>
            <section className="velto-card" aria-labelledby={`${ids}-mine`}>
              <h2 id={`${ids}-mine`}>{t('identity.myAccount')}</h2>
              <dl>
                <dt>{t('identity.accountName')}</dt>
                <dd>{name}</dd>
                <dt>{t('identity.emailAddress')}</dt>
                <dd>{email}</dd>
              </dl>
            </section>
            {owner && settings('account')}
          </>
        )}
        {selected === 'security' && settings('security')}
        {selected === 'children' && (
          <section aria-labelledby={`${ids}-children`}>
            <h2 id={`${ids}-children`}>{t('identity.subaccounts')}</h2>
            <p>{t('identity.subaccountsWindowHint')}</p>
            <button type="button" disabled={props.busy} onClick={() => props.onOpenChildren?.()}>
              {t('identity.openAccountsDevices')}
            </button>
          </section>
        )}
      </div>
    </section>
  );
}
