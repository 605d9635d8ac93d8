// The username and, unless only the profile is shown, the change of the account's
// e-mail address with its two mailed codes.
import { useId, useState } from 'react';
import { apiLocale } from './client';
import { useI18n } from '../../i18n';
import { EmailDeliveryStatus } from './EmailDeliveryStatus';
import type { AccountClient, AccountVerificationHook } from './AccountVerification';
import {
  AccountRequests,
  EMAIL_CHANGE_CODE_LENGTH,
  EMAIL_MAX,
  emailChangeAction,
  mergeEmailChange,
  normalizeEmail,
  profileAction,
  validUsername,
  type EmailChange,
  type EmailSide,
} from './accountChanges';

export interface AccountProfileSettingsProps {
  client: AccountClient;
  verification: AccountVerificationHook;
  profileOnly?: boolean;
  disabled?: boolean;
  onEmailChanged?: (email: string) => void;
  onIdentityChanged?: () => void;
  onProfileChanged?: () => void;
}

export function AccountProfileSettings(props: AccountProfileSettingsProps) {
  const { t } = useI18n();
  const ids = useId();
  const v = props.verification;
  const status = v.status!;
  const requests = new AccountRequests(props.client);
  const [username, setUsername] = useState(status.username);
  const locked = v.busy || v.blocked || !!props.disabled;
  const value = username.trim();

  const saveUsername = () => {
    if (!validUsername(value)) {
      v.setError('username_invalid');
      return;
    }
    void v.ask({
      action: profileAction(value),
      label: t('identity.saveUsername'),
      run: async (grant) => {
        await requests.profile(value, grant);
        props.onProfileChanged?.();
      },
    });
  };

  return (
    <>
      <section className="velto-card" aria-labelledby={`${ids}-username`}>
        <div className="velto-field">
          <label id={`${ids}-username`} htmlFor={`${ids}-username-field`}>
            {t('identity.uniqueUsername')}
          </label>
          <input
            id={`${ids}-username-field`}
            type="text"
            autoComplete="username"
            autoCapitalize="none"
            spellCheck={false}
            minLength={3}
            maxLength={32}
            pattern="[a-z][a-z0-9._\-]*"
            value={username}
            aria-describedby={`${ids}-username-note`}
            disabled={locked}
            onChange={(e) => setUsername(e.target.value.toLowerCase())}
          />
          <p id={`${ids}-username-note`} className="velto-note">
            {t('identity.registrationUsernameHelp')}
          </p>
        </div>
        <button type="button" disabled={locked || value === '' || value === status.username} onClick={saveUsername}>
          {t('identity.saveUsername')}
        </button>
      </section>
      {!props.profileOnly && <EmailChangeSettings {...props} requests={requests} locked={locked} />}
    </>
  );
}

function EmailChangeSettings(props: AccountProfileSettingsProps & { requests: AccountRequests; locked: boolean }) {
  const { t, locale } = useI18n();
  const ids = useId();
  const v = props.verification;
  const status = v.status!;
  const [address, setAddress] = useState('');
  const [change, setChange] = useState<EmailChange | null>(null);
  const [codes, setCodes] = useState<Record<EmailSide, string>>({ old: '', new: '' });
  const target = normalizeEmail(address);

  const start = () => {
    void v.ask({
      action: emailChangeAction(target),
      label: t('identity.changeEmailConfirm', { email: target }),
      run: async (grant) => {
        const answer = await props.requests.startEmailChange(target, grant, apiLocale(locale));
        if (v.live()) setChange(answer);
      },
    });
  };

  const confirm = async (side: EmailSide) => {
    if (!change) return;
    const answer = await v.run(() => props.requests.confirmEmailChange(change.changeId, side, codes[side]));
    if (!answer || !v.live()) return;
    if (answer.complete) {
      setChange(null);
      setCodes({ old: '', new: '' });
      setAddress('');
      if (typeof answer.email === 'string') props.onEmailChanged?.(answer.email);
      await v.load();
      props.onIdentityChanged?.();
    } else {
      setChange((c) => (c ? mergeEmailChange(c, answer) : c));
      setCodes((c) => ({ ...c, [side]: '' }));
    }
  };

  return (
    <section className="velto-card" aria-labelledby={`${ids}-title`}>
      <h3 id={`${ids}-title`}>{t('identity.changeEmailTitle')}</h3>
      <p>{status.email}</p>
      <p className="velto-note">{t('identity.changeEmailWarning', { count: status.ownedHostCount })}</p>
      {!change && (
        <>
          <div className="velto-field">
            <label htmlFor={`${ids}-email`}>{t('identity.newEmail')}</label>
            <input
              id={`${ids}-email`}
              type="email"
              autoComplete="email"
              maxLength={EMAIL_MAX}
              value={address}
              disabled={props.locked}
              onChange={(e) => setAddress(e.target.value)}
            />
          </div>
          <button type="button" disabled={props.locked || target === '' || target === normalizeEmail(status.email)} onClick={start}>
            {t('identity.changeEmailStart')}
          </button>
        </>
      )}
      {change && (
        <>
          <p role="status">{t('identity.changeEmailBothRequested')}</p>
          {(['old', 'new'] as const).map((side) => {
            const verified = side === 'old' ? change.oldVerified : change.newVerified;
            const receipt = side === 'old' ? change.oldMail : change.newMail;
            return (
              <div key={side} className="velto-email-side">
                {receipt && <EmailDeliveryStatus client={props.client} receipt={receipt} />}
                <div className="velto-field">
                  <label htmlFor={`${ids}-${side}`}>{t(side === 'old' ? 'identity.oldEmailCode' : 'identity.newEmailCode')}</label>
                  <input
                    id={`${ids}-${side}`}
                    className="velto-code"
                    type="text"
                    autoComplete="one-time-code"
                    spellCheck={false}
                    minLength={EMAIL_CHANGE_CODE_LENGTH}
                    maxLength={EMAIL_CHANGE_CODE_LENGTH}
                    value={codes[side]}
                    disabled={verified || v.busy}
                    onChange={(e) => setCodes((c) => ({ ...c, [side]: e.target.value.toUpperCase().slice(0, EMAIL_CHANGE_CODE_LENGTH) }))}
                  />
                </div>
                <button
                  type="button"
                  disabled={verified || v.busy || codes[side].trim().length !== EMAIL_CHANGE_CODE_LENGTH}
                  onClick={() => void confirm(side)}
                >
                  {t(verified ? 'identity.addressVerified' : 'identity.emailSignInVerify')}
                </button>
              </div>
            );
          })}
        </>
      )}
    </section>
  );
}
