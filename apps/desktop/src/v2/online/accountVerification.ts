// The step-up verification of account changes: every change of the account page (and
// the managed identities' password resets and revocations) runs behind a fresh proof of
// the owner, answered with a recent verification of this device, an authenticator or
// recovery code, or a key mailed to the account's address. The proof yields a
// short-lived grant that the change request carries.
//
// One action at a time: a call made while another runs is ignored. A failed change
// keeps the prompt, its error and the typed code; a grant earned with a code is used
// once and never kept, while a recent grant stays in use for a retry.
import { ApiError, apiLocale, emailRequestKey, type AccountSecurityStatus, type DeviceProof, type EmailReceipt } from './client';
import { pageTimers, type Timers } from './emailSignIn';

/** The errors shown as themselves; any other is "server_error". */
export const ACCOUNT_ERRORS: ReadonlySet<string> = new Set([
  'service_password_weak',
  'service_password_storage_failed',
  'authentication_failed',
  'identity_activity_changed',
  'verification_invalid',
  'verification_rate_limited',
  'security_unavailable',
  'mfa_already_enabled',
  'mfa_not_enabled',
  'mfa_required',
  'mfa_setup_required',
  'username_invalid',
  'username_unavailable',
  'email_change_unavailable',
  'email_delivery_failed',
  'rate_limited',
  'organization_invite_exists',
  'organization_already_joined',
  'account_unavailable',
  'permission_denied',
  'session_revoked',
  'server_unavailable',
]);

export const STEP_UP_CODE_MAX = 64;

export function accountErrorCode(error: unknown): string {
  const code = error instanceof ApiError ? error.code : typeof error === 'string' ? error : '';
  return ACCOUNT_ERRORS.has(code) ? code : 'server_error';
}

export interface StepUpPrompt {
  /** Names the change for the server, e.g. "profile:alice". */
  action: string;
  /** The dialog's heading (already translated). */
  label: string;
  /** Skip the reuse of a recent verification. */
  fresh?: boolean;
  /** The change itself, carrying the grant. */
  run(grant: string): Promise<void>;
}

export interface VerificationState {
  busy: boolean;
  prompt: StepUpPrompt | null;
  status: AccountSecurityStatus | null;
  challenge: EmailReceipt | null;
  code: string;
  /** Seconds before another mail may be asked for. */
  wait: number;
  recentGrant: string | null;
  error: string | null;
}

/** What the engine needs of the control-server client. */
export interface VerificationClient {
  base: string;
  request<T = unknown>(path: string, method?: 'GET' | 'POST' | 'PUT', body?: unknown): Promise<T>;
  proof(deviceName: string): Promise<DeviceProof>;
}

export interface VerificationDoors {
  timers?: Timers;
  /** Makes the idempotency key of a prompt's mail. */
  mailKey?: () => string;
}

