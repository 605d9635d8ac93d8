// The account settings of an owner: loads the account status when the client changes
// and composes the username, address, organization and authenticator settings with
// the step-up dialog that guards them.
import { useEffect, useId } from 'react';
import { useI18n } from '../../i18n';
import type { AccountSecurityStatus, ManagedIdentity } from './client';
import { useAccountVerification, type AccountClient } from './AccountVerification';
import { AccountProfileSettings } from './AccountProfileSettings';
import { AccountMfaSettings } from './AccountMfaSettings';
import { EnterpriseAccountSettings } from './EnterpriseAccountSettings';
import type { VerificationDoors } from './accountVerification';

export interface AccountSecuritySettingsProps {
  client: AccountClient;
  deviceName: string;
  identities: readonly ManagedIdentity[];
  onEmailChanged?: (email: string) => void;
  onIdentityChanged?: () => void;
  onProfileChanged?: () => void;
  profileOnly?: boolean;
  view?: 'all' | 'account' | 'security';
  onVerificationActive?: (open: boolean) => void;
  /** The loaded status, for the page's own account card. */
  onStatus?: (status: AccountSecurityStatus) => void;
  disabled?: boolean;
  doors?: VerificationDoors;
}

export function AccountSecuritySettings(props: AccountSecuritySettingsProps) {
  const { t } = useI18n();
  const ids = useId();
  const view = props.view ?? 'all';
  const verification = useAccountVerification(props.client, props.deviceName, props.doors);
  const { status, blocked, error, load } = verification;
  const { onVerificationActive, onStatus } = props;

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.client]);
  useEffect(() => {
    onVerificationActive?.(blocked);
  }, [blocked, onVerificationActive]);
  useEffect(() => () => onVerificationActive?.(false), [onVerificationActive]);
  useEffect(() => {
    if (status) onStatus?.(status);
  }, [status, onStatus]);

  const heading = props.profileOnly ? 'identity.uniqueUsername' : view === 'account' ? 'identity.accountTab' : 'identity.accountSecurity';
  const showAccount = view !== 'security';
  const showSecurity = view !== 'account' && !props.profileOnly;
  return (
    <section className="velto-account-settings" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t(heading)}</h2>
      {!status && <p role="status">{t('identity.loading')}</p>}
      {status && status.mfa.required && !status.mfa.enabled && (
        <p role="alert" className="velto-warning">
          {t('identity.mfaRequiredSetup')}
        </p>
      )}
      {error && !blocked && (
        <p role="alert" className="velto-error">
          {t(`identity.errors.${error}`)}
        </p>
      )}
      {status && showAccount && (
        <AccountProfileSettings
          client={props.client}
          verification={verification}
          profileOnly={props.profileOnly}
          disabled={props.disabled}
          onEmailChanged={props.onEmailChanged}
          onIdentityChanged={props.onIdentityChanged}
          onProfileChanged={props.onProfileChanged}
        />
      )}
      {status && showAccount && !props.profileOnly && (
        <EnterpriseAccountSettings
          client={props.client}
          verification={verification}
          identities={props.identities}
          disabled={props.disabled}
          onIdentityChanged={props.onIdentityChanged}
        />
      )}
      {status && showSecurity && <AccountMfaSettings client={props.client} verification={verification} disabled={props.disabled} />}
      {verification.dialog}
    </section>
  );
}
