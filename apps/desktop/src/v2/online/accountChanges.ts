// The account page's changes as plain requests and rules, apart from the views: the
// action names that a step-up grant is bound to, the username and address checks, the
// address change's two sides, the authenticator set-up and the organization actions.
import type { AccountSecurityStatus, EmailReceipt, ManagedIdentity } from './client';
import type { VerificationClient } from './accountVerification';

export const USERNAME_PATTERN = /^[a-z][a-z0-9._-]{2,31}$/;
export const EMAIL_MAX = 254;
export const EMAIL_CHANGE_CODE_LENGTH = 8;
export const MFA_CODE_LENGTH = 6;

export const profileAction = (username: string) => `profile:${username}`;
export const emailChangeAction = (email: string) => `email_change:${email}`;
export type OrganizationKind = 'invite' | 'mfa' | 'remove' | 'accept' | 'share';
export const organizationAction = (kind: OrganizationKind, target: string) => `organization:${kind}:${target}`;

export function normalizeEmail(value: string): string {
  return value.trim().toLowerCase();
}

export function validUsername(value: string): boolean {
  return USERNAME_PATTERN.test(value);
}

/** A recovery code as shown: groups of four characters joined by "-". */
export function formatRecoveryCode(code: string): string {
  return (code.replace(/-/g, '').match(/.{1,4}/g) ?? []).join('-');
}

export interface MfaSetup {
  setupId: string;
  secret: string;
  uri: string;
  expiresAt: number;
}

export interface EmailChange {
  changeId: string;
  expiresAt: number;
  affectedHosts: number;
  oldVerified: boolean;
  newVerified: boolean;
  oldMail: EmailReceipt;
  newMail: EmailReceipt;
}

export interface EmailChangeAnswer {
  complete: boolean;
  oldVerified?: boolean;
  newVerified?: boolean;
  email?: string;
}

export type EmailSide = 'old' | 'new';

/** The change after a side was confirmed but the whole is not complete yet. */
export function mergeEmailChange(change: EmailChange, answer: EmailChangeAnswer): EmailChange {
  return {
    ...change,
    oldVerified: typeof answer.oldVerified === 'boolean' ? answer.oldVerified : change.oldVerified,
    newVerified: typeof answer.newVerified === 'boolean' ? answer.newVerified : change.newVerified,
  };
}

/** Only an administrator whose own authenticator is on may require one of every member. */
export function organizationMfaAllowed(status: AccountSecurityStatus): boolean {
  return status.organization.administrator && status.mfa.enabled;
}

/** The members an administrator may remove: the enabled ones other than the organization itself. */
export function removableMembers(status: AccountSecurityStatus): AccountSecurityStatus['organization']['members'] {
  const { organizationId, members } = status.organization;
  return members.filter((m) => m.enabled && m.id !== organizationId);
}

export function shareableIdentities(identities: readonly ManagedIdentity[]): ManagedIdentity[] {
  return identities.filter((i) => i.editable !== false);
}

/** The requests of the account page; each change carries the grant of its step-up. */
export class AccountRequests {
  constructor(private readonly client: VerificationClient) {}

  profile(username: string, grant: string): Promise<unknown> {
    return this.client.request('/v2/account/profile', 'PUT', { username, grant });
  }

  startEmailChange(email: string, grant: string, locale: string): Promise<EmailChange> {
    return this.client.request<EmailChange>('/v2/account/email-change', 'POST', { email, grant, locale });
  }

  confirmEmailChange(changeId: string, side: EmailSide, code: string): Promise<EmailChangeAnswer> {
    return this.client.request<EmailChangeAnswer>('/v2/account/email-change/confirm', 'POST', {
      changeId,
      side,
      code: code.trim().toUpperCase(),
    });
  }

  mfaSetup(grant: string): Promise<MfaSetup> {
    return this.client.request<MfaSetup>('/v2/account/mfa/setup', 'POST', { grant });
  }

  async mfaConfirm(setupId: string, code: string): Promise<string[]> {
    const answer = await this.client.request<{ codes?: unknown }>('/v2/account/mfa/confirm', 'POST', { setupId, code: code.trim() });
    return codeList(answer?.codes);
  }

  async mfaRecovery(grant: string): Promise<string[]> {
    const answer = await this.client.request<{ codes?: unknown }>('/v2/account/mfa/recovery', 'POST', { grant });
    return codeList(answer?.codes);
  }

  mfaDisable(grant: string): Promise<unknown> {
    return this.client.request('/v2/account/mfa/disable', 'POST', { grant });
  }

  organization(kind: OrganizationKind, target: string, grant: string): Promise<unknown> {
    return this.client.request('/v2/account/organization', 'POST', { kind, target, grant });
  }
}

function codeList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((c): c is string => typeof c === 'string') : [];
}
