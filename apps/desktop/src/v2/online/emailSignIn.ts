// The e-mail sign-in engines: the account form (register, sign in, host registration,
// the second factor and the handoff wait) and the watch over one mail's delivery. Plain
// TypeScript with its timers handed in; EmailAccountForm and EmailDeliveryStatus only
// render these states and turn clicks into calls.
//
// One rule runs through the form: every answer is taken under the revision its action
// started in. Anything that changes what a code would be verified against raises the
// revision, and an answer from an older one is never used: a login it carries is
// logged out at once, a flow it carries is cancelled.
import {
  ApiError,
  IdentityClient,
  emailRequestKey,
  isAuthResult,
  type AuthResult,
  type EmailDelivery,
  type EmailReceipt,
  type LoginFlow,
  type LoginOutcome,
} from './client';

export type EmailPurpose = 'account' | 'host';
export type EmailEntryMode = 'register' | 'sign_in';
export type EmailFormMode = 'register' | 'sign_in' | 'host';

/** The codes the caller's error line shows with their own texts; any other shows as "server_error". */
export const EMAIL_FORM_ERRORS: readonly string[] = Object.freeze([
  'email_unavailable',
  'email_delivery_failed',
  'email_code_invalid',
  'account_already_registered',
  'account_not_registered',
  'authentication_failed',
  'verification_invalid',
  'verification_rate_limited',
  'rate_limited',
  'upgrade_required',
  'email_verification_required',
  'account_email_changed',
]);

export function emailFormError(error: unknown): string {
  const code = error instanceof ApiError ? error.code : typeof error === 'string' ? error : '';
  return EMAIL_FORM_ERRORS.includes(code) ? code : 'server_error';
}

/** The translation key of an error the form reported. */
export function emailFormErrorKey(error: unknown): string {
  return `identity.errors.${emailFormError(error)}`;
}

/** Field limits, in code points. */
export const EMAIL_LIMITS = Object.freeze({
  identifier: 254,
  hostIdentifier: 100,
  owner: 254,
  matchingEmail: 254,
  usernameMin: 3,
  username: 32,
  servicePassword: 128,
  code: 8,
  mfaMin: 6,
  mfa: 64,
});

export const USERNAME_PATTERN = /^[a-z][a-z0-9._-]*$/;
export const HANDOFF_TICK_MS = 1000;
export const WAIT_TICK_MS = 1000;
export const FIRST_STATUS_MS = 2000;
export const STATUS_POLL_MS = 2500;
/** Seconds a user's explicit re-check of a delivery waits at least before the next one. */
export const MANUAL_CHECK_WAIT_SECONDS = 60;