const INITIAL: VerificationState = {
  busy: false,
  prompt: null,
  status: null,
  challenge: null,
  code: '',
  wait: 0,
  recentGrant: null,
  error: null,
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export class AccountVerification {
  private state: VerificationState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly timers: Timers;
  private readonly makeKey: () => string;
  private mailKey = '';
  private waitTimer: unknown = undefined;
  /** Bumped by every new prompt and by closing, so late answers of an old one are dropped. */
  private generation = 0;
  private closed = false;
  language = 'en';

  constructor(
    private client: VerificationClient,
    private deviceName: string,
    doors: VerificationDoors = {},
  ) {
    this.timers = doors.timers ?? pageTimers;
    this.makeKey = doors.mailKey ?? emailRequestKey;
  }

  getState = (): VerificationState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<VerificationState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** A new client (another origin or token): the old status and prompt no longer hold. */
  setClient(client: VerificationClient, deviceName: string): void {
    if (client === this.client && deviceName === this.deviceName) return;
    this.client = client;
    this.deviceName = deviceName;
    this.generation++;
    this.stopWait();
    this.state = { ...INITIAL };
    for (const listener of [...this.listeners]) listener();
  }

  get live(): boolean {
    return !this.closed;
  }

  get blocked(): boolean {
    return this.state.prompt !== null;
  }

  /** The page went away: nothing more is shown and late answers are dropped. */
  close(): void {
    this.generation++;
    this.stopWait();
    this.closed = true;
  }

  /** Reopens after a close (a view mounted again on the same engine). */
  open(): void {
    this.closed = false;
  }

  setError(code: string | null): void {
    this.set({ error: code === null ? null : accountErrorCode(code) });
  }

  report(error: unknown): void {
    this.set({ error: accountErrorCode(error) });
  }

  setCode(value: string): void {
    this.set({ code: value.toUpperCase().slice(0, STEP_UP_CODE_MAX) });
  }

  /** Reloads the account status; a failure is reported. */
  async load(): Promise<void> {
    const generation = this.generation;
    const client = this.client;
    try {
      const status = await client.request<AccountSecurityStatus>('/v2/account/security');
      if (generation !== this.generation || client !== this.client) return;
      if (!isObject(status) || !isObject(status.mfa) || !isObject(status.organization)) throw new ApiError('server_error');
      this.set({ status });
    } catch (error) {
      if (generation === this.generation && client === this.client) this.report(error);
    }
  }

  /**
   * Runs one action of the page without a step-up (the confirmations of a code that the
   * change itself mailed). Answers its result, or undefined when another action ran, the
   * work failed (the error is shown) or the page changed meanwhile.
   */
  async run<T>(work: () => Promise<T>): Promise<T | undefined> {
    if (this.state.busy) return undefined;
    const generation = this.generation;
    this.set({ busy: true, error: null });
    try {
      const result = await work();
      return generation === this.generation ? result : undefined;
    } catch (error) {
      if (generation === this.generation) this.report(error);
      return undefined;
    } finally {
      if (generation === this.generation) this.set({ busy: false });
    }
  }

  /** Opens a prompt and, unless it is fresh, asks whether a recent verification may be reused. */
  async ask(prompt: StepUpPrompt): Promise<void> {
    if (this.state.busy) return;
    const generation = ++this.generation;
    this.stopWait();
    this.mailKey = this.makeKey();
    this.set({ prompt, challenge: null, code: '', recentGrant: null, wait: 0, error: null });
    if (prompt.fresh) return;
    this.set({ busy: true });
    try {
      const proof = await this.client.proof(this.deviceName);
      const answer = await this.client.request('/v2/account/step-up/recent', 'POST', { action: prompt.action, proof });
      if (generation !== this.generation) return;
      if (isObject(answer) && typeof answer.grant === 'string' && answer.grant !== '') this.set({ recentGrant: answer.grant });
    } catch (error) {
      if (generation === this.generation) this.report(error);
    } finally {
      if (generation === this.generation) this.set({ busy: false });
    }
  }

  /** Whether "Send sign-in key" applies: no recent grant and no authenticator. */
  mailNeeded(): boolean {
    const { prompt, recentGrant, status } = this.state;
    return prompt !== null && recentGrant === null && status !== null && !status.mfa.enabled;
  }

  /** Whether the code field takes input. */
  codeEnabled(): boolean {
    const { prompt, recentGrant, status, challenge } = this.state;
    if (prompt === null || recentGrant !== null || status === null) return false;
    return status.mfa.enabled || challenge !== null;
  }

  async sendMail(): Promise<void> {
    const { prompt, busy, wait } = this.state;
    if (busy || prompt === null || wait > 0 || !this.mailNeeded()) return;
    const generation = this.generation;
    this.set({ busy: true, error: null });
    try {
      const proof = await this.client.proof(this.deviceName);
      const receipt = await this.client.request<EmailReceipt>('/v2/account/step-up/email', 'POST', {
        action: prompt.action,
        requestKey: this.mailKey,
        locale: apiLocale(this.language),
        proof,
      });
      if (generation !== this.generation) return;
      if (!isObject(receipt) || typeof receipt.challengeId !== 'string') throw new ApiError('server_error');
      // The delivery view follows the mail by its key, which the answer may leave out.
      this.set({ challenge: { requestKey: this.mailKey, ...receipt } });
      this.startWait(receipt.retryAfterSeconds);
    } catch (error) {
      if (generation === this.generation) this.report(error);
    } finally {
      if (generation === this.generation) this.set({ busy: false });
    }
  }

  /** A later state of the mail's delivery, from the delivery view. */
  updateChallenge(receipt: EmailReceipt): void {
    const current = this.state.challenge;
    if (current && current.challengeId === receipt.challengeId) this.set({ challenge: { ...current, ...receipt } });
  }

  async confirm(): Promise<void> {
    const { prompt, busy, recentGrant, code, challenge } = this.state;
    if (busy || prompt === null) return;
    const trimmed = code.trim();
    if (recentGrant === null && (trimmed === '' || !this.codeEnabled())) return;
    const generation = this.generation;
    this.set({ busy: true, error: null });
    try {
      let grant = recentGrant;
      if (grant === null) {
        const proof = await this.client.proof(this.deviceName);
        const body: Record<string, unknown> = { action: prompt.action, code: trimmed };
        if (challenge) body.challengeId = challenge.challengeId;
        body.proof = proof;
        const answer = await this.client.request('/v2/account/step-up', 'POST', body);
        if (!isObject(answer) || typeof answer.grant !== 'string' || answer.grant === '') throw new ApiError('server_error');
        grant = answer.grant;
      }
      if (generation !== this.generation) return;
      await prompt.run(grant);
      if (generation !== this.generation) return;
      this.stopWait();
      this.set({ prompt: null, code: '', challenge: null, recentGrant: null, wait: 0, busy: false });
      await this.load();
    } catch (error) {
      if (generation === this.generation) this.report(error);
    } finally {
      if (generation === this.generation && this.state.busy) this.set({ busy: false });
    }
  }

  /** Closes the prompt without a request. */
  cancel(): void {
    if (this.state.prompt === null) return;
    this.generation++;
    this.stopWait();
    this.set({ prompt: null, code: '', challenge: null, recentGrant: null, wait: 0, error: null, busy: false });
  }

  private startWait(seconds: number): void {
    this.stopWait();
    const wait = Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
    this.set({ wait });
    if (wait > 0) this.tick();
  }

  private tick(): void {
    this.waitTimer = this.timers.setTimeout(() => {
      this.waitTimer = undefined;
      const wait = Math.max(0, this.state.wait - 1);
      this.set({ wait });
      if (wait > 0) this.tick();
    }, 1000);
  }

  private stopWait(): void {
    if (this.waitTimer !== undefined) this.timers.clearTimeout(this.waitTimer);
    this.waitTimer = undefined;
  }
}
