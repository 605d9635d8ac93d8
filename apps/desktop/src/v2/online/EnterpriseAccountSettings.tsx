// The organization of an owner account: invitations, the organization-wide
// authenticator requirement, members, the acceptance of an invitation and the shared
// Host pool. Each action runs behind a step-up.
import { useId, useState } from 'react';
import { useI18n } from '../../i18n';
import type { ManagedIdentity } from './client';
import type { AccountClient, AccountVerificationHook } from './AccountVerification';
import {
  AccountRequests,
  EMAIL_MAX,
  normalizeEmail,
  organizationAction,
  organizationMfaAllowed,
  removableMembers,
  shareableIdentities,
  type OrganizationKind,
} from './accountChanges';

export interface EnterpriseAccountSettingsProps {
  client: AccountClient;
  verification: AccountVerificationHook;
  identities: readonly ManagedIdentity[];
  disabled?: boolean;
  onIdentityChanged?: () => void;
}

export function EnterpriseAccountSettings(props: EnterpriseAccountSettingsProps) {
  const { t } = useI18n();
  const ids = useId();
  const v = props.verification;
  const status = v.status!;
  const org = status.organization;
  const requests = new AccountRequests(props.client);
  const [invite, setInvite] = useState('');
  const locked = v.busy || v.blocked || !!props.disabled;

  const act = (kind: OrganizationKind, target: string, label: string) =>
    void v.ask({
      action: organizationAction(kind, target),
      label,
      run: async (grant) => {
        await requests.organization(kind, target, grant);
        if (kind === 'share') props.onIdentityChanged?.();
        if (kind === 'invite' && v.live()) setInvite('');
      },
    });

  const shareable = shareableIdentities(props.identities);
  const pending = org.administrator ? [] : org.invitations;
  return (
    <section className="velto-card" aria-labelledby={`${ids}-title`}>
      <h3 id={`${ids}-title`}>{t('identity.organization')}</h3>
      {org.administrator && (
        <>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const target = normalizeEmail(invite);
              if (target !== '') act('invite', target, t('identity.organizationInviteConfirm', { email: invite.trim() }));
            }}
          >
            <div className="velto-field">
              <label htmlFor={`${ids}-invite`}>{t('identity.emailAddress')}</label>
              <input
                id={`${ids}-invite`}
                type="email"
                autoComplete="off"
                maxLength={EMAIL_MAX}
                value={invite}
                disabled={locked}
                onChange={(e) => setInvite(e.target.value)}
              />
            </div>
            <button type="submit" disabled={locked || invite.trim() === ''}>
              {t('identity.organizationInvite')}
            </button>
          </form>
          <button
            type="button"
            disabled={locked || !organizationMfaAllowed(status)}
            onClick={() =>
              act('mfa', org.requireMfa ? 'false' : 'true', t(org.requireMfa ? 'identity.organizationMfaOff' : 'identity.organizationMfaOn'))
            }
          >
            {t(org.requireMfa ? 'identity.organizationMfaOff' : 'identity.organizationMfaOn')}
          </button>
          <ul className="velto-list">
            {removableMembers(status).map((member) => (
              <li key={member.id}>
                <span>{member.email}</span>
                <button
                  type="button"
                  aria-label={`${t('identity.organizationRemove')} · ${member.email}`}
                  disabled={locked}
                  onClick={() => act('remove', member.id, t('identity.organizationRemoveWarning', { email: member.email }))}
                >
                  {t('identity.organizationRemove')}
                </button>
              </li>
            ))}
            {org.invitations.map((inv) => (
              <li key={inv.id}>
                <span>{inv.email}</span> <span className="velto-note">{t('identity.organizationInvitePending')}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {pending.map((inv) => (
        <button key={inv.id} type="button" disabled={locked} onClick={() => act('accept', inv.id, t('identity.organizationAccept'))}>
          {t('identity.organizationAccept')}
        </button>
      ))}
      {shareable.length > 0 && (
        <section aria-labelledby={`${ids}-pool`}>
          <h4 id={`${ids}-pool`}>{t('identity.organizationPool')}</h4>
          <ul className="velto-list">
            {shareable.map((identity) => {
              const share = !identity.shared;
              const key = share ? 'identity.organizationShare' : 'identity.organizationUnshare';
              return (
                <li key={identity.id}>
                  <span>{identity.name}</span>
                  <button
                    type="button"
                    aria-label={`${t(key)} · ${identity.name}`}
                    disabled={locked}
                    onClick={() =>
                      act(
                        'share',
                        `${identity.id}:${share ? 'true' : 'false'}`,
                        t(share ? 'identity.organizationShareConfirm' : 'identity.organizationUnshareConfirm', { name: identity.name }),
                      )
                    }
                  >
                    {t(key)}
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </section>
  );
}