export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** The first `limit` code points of `text`. */
export function clip(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let out = '';
  let n = 0;
  for (const c of text) {
    if (n++ === limit) break;
    out += c;
  }
  return out;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const pageTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** What the form needs of the control-server client. */
export type EmailClient = Pick<
  IdentityClient,
  'base' | 'serverNow' | 'request' | 'requestEmail' | 'verifyEmail' | 'requestHostEmail' | 'verifyHostEmail' | 'continueLogin' | 'cancelLogin'
>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const DELIVERIES: readonly string[] = ['queued', 'sending', 'processed', 'expired'];

export function isReceipt(value: unknown): value is EmailReceipt {
  return (
    isObject(value) &&
    typeof value.challengeId === 'string' &&
    value.challengeId !== '' &&
    typeof value.retryAfterSeconds === 'number' &&
    Number.isFinite(value.retryAfterSeconds) &&
    (value.delivery === undefined || DELIVERIES.includes(value.delivery as string)) &&
    (value.requestKey === undefined || typeof value.requestKey === 'string')
  );
}

function isFlow(value: unknown): value is LoginFlow {
  return (
    isObject(value) &&
    typeof value.flowId === 'string' &&
    typeof value.flowSecret === 'string' &&
    (value.step === 'mfa' || value.step === 'handoff') &&
    (value.deadline === undefined || typeof value.deadline === 'number')
  );
}

function isLogin(value: unknown): value is AuthResult {
  return isObject(value) && typeof value.token === 'string' && value.token !== '' && isObject(value.login);
}

function waitSeconds(value: number): number {
  return Number.isFinite(value) ? Math.max(0, Math.ceil(value)) : 0;
}

/** A small store of one state value, read by views through `useSyncExternalStore`. */
class Store<S> {
  private readonly listeners = new Set<() => void>();
  constructor(protected state: S) {}
  getState = (): S => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  protected set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

// ---------------------------------------------------------------------------------
// The form.

export interface EmailFields {
  /** The e-mail address (register), e-mail or username (sign in), or the sub-user name (host). */
  identifier: string;
  /** Host mode: the main account's e-mail or username. */
  owner: string;
  /** The main account's e-mail, asked when the account is named by a username. */
  matchingEmail: string;
  registrationUsername: string;
  servicePassword: string;
  /** The mailed key, or the second factor during an "mfa" flow. */
  code: string;
}
export type EmailField = keyof EmailFields;

const HOST_DETAILS: readonly EmailField[] = ['identifier', 'owner', 'matchingEmail', 'servicePassword'];

export interface EmailFormCallbacks {
  /** The caller stores and adopts the login; `isCurrent()` turns false once the form was reset. */
  onAuthenticated?: (auth: AuthResult, isCurrent: () => boolean) => void;
  /** One of `EMAIL_FORM_ERRORS`, or "server_error". */
  onError?: (error: string) => void;
  onErrorClear?: () => void;
  onBusy?: (busy: boolean) => void;
  onEntryModeChange?: (mode: EmailEntryMode) => void;
}

export interface EmailFormProps extends EmailFormCallbacks {
  client: EmailClient;
  deviceName: string;
  disabled?: boolean;
  purpose?: EmailPurpose;
  entryMode?: EmailEntryMode;
  /** The interface language; requests carry "tr" or "en" from it. */
  language?: string;
}

export interface EmailFormDoors {
  timers?: Timers;
  /** A client holding `token`, used only to end a login that came too late. */
  clientFor?: (base: string, token: string) => Pick<IdentityClient, 'request'>;
}

export interface EmailFormState {
  purpose: EmailPurpose;
  entryMode: EmailEntryMode;
  mode: EmailFormMode;
  origin: string;
  deviceName: string;
  disabled: boolean;
  fields: EmailFields;
  challenge: EmailReceipt | null;
  flow: LoginFlow | null;
  busy: boolean;
  /** Seconds until another mail may be requested. */
  wait: number;
  /** Whole seconds left of a handoff on the server clock. */
  handoffSeconds: number;
  passwordVisible: boolean;
  revision: number;
}

/** What the view shows and enables, derived from a state. */
export interface EmailFormView {
  stage: 'details' | 'challenge' | 'mfa' | 'handoff';
  identifierLimit: number;
  matchingEmailShown: boolean;
  usernameShown: boolean;
  /** Account-mode details stay on screen but are fixed while a code is out. */
  detailsLocked: boolean;
  primary: 'send' | 'verify' | null;
  primaryDisabled: boolean;
  /** Seconds shown after the primary label (host mode before a challenge). */
  primaryWait: number;
  newCodeShown: boolean;
  newCodeDisabled: boolean;
  /** "change" (account modes), "edit" (host mode) or "cancel" (a flow). */
  third: 'change' | 'edit' | 'cancel' | null;
  switchShown: boolean;
}

export function formMode(purpose: EmailPurpose, entryMode: EmailEntryMode): EmailFormMode {
  return purpose === 'host' ? 'host' : entryMode;
}

function emptyFields(): EmailFields {
  return { identifier: '', owner: '', matchingEmail: '', registrationUsername: '', servicePassword: '', code: '' };
}

export function matchingEmailNeeded(state: Pick<EmailFormState, 'mode' | 'fields'>): boolean {
  const named = state.mode === 'host' ? state.fields.owner.trim() : state.mode === 'sign_in' ? state.fields.identifier.trim() : '';
  return named !== '' && !named.includes('@');
}

function looksLikeEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+$/.test(text);
}

/** Whether the details are complete enough to ask for a mail. */
export function detailsValid(state: EmailFormState): boolean {
  const { fields, mode } = state;
  const identifier = fields.identifier.trim();
  if (identifier === '' || codePoints(identifier) > (mode === 'host' ? EMAIL_LIMITS.hostIdentifier : EMAIL_LIMITS.identifier)) return false;
  if (mode === 'register') {
    if (!looksLikeEmail(identifier)) return false;
    const username = fields.registrationUsername.trim();
    if (username !== '' && (codePoints(username) < EMAIL_LIMITS.usernameMin || codePoints(username) > EMAIL_LIMITS.username || !USERNAME_PATTERN.test(username))) {
      return false;
    }
  }
  if (mode === 'host') {
    const owner = fields.owner.trim();
    if (owner === '' || codePoints(owner) > EMAIL_LIMITS.owner) return false;
    if (fields.servicePassword === '' || codePoints(fields.servicePassword) > EMAIL_LIMITS.servicePassword) return false;
  }
  if (matchingEmailNeeded(state) && !looksLikeEmail(fields.matchingEmail.trim())) return false;
  return true;
}

export function codeValid(state: EmailFormState): boolean {
  const code = state.fields.code.trim();
  if (state.flow) return state.flow.step !== 'mfa' || (codePoints(code) >= EMAIL_LIMITS.mfaMin && codePoints(code) <= EMAIL_LIMITS.mfa);
  return codePoints(code) === EMAIL_LIMITS.code;
}

function deliveryPending(challenge: EmailReceipt | null): boolean {
  return !!challenge?.requestKey && (challenge.delivery === 'queued' || challenge.delivery === 'sending');
}

export function formView(state: EmailFormState): EmailFormView {
  const { mode, challenge, flow, busy, disabled } = state;
  const stage = flow ? flow.step : challenge ? 'challenge' : 'details';
  const inactive = busy || disabled || state.deviceName.trim() === '';
  const hostWaiting = mode === 'host' && stage === 'details' && state.wait > 0;
  return {
    stage,
    identifierLimit: mode === 'host' ? EMAIL_LIMITS.hostIdentifier : EMAIL_LIMITS.identifier,
    matchingEmailShown: matchingEmailNeeded(state),
    usernameShown: mode === 'register' && stage === 'details',
    detailsLocked: mode !== 'host' && stage === 'challenge',
    primary: stage === 'handoff' ? null : stage === 'details' ? 'send' : 'verify',
    primaryDisabled: inactive || hostWaiting,
    primaryWait: hostWaiting ? state.wait : 0,
    newCodeShown: stage === 'challenge',
    newCodeDisabled: busy || disabled || state.wait > 0 || deliveryPending(challenge),
    third: flow ? 'cancel' : challenge ? (mode === 'host' ? 'edit' : 'change') : null,
    switchShown: mode !== 'host' && !flow,
  };
}

interface MailKey {
  key: string;
  scope: string;
}

export class EmailSignInEngine extends Store<EmailFormState> {
  private props: EmailFormProps;
  private readonly timers: Timers;
  private readonly clientFor: (base: string, token: string) => Pick<IdentityClient, 'request'>;
  private mailKey: MailKey | null = null;
  private refresh: string | null = null;
  private running = false;
  private attached = true;
  private signedInRevision = -1;
  private autoContinued = false;
  private waitTimer: unknown = undefined;
  private handoffTimer: unknown = undefined;

  constructor(props: EmailFormProps, doors: EmailFormDoors = {}) {
    const purpose = props.purpose ?? 'account';
    const entryMode = props.entryMode ?? 'register';
    super({
      purpose,
      entryMode,
      mode: formMode(purpose, entryMode),
      origin: props.client.base,
      deviceName: props.deviceName,
      disabled: !!props.disabled,
      fields: emptyFields(),
      challenge: null,
      flow: null,
      busy: false,
      wait: 0,
      handoffSeconds: 0,
      passwordVisible: false,
      revision: 0,
    });
    this.props = props;
    this.timers = doors.timers ?? pageTimers;
    this.clientFor = doors.clientFor ?? ((base, token) => new IdentityClient(base, token));
  }

  /** The idempotency key of the next "send", when it would be reused. */
  get requestKey(): string | null {
    return this.mailKey?.key ?? null;
  }

  view(): EmailFormView {
    return formView(this.state);
  }

  /** New properties from the caller; a new origin, purpose or entry mode resets the form. */
  update(props: EmailFormProps): void {
    const before = this.state;
    const previousClient = this.props.client;
    this.props = props;
    const purpose = props.purpose ?? 'account';
    const entryMode = props.entryMode ?? 'register';
    const origin = props.client.base;
    const changed = origin !== before.origin || purpose !== before.purpose || entryMode !== before.entryMode;
    if (changed) {
      this.clearForReset(previousClient);
      const fields = { ...this.state.fields };
      if (entryMode === 'register' && before.entryMode !== 'register') {
        // An identifier without "@" was a username; the address asked beside it is
        // the one to register with.
        if (!fields.identifier.includes('@')) fields.identifier = fields.matchingEmail;
        fields.matchingEmail = '';
      }
      this.set({ purpose, entryMode, mode: formMode(purpose, entryMode), origin, fields });
    }
    if (props.deviceName !== this.state.deviceName || !!props.disabled !== this.state.disabled) {
      this.set({ deviceName: props.deviceName, disabled: !!props.disabled });
      if (!this.state.disabled) this.handoffTick(false);
    }
  }

  setField(field: EmailField, value: string): void {
    const { mode, fields } = this.state;
    let next = value;
    switch (field) {
      case 'identifier':
        next = clip(value, mode === 'host' ? EMAIL_LIMITS.hostIdentifier : EMAIL_LIMITS.identifier);
        break;
      case 'owner':
        next = clip(value, EMAIL_LIMITS.owner);
        break;
      case 'matchingEmail':
        next = clip(value, EMAIL_LIMITS.matchingEmail);
        break;
      case 'registrationUsername':
        next = clip(value.toLowerCase(), EMAIL_LIMITS.username);
        break;
      case 'servicePassword':
        next = clip(value, EMAIL_LIMITS.servicePassword);
        break;
      case 'code':
        next = this.state.flow ? clip(value, EMAIL_LIMITS.mfa) : clip(value.toUpperCase(), EMAIL_LIMITS.code);
        break;
    }
    if (next === fields[field]) return;
    if (mode === 'host' && HOST_DETAILS.includes(field)) {
      // A code may only ever be verified against the details it was sent for.
      this.bump();
      this.mailKey = null;
      this.set({ fields: { ...fields, [field]: next, code: '' }, challenge: null });
      return;
    }
    this.set({ fields: { ...fields, [field]: next } });
  }

  togglePassword(): void {
    this.set({ passwordVisible: !this.state.passwordVisible });
  }

  /** "Send": keeps the mail key while the details are unchanged. */
  send(): Promise<void> {
    return this.requestMail(false);
  }

  /** "Request a new code": always a new key. */
  requestNewCode(): Promise<void> {
    return this.requestMail(true);
  }

  /** The primary action with a code: verify the mailed key, or answer the "mfa" step. */
  verify(): Promise<void> {
    const { flow, challenge } = this.state;
    if (flow) return flow.step === 'mfa' ? this.continueFlow(false) : Promise.resolve();
    if (!challenge || !codeValid(this.state)) return Promise.resolve();
    const code = this.state.fields.code.trim().toUpperCase();
    return this.run(async (revision) => {
      const { challengeId } = challenge;
      const outcome =
        this.state.mode === 'host'
          ? await this.client.verifyHostEmail(challengeId, code, this.state.fields.servicePassword, this.deviceName)
          : await this.client.verifyEmail(challengeId, code, this.deviceName);
      this.accept(outcome, revision);
    });
  }

  /** "Connect now" of a handoff. */
  connectNow(): Promise<void> {
    return this.state.flow?.step === 'handoff' ? this.continueFlow(true) : Promise.resolve();
  }

  /** "Cancel" of a flow, "Use another email": back to the details. */
  reset(): void {
    this.clearForReset(this.props.client);
    this.props.onErrorClear?.();
  }

  /** "Edit sign-in details" in host mode: only the challenge goes. */
  editDetails(): void {
    if (!this.state.challenge) return;
    this.set({ challenge: null, fields: { ...this.state.fields, code: '' } });
  }

  switchEntryMode(): void {
    if (this.state.mode === 'host' || this.state.busy || this.state.disabled) return;
    this.props.onEntryModeChange?.(this.state.entryMode === 'register' ? 'sign_in' : 'register');
  }

  /** A newer receipt from the delivery view; taken only for the current challenge. */
  deliveryUpdate(receipt: EmailReceipt): void {
    const challenge = this.state.challenge;
    if (!challenge || receipt.challengeId !== challenge.challengeId || receipt.requestKey !== challenge.requestKey) return;
    this.set({ challenge: { ...challenge, ...receipt, reused: !!(challenge.reused || receipt.reused) } });
  }

  /** The view is on screen (again). */
  attach(): void {
    this.attached = true;
    if (this.state.wait > 0) this.armWait();
  }

  /** The form goes away: a pending flow is cancelled and the caller told it is not busy. */
  detach(): void {
    this.attached = false;
    this.cancelOnServer(this.props.client, this.state.flow);
    if (this.running) {
      this.running = false;
      this.props.onBusy?.(false);
    }
    this.stopTimer('wait');
    this.stopTimer('handoff');
    this.set({ flow: null, busy: false });
    this.refresh = null;
  }

  // --- inside ----------------------------------------------------------------------

  private get client(): EmailClient {
    return this.props.client;
  }

  private get deviceName(): string {
    return this.state.deviceName.trim();
  }

  private scope(): string {
    const { fields, mode, entryMode } = this.state;
    const matching = matchingEmailNeeded(this.state) ? fields.matchingEmail.trim() : '';
    const username = mode === 'register' ? fields.registrationUsername.trim() : '';
    return [fields.identifier.trim(), mode === 'host' ? fields.owner.trim() : '', matching, this.deviceName, username, entryMode].join('\n');
  }

  private requestMail(fresh: boolean): Promise<void> {
    if (!detailsValid(this.state)) return Promise.resolve();
    if (fresh ? !this.state.challenge || this.view().newCodeDisabled : this.view().primaryDisabled) return Promise.resolve();
    return this.run(async (revision) => {
      const scope = this.scope();
      if (fresh || !this.mailKey || this.mailKey.scope !== scope) this.mailKey = { key: emailRequestKey(), scope };
      const requestKey = this.mailKey.key;
      const { fields, mode, entryMode } = this.state;
      const matchingEmail = matchingEmailNeeded(this.state) ? fields.matchingEmail.trim() : '';
      const language = this.props.language ?? '';
      let receipt: unknown;
      if (mode === 'host') {
        receipt = await this.client.requestHostEmail(
          { loginId: fields.identifier.trim(), owner: fields.owner.trim(), matchingEmail, requestKey, password: fields.servicePassword },
          language,
          this.deviceName,
        );
      } else {
        const username = mode === 'register' ? fields.registrationUsername.trim() : '';
        receipt = await this.client.requestEmail(
          {
            email: fields.identifier.trim(),
            matchingEmail,
            requestKey,
            ...(username !== '' ? { registrationUsername: username } : {}),
            accountIntent: entryMode,
          },
          language,
          this.deviceName,
        );
      }
      if (revision !== this.state.revision) return;
      if (!isReceipt(receipt)) throw new ApiError('server_error');
      this.set({ challenge: receipt, fields: { ...this.state.fields, code: '' }, wait: waitSeconds(receipt.retryAfterSeconds) });
      this.armWait();
    });
  }

  private continueFlow(immediate: boolean): Promise<void> {
    const flow = this.state.flow;
    if (!flow || !this.refresh || !codeValid(this.state)) return Promise.resolve();
    const code = flow.step === 'mfa' ? this.state.fields.code.trim() : '';
    const refresh = this.refresh;
    return this.run(async (revision) => {
      const outcome = await this.client.continueLogin(flow, refresh, code, immediate, this.deviceName);
      this.accept(outcome, revision);
    });
  }

  /** The single-flight wrapper of every action. */
  private async run(action: (revision: number) => Promise<void>): Promise<void> {
    // Every action signs a device proof, which names the device.
    if (this.running || this.state.disabled || !this.attached || this.deviceName === '') return;
    const revision = this.state.revision;
    this.running = true;
    this.set({ busy: true });
    this.props.onBusy?.(true);
    this.props.onErrorClear?.();
    try {
      await action(revision);
    } catch (error) {
      if (revision === this.state.revision && this.attached) this.fail(error);
    } finally {
      if (revision === this.state.revision && this.running) {
        this.running = false;
        this.set({ busy: false });
        this.props.onBusy?.(false);
        // A handoff that fell due while this action ran continues now.
        this.handoffTick(false);
      }
    }
  }

  private fail(error: unknown): void {
    const code = emailFormError(error);
    if (this.state.mode === 'host' && code === 'authentication_failed') {
      this.mailKey = null;
      this.set({ challenge: null, fields: { ...this.state.fields, code: '' } });
    }
    this.props.onError?.(code);
  }

  private accept(outcome: LoginOutcome, revision: number): void {
    if (revision !== this.state.revision || !this.attached) {
      this.discard(outcome);
      return;
    }
    if (this.state.mode === 'host') this.set({ fields: { ...this.state.fields, servicePassword: '' }, passwordVisible: false });
    if (isAuthResult(outcome)) {
      if (!isLogin(outcome)) throw new ApiError('server_error');
      this.refresh = null;
      this.stopTimer('handoff');
      this.set({ flow: null });
      if (this.signedInRevision === revision) {
        this.discard(outcome);
        return;
      }
      this.signedInRevision = revision;
      this.props.onAuthenticated?.(outcome, () => this.state.revision === revision);
      return;
    }
    if (!isFlow(outcome)) throw new ApiError('server_error');
    // The one refresh value travels with every continuation of this login.
    this.refresh ??= emailRequestKey();
    this.autoContinued = false;
    this.set({ flow: outcome, fields: { ...this.state.fields, code: '' } });
    this.stopTimer('handoff');
    if (outcome.step === 'handoff') this.handoffTick(true);
  }

  /** An answer that came too late: its login is ended, its flow cancelled. */
  private discard(outcome: unknown): void {
    if (isLogin(outcome)) {
      this.clientFor(this.client.base, outcome.token)
        .request('/v2/logout', 'POST', {})
        .catch(() => {});
    } else if (isFlow(outcome)) {
      this.cancelOnServer(this.client, outcome);
    }
  }

  private cancelOnServer(client: EmailClient, flow: LoginFlow | null): void {
    if (!flow) return;
    client.cancelLogin(flow, this.deviceName).catch(() => {});
  }

  /** Raises the revision; the action under way, if any, no longer counts as busy. */
  private bump(): void {
    this.set({ revision: this.state.revision + 1 });
    if (this.running) {
      this.running = false;
      this.set({ busy: false });
      this.props.onBusy?.(false);
    }
  }

  private clearForReset(client: EmailClient): void {
    this.cancelOnServer(client, this.state.flow);
    this.bump();
    this.mailKey = null;
    this.refresh = null;
    this.stopTimer('handoff');
    this.set({
      flow: null,
      challenge: null,
      passwordVisible: false,
      handoffSeconds: 0,
      fields: { ...this.state.fields, code: '', servicePassword: '' },
    });
  }

  private armWait(): void {
    this.stopTimer('wait');
    if (this.state.wait <= 0 || !this.attached) return;
    this.waitTimer = this.timers.setTimeout(() => {
      this.waitTimer = undefined;
      this.set({ wait: Math.max(0, this.state.wait - 1) });
      this.armWait();
    }, WAIT_TICK_MS);
  }

  // Recomputes the countdown from the server clock and, once the deadline has passed
  // there, continues without `immediate`; `rearm` keeps the once-a-second refresh.
  private handoffTick(rearm: boolean): void {
    const flow = this.state.flow;
    if (!flow || flow.step !== 'handoff' || !this.attached) return;
    const left = (flow.deadline ?? 0) - this.client.serverNow();
    this.set({ handoffSeconds: waitSeconds(left / 1000) });
    if (left <= 0 && !this.autoContinued && !this.running && !this.state.disabled) {
      this.autoContinued = true;
      void this.continueFlow(false);
    }
    if (rearm) {
      this.handoffTimer = this.timers.setTimeout(() => {
        this.handoffTimer = undefined;
        this.handoffTick(true);
      }, HANDOFF_TICK_MS);
    }
  }

  private stopTimer(which: 'wait' | 'handoff'): void {
    const handle = which === 'wait' ? this.waitTimer : this.handoffTimer;
    if (handle !== undefined) this.timers.clearTimeout(handle);
    if (which === 'wait') this.waitTimer = undefined;
    else this.handoffTimer = undefined;
  }
}

// ---------------------------------------------------------------------------------
// The delivery of one mail request.

export interface DeliveryState {
  receipt: EmailReceipt;
  /** Seconds until the next explicit re-check. */
  wait: number;
  unavailable: boolean;
  busy: boolean;
  /** The request continued an earlier one; kept while the view lives. */
  reused: boolean;
}

export interface DeliveryProps {
  client: Pick<IdentityClient, 'request'>;
  receipt: EmailReceipt;
  onUpdate?: (receipt: EmailReceipt) => void;
}

function pending(delivery: EmailDelivery | undefined): boolean {
  return delivery === 'queued' || delivery === 'sending';
}

/** The text of a delivery state. */
export function deliveryTextKey(state: Pick<DeliveryState, 'receipt' | 'unavailable'>): string {
  if (state.unavailable) return 'identity.mailStatusUnavailable';
  switch (state.receipt.delivery) {
    case 'queued':
      return 'identity.mailQueued';
    case 'sending':
      return 'identity.mailSending';
    case 'expired':
      return 'identity.mailExpired';
    default:
      return 'identity.mailProcessed';
  }
}

export class DeliveryWatch extends Store<DeliveryState> {
  private readonly timers: Timers;
  private props: DeliveryProps;
  private pollTimer: unknown = undefined;
  private waitTimer: unknown = undefined;
  private stopped = true;
  /** Only the answer of the newest status request is shown. */
  private sequence = 0;

  constructor(props: DeliveryProps, timers: Timers = pageTimers) {
    super({
      receipt: props.receipt,
      wait: waitSeconds(props.receipt.retryAfterSeconds),
      unavailable: false,
      busy: false,
      reused: !!props.receipt.reused,
    });
    this.props = props;
    this.timers = timers;
  }

  /** Later properties of the same request (its callback, a client of the same origin). */
  update(props: DeliveryProps): void {
    this.props = props;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.armWait();
    this.schedule(FIRST_STATUS_MS);
  }

  stop(): void {
    this.stopped = true;
    this.sequence++;
    this.clear('poll');
    this.clear('wait');
    if (this.state.busy) this.set({ busy: false });
  }

  /** Whether "Check / retry the same delivery" is offered and may be pressed now. */
  checkShown(): boolean {
    return this.state.receipt.delivery !== 'expired';
  }

  checkDisabled(): boolean {
    return this.state.busy || this.state.wait > 0;
  }

  /** The user's explicit re-check of the same delivery. */
  async check(): Promise<void> {
    if (this.stopped || !this.checkShown() || this.checkDisabled()) return;
    this.clear('poll');
    const mine = ++this.sequence;
    this.set({ busy: true });
    try {
      const answer = await this.props.client.request('/v2/email/status', 'POST', { requestKey: this.state.receipt.requestKey, retry: true });
      if (mine !== this.sequence) return;
      if (!this.fits(answer)) throw new ApiError('server_error');
      this.set({ wait: Math.max(MANUAL_CHECK_WAIT_SECONDS, waitSeconds(answer.retryAfterSeconds)) });
      this.take(answer);
    } catch {
      if (mine === this.sequence) this.set({ unavailable: true });
    } finally {
      if (mine === this.sequence) this.set({ busy: false });
    }
  }

  private async poll(): Promise<void> {
    const mine = ++this.sequence;
    try {
      const answer = await this.props.client.request('/v2/email/status', 'POST', { requestKey: this.state.receipt.requestKey });
      if (mine !== this.sequence) return;
      if (!this.fits(answer)) throw new ApiError('server_error');
      this.set({ wait: Math.max(this.state.wait, waitSeconds(answer.retryAfterSeconds)) });
      this.take(answer);
    } catch {
      // Unavailable until a check succeeds; the request itself is kept by the server.
      if (mine === this.sequence) this.set({ unavailable: true });
    }
  }

  private fits(answer: unknown): answer is EmailReceipt {
    return isReceipt(answer) && answer.challengeId === this.state.receipt.challengeId;
  }

  private take(answer: EmailReceipt): void {
    const receipt = { ...answer, requestKey: answer.requestKey ?? this.state.receipt.requestKey };
    const reused = this.state.reused || !!answer.reused;
    this.set({ receipt: { ...receipt, reused }, unavailable: false, reused });
    this.armWait();
    this.props.onUpdate?.(this.state.receipt);
    if (pending(receipt.delivery)) this.schedule(STATUS_POLL_MS);
  }

  private schedule(ms: number): void {
    this.clear('poll');
    if (this.stopped) return;
    this.pollTimer = this.timers.setTimeout(() => {
      this.pollTimer = undefined;
      if (!this.stopped) void this.poll();
    }, ms);
  }

  private armWait(): void {
    this.clear('wait');
    if (this.state.wait <= 0 || this.stopped) return;
    this.waitTimer = this.timers.setTimeout(() => {
      this.waitTimer = undefined;
      this.set({ wait: Math.max(0, this.state.wait - 1) });
      this.armWait();
    }, WAIT_TICK_MS);
  }

  private clear(which: 'poll' | 'wait'): void {
    const handle = which === 'poll' ? this.pollTimer : this.waitTimer;
    if (handle !== undefined) this.timers.clearTimeout(handle);
    if (which === 'poll') this.pollTimer = undefined;
    else this.waitTimer = undefined;
  }
}
