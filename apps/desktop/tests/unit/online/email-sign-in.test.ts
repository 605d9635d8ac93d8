// @vitest-environment node
// The e-mail sign-in engines against the stand-in control server and its mailbox, on
// fake timers that move the server's clock with them: mail keys and their reuse, host
// registration and its edits, the handoff countdown on the server clock, late answers
// after a reset, the delivery polling and the errors the caller shows.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { translate } from '@velto/i18n';
import { DeviceKeyStore, IdentityClient, type AuthResult, type EmailReceipt } from '../../../src/v2/online/client';
import {
  DeliveryWatch,
  EMAIL_FORM_ERRORS,
  EmailSignInEngine,
  deliveryTextKey,
  emailFormErrorKey,
  type EmailFormProps,
  type Timers,
} from '../../../src/v2/online/emailSignIn';
import { manualClock, startControlServer, totp, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

// Whole seconds, so that the "date" header carries the server clock exactly.
const START = Date.UTC(2031, 4, 6, 7, 8, 9);
const clock = manualClock(START);
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock });
});
afterAll(() => server.close());
afterEach(() => {
  server.faults.clear();
});

/** Timers that run only when the test moves time; the server's clock moves along. */
class ManualTimers implements Timers {
  private queue: { at: number; id: number; run: () => void }[] = [];
  private now = 0;
  private nextId = 1;

  constructor(private readonly settle: () => Promise<void>) {}

  setTimeout(run: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.queue.push({ at: this.now + Math.max(0, ms), id, run });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.queue = this.queue.filter((t) => t.id !== handle);
  }

  /** Moves time on by `ms`, running each timer when it falls due and letting its requests finish. */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    await this.settle();
    for (;;) {
      const due = this.queue.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.queue = this.queue.filter((t) => t !== due);
      clock.advance(due.at - this.now);
      this.now = due.at;
      due.run();
      await this.settle();
    }
    clock.advance(end - this.now);
    this.now = end;
  }
}

/** Counts the client calls under way, so a test waits for them to end rather than for time. */
class Pending {
  private readonly calls = new Set<Promise<unknown>>();
  track<T extends object>(target: T): T {
    return new Proxy(target, {
      get: (object, name) => {
        const value = Reflect.get(object, name, object);
        if (typeof value !== 'function') return value;
        return (...args: unknown[]) => {
          const result = value.apply(object, args);
          if (result instanceof Promise) {
            this.calls.add(result);
            result.then(
              () => this.calls.delete(result),
              () => this.calls.delete(result),
            );
          }
          return result;
        };
      },
    });
  }
  async settle(): Promise<void> {
    while (this.calls.size > 0) {
      await Promise.allSettled([...this.calls]);
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
}

interface Rig {
  engine: EmailSignInEngine;
  timers: ManualTimers;
  pending: Pending;
  client: IdentityClient;
  errors: string[];
  logins: AuthResult[];
  busy: boolean[];
  /** Runs an engine action and waits for every request it started. */
  act(action: () => unknown): Promise<void>;
  watch(receipt: EmailReceipt): DeliveryWatch;
}

function rig(props: Partial<EmailFormProps> = {}, localBehindMs = 0): Rig {
  const pending = new Pending();
  const keys = new DeviceKeyStore(() => 'default', () => new IDBFactory());
  const doors = { deviceKeys: keys, wallClock: () => clock.now() - localBehindMs };
  const client = pending.track(new IdentityClient(server.origins.primary, '', doors));
  const timers = new ManualTimers(() => pending.settle());
  const errors: string[] = [];
  const logins: AuthResult[] = [];
  const busy: boolean[] = [];
  const engine = new EmailSignInEngine(
    {
      client,
      deviceName: 'Desk',
      language: 'en-US',
      onError: (code) => errors.push(code),
      onAuthenticated: (auth) => logins.push(auth),
      onBusy: (b) => busy.push(b),
      ...props,
    },
    { timers, clientFor: (base, token) => pending.track(new IdentityClient(base, token, doors)) },
  );
  return {
    engine,
    timers,
    pending,
    client,
    errors,
    logins,
    busy,
    async act(action) {
      await action();
      await pending.settle();
    },
    watch(receipt) {
      const watch = new DeliveryWatch({ client, receipt, onUpdate: (r) => engine.deliveryUpdate(r) }, timers);
      watch.start();
      return watch;
    },
  };
}

/** Requests the stand-in logged from now on. */
function requestsFrom(): (path?: string) => RequestEntry[] {
  const start = server.log.entries.length;
  return (path) =>
    server.log.entries.slice(start).filter((e): e is RequestEntry => e.type === 'request' && e.method === 'POST' && (path === undefined || e.path === path));
}

let serial = 0;
const address = (tag: string) => `${tag}-${++serial}@example.test`;

async function requestSignIn(r: Rig, email: string) {
  r.engine.setField('identifier', email);
  await r.act(() => r.engine.send());
  expect(r.engine.getState().challenge).not.toBeNull();
  return server.mailbox.latest(email.toLowerCase())!;
}

/** A second factor step to come: the account has an authenticator. */
function accountWithTotp(email: string): string {
  const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
  server.model.addAccount({ email, totpSecret: secret });
  return secret;
}

/** The stand-in's handoff lasts 30 s; these tests want their own length. */
function handoffOf(ms: number): () => void {
  type Flow = { deadline?: number };
  const model = server.model as unknown as {
    startFlow(...args: unknown[]): { flowId: string };
    flows: Map<string, Flow>;
    flowRecord(flow: Flow): unknown;
    now(): number;
  };
  const original = model.startFlow;
  model.startFlow = function (this: typeof model, ...args: unknown[]) {
    const record = original.apply(this, args);
    const flow = this.flows.get(record.flowId)!;
    if (flow.deadline === undefined) return record;
    flow.deadline = this.now() + ms;
    return this.flowRecord(flow) as { flowId: string };
  };
  return () => {
    model.startFlow = original;
  };
}

describe('mail keys', () => {
  it('the same details twice reuse one request key and one mail; a new device name makes a new key', async () => {
    const r = rig({ entryMode: 'register' });
    const email = address('twice');
    r.engine.setField('identifier', email);
    r.engine.setField('registrationUsername', 'Twice.One');
    expect(r.engine.getState().fields.registrationUsername).toBe('twice.one');
    // The first answer is lost on the way: the server made the mail, the form never heard.
    server.faults.set({ path: '/v2/accounts/email/request', lost: true, once: true });
    await r.act(() => r.engine.send());
    expect(r.errors).toEqual(['server_error']);
    expect(r.engine.getState().challenge).toBeNull();
    const key = r.engine.requestKey!;
    expect(key).toMatch(/^[A-Za-z0-9_-]{43}$/);

    await r.act(() => r.engine.send());
    const receipt = r.engine.getState().challenge!;
    expect(receipt).toMatchObject({ reused: true, requestKey: key, delivery: 'queued' });
    expect(server.mailbox.find((m) => m.to === email)).toHaveLength(1);
    expect(r.engine.getState().wait).toBe(receipt.retryAfterSeconds);

    r.engine.update({ ...propsOf(r), deviceName: 'Desk two' });
    await r.act(() => r.engine.send());
    expect(r.engine.requestKey).not.toBe(key);
    expect(r.engine.getState().challenge).toMatchObject({ reused: false, requestKey: r.engine.requestKey });
    expect(server.mailbox.find((m) => m.to === email)).toHaveLength(2);
    // "Request a new code" never reuses, whatever the details.
    const before = r.engine.requestKey;
    await r.timers.advance(61000);
    server.model.setDelivery(before!, 'processed');
    r.engine.deliveryUpdate({ ...r.engine.getState().challenge!, delivery: 'processed' });
    await r.act(() => r.engine.requestNewCode());
    expect(r.engine.requestKey).not.toBe(before);
    expect(server.mailbox.find((m) => m.to === email)).toHaveLength(3);
  });

  it('sends the request fields of each mode, trimmed, and nothing without a device name', async () => {
    const r = rig({ entryMode: 'sign_in' });
    const requests = requestsFrom();
    r.engine.setField('identifier', '  someone  ');
    expect(r.engine.view().matchingEmailShown).toBe(true);
    r.engine.setField('matchingEmail', ' nobody@example.test ');
    await r.act(() => r.engine.send());
    expect(r.errors).toEqual(['account_not_registered']);
    const body = requests('/v2/accounts/email/request')[0]!.body as Record<string, unknown>;
    expect(body).toMatchObject({ email: 'someone', matchingEmail: 'nobody@example.test', accountIntent: 'sign_in', locale: 'en' });
    expect(body).not.toHaveProperty('registrationUsername');

    r.engine.update({ ...propsOf(r), deviceName: '  ' });
    expect(r.engine.view().primaryDisabled).toBe(true);
    await r.act(() => r.engine.send());
    expect(requests('/v2/accounts/email/request')).toHaveLength(1);
  });

  it('switching to registering keeps an address, and takes the matching e-mail in place of a username', () => {
    const r = rig({ entryMode: 'sign_in' });
    r.engine.setField('identifier', 'ada');
    r.engine.setField('matchingEmail', 'ada@example.test');
    const revision = r.engine.getState().revision;
    r.engine.update({ ...propsOf(r), entryMode: 'register' });
    expect(r.engine.getState()).toMatchObject({ mode: 'register', fields: { identifier: 'ada@example.test', matchingEmail: '' } });
    expect(r.engine.getState().revision).toBeGreaterThan(revision);
    r.engine.update({ ...propsOf(r), entryMode: 'sign_in' });
    r.engine.update({ ...propsOf(r), entryMode: 'register' });
    expect(r.engine.getState().fields.identifier).toBe('ada@example.test');
  });

  it('limits count code points', () => {
    const r = rig({ purpose: 'host' });
    r.engine.setField('identifier', '𝒜'.repeat(120));
    expect([...r.engine.getState().fields.identifier]).toHaveLength(100);
    r.engine.setField('servicePassword', 'ş'.repeat(200));
    expect([...r.engine.getState().fields.servicePassword]).toHaveLength(128);
  });
});

function propsOf(r: Rig): EmailFormProps {
  return (r.engine as unknown as { props: EmailFormProps }).props;
}

describe('host registration', () => {
  async function hostAccount() {
    const email = address('owner');
    const account = server.model.addAccount({ email });
    const identity = server.model.addIdentity(account.id, { name: 'Front desk', username: `front${serial}`, password: 'Service-pass-1234' });
    return { email, identity };
  }

  async function hostRequest(r: Rig, email: string, username: string, password: string) {
    r.engine.setField('owner', email);
    r.engine.setField('identifier', username);
    r.engine.setField('servicePassword', password);
    await r.act(() => r.engine.send());
  }

  it('an edit of the service password after the request drops the code; verifying needs a new one', async () => {
    const { email, identity } = await hostAccount();
    const r = rig({ purpose: 'host' });
    await hostRequest(r, email, identity.username!, 'Service-pass-1234');
    const challenge = r.engine.getState().challenge!;
    expect(challenge).not.toBeNull();
    const mail = server.mailbox.latest(email)!;
    r.engine.setField('code', mail.code.toLowerCase());
    const revision = r.engine.getState().revision;

    r.engine.setField('servicePassword', 'Service-pass-12345');
    expect(r.engine.getState()).toMatchObject({ challenge: null, fields: { code: '' } });
    expect(r.engine.getState().revision).toBe(revision + 1);
    expect(r.engine.requestKey).toBeNull();
    const requests = requestsFrom();
    await r.act(() => r.engine.verify());
    expect(requests('/v2/hosts/email/verify')).toHaveLength(0);
    // Host mode waits out the mail's retry time before a new request.
    expect(r.engine.view()).toMatchObject({ primaryDisabled: true, primaryWait: 60 });
  });

  it('"authentication_failed" drops the key, the challenge and the code; the right details sign the host in', async () => {
    const { email, identity } = await hostAccount();
    const r = rig({ purpose: 'host' });
    await hostRequest(r, email, identity.username!, 'wrong-password-123');
    expect(r.errors).toEqual(['authentication_failed']);
    expect(r.engine.requestKey).toBeNull();

    r.engine.setField('servicePassword', 'Service-pass-1234');
    await r.act(() => r.engine.send());
    const key = r.engine.requestKey;
    expect(r.engine.getState().challenge).toMatchObject({ requestKey: key });
    // The password changes at the server meanwhile: the verification fails as a whole.
    server.model.updateIdentity(identity.id, { password: 'Service-pass-5678' });
    r.engine.setField('code', server.mailbox.latest(email)!.code);
    await r.act(() => r.engine.verify());
    expect(r.errors).toEqual(['authentication_failed', 'authentication_failed']);
    expect(r.engine.getState()).toMatchObject({ challenge: null, fields: { code: '' } });
    expect(r.engine.requestKey).toBeNull();

    r.engine.setField('servicePassword', 'Service-pass-5678');
    await r.timers.advance(60000);
    await r.act(() => r.engine.send());
    expect(r.engine.requestKey).not.toBe(key);
    r.engine.setField('code', server.mailbox.latest(email)!.code.toLowerCase());
    await r.act(() => r.engine.verify());
    expect(r.logins).toHaveLength(1);
    expect(r.logins[0]!.login).toMatchObject({ kind: 'host', identityId: identity.id });
    expect(r.engine.getState()).toMatchObject({ fields: { servicePassword: '' }, passwordVisible: false });
    expect(r.busy.at(-1)).toBe(false);
  });

  it('"Edit sign-in details" only drops the challenge, so the same details reuse their key', async () => {
    const { email, identity } = await hostAccount();
    const r = rig({ purpose: 'host' });
    await hostRequest(r, email, identity.username!, 'Service-pass-1234');
    const key = r.engine.requestKey;
    r.engine.editDetails();
    expect(r.engine.getState().challenge).toBeNull();
    await r.timers.advance(60000);
    await r.act(() => r.engine.send());
    expect(r.engine.getState().challenge).toMatchObject({ reused: true, requestKey: key });
  });
});

describe('login flows', () => {
  it('a handoff 40 s ahead, with the local clock 10 minutes behind, continues by itself after 40 s', async () => {
    const restore = handoffOf(40000);
    try {
      const email = address('handoff');
      const account = server.model.addAccount({ email });
      const old = server.model.loginOwner(account.id, { deviceId: 'f'.repeat(64), name: 'Old desk' });
      const r = rig({ entryMode: 'sign_in' }, 10 * 60 * 1000);
      const mail = await requestSignIn(r, email);
      r.engine.setField('code', mail.code);
      await r.act(() => r.engine.verify());
      const flow = r.engine.getState().flow!;
      expect(flow).toMatchObject({ step: 'handoff', deadline: clock.now() + 40000 });
      expect(r.engine.getState().handoffSeconds).toBe(40);
      expect(r.engine.view()).toMatchObject({ stage: 'handoff', primary: null, third: 'cancel' });

      const requests = requestsFrom();
      await r.timers.advance(39000);
      expect(r.engine.getState().handoffSeconds).toBe(1);
      expect(requests('/v2/auth/continue')).toHaveLength(0);
      await r.timers.advance(1000);
      const continued = requests('/v2/auth/continue');
      expect(continued).toHaveLength(1);
      expect(continued[0]!.body).toMatchObject({ flowId: flow.flowId, flowSecret: flow.flowSecret, code: '', immediate: false });
      expect((continued[0]!.body as { refreshToken: string }).refreshToken).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(r.logins).toHaveLength(1);
      expect(r.logins[0]!.refreshToken).toBe((continued[0]!.body as { refreshToken: string }).refreshToken);
      expect(server.model.logins.get(old.login.id)!.revoked).toMatchObject({ reason: 'session_replaced' });
      // Signed in: no more ticks continue anything.
      await r.timers.advance(5000);
      expect(requests('/v2/auth/continue')).toHaveLength(1);
    } finally {
      restore();
    }
  });

  it('"Connect now" continues at once with immediate true', async () => {
    const email = address('now');
    const account = server.model.addAccount({ email });
    server.model.loginOwner(account.id, { deviceId: 'e'.repeat(64), name: 'Old desk' });
    const r = rig({ entryMode: 'sign_in' });
    const mail = await requestSignIn(r, email);
    r.engine.setField('code', mail.code);
    await r.act(() => r.engine.verify());
    expect(r.engine.getState().flow?.step).toBe('handoff');
    const requests = requestsFrom();
    await r.act(() => r.engine.connectNow());
    expect(requests('/v2/auth/continue').map((e) => (e.body as { immediate: boolean }).immediate)).toEqual([true]);
    expect(r.logins).toHaveLength(1);
  });

  it('an "mfa" code is trimmed, not upper-cased, and one of 5 characters is not sent', async () => {
    const email = address('mfa');
    const secret = accountWithTotp(email);
    const r = rig({ entryMode: 'sign_in' });
    const mail = await requestSignIn(r, email);
    r.engine.setField('code', ` ${mail.code.toLowerCase()} `);
    expect(r.engine.getState().fields.code).toBe(` ${mail.code.slice(0, 7)}`);
    r.engine.setField('code', mail.code.toLowerCase());
    expect(r.engine.getState().fields.code).toBe(mail.code);
    await r.act(() => r.engine.verify());
    expect(r.engine.getState().flow?.step).toBe('mfa');
    const requests = requestsFrom();
    r.engine.setField('code', '12345');
    await r.act(() => r.engine.verify());
    expect(requests('/v2/auth/continue')).toHaveLength(0);
    r.engine.setField('code', '000000');
    await r.act(() => r.engine.verify());
    expect(r.errors).toEqual(['verification_invalid']);
    expect(r.engine.getState().flow?.step).toBe('mfa');
    r.engine.setField('code', ` ${totp(secret, clock.now())} `);
    await r.act(() => r.engine.verify());
    const sent = requests('/v2/auth/continue').map((e) => e.body as { code: string; refreshToken: string });
    expect(sent.map((b) => b.code)).toEqual(['000000', totp(secret, clock.now())]);
    expect(sent[0]!.refreshToken).toBe(sent[1]!.refreshToken);
    expect(r.logins).toHaveLength(1);
  });
});

describe('answers that come after a reset', () => {
  it('a login after "Use another email" is logged out with its token and never reaches the caller', async () => {
    const email = address('late');
    const account = server.model.addAccount({ email });
    const r = rig({ entryMode: 'sign_in' });
    const mail = await requestSignIn(r, email);
    r.engine.setField('code', mail.code);
    const hold = server.faults.set({ path: '/v2/accounts/email/verify', hold: true, once: true });
    const requests = requestsFrom();
    const after = server.log.entries.length;
    const verifying = r.engine.verify();
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/accounts/email/verify', { after });
    expect(r.engine.getState().busy).toBe(true);
    r.engine.reset();
    expect(r.engine.getState()).toMatchObject({ busy: false, challenge: null });
    expect(r.busy).toEqual([true, false, true, false]);
    server.faults.release(hold);
    await r.act(() => verifying);
    expect(r.logins).toEqual([]);
    expect(r.errors).toEqual([]);
    const logout = requests('/v2/logout');
    expect(logout).toHaveLength(1);
    const loginId = server.model.tokens.get(logout[0]!.bearer!);
    expect(server.model.logins.get(loginId!)).toMatchObject({ ownerId: account.id, revoked: { error: 'authentication_failed' } });
  });

  it('a flow after a reset is cancelled on the server', async () => {
    const email = address('lateflow');
    accountWithTotp(email);
    const r = rig({ entryMode: 'sign_in' });
    const mail = await requestSignIn(r, email);
    r.engine.setField('code', mail.code);
    const hold = server.faults.set({ path: '/v2/accounts/email/verify', hold: true, once: true });
    const requests = requestsFrom();
    const after = server.log.entries.length;
    const verifying = r.engine.verify();
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/accounts/email/verify', { after });
    r.engine.reset();
    server.faults.release(hold);
    await r.act(() => verifying);
    expect(r.engine.getState().flow).toBeNull();
    const cancel = requests('/v2/auth/cancel');
    expect(cancel).toHaveLength(1);
    const { flowId } = cancel[0]!.body as { flowId: string };
    expect((server.model as unknown as { flows: Map<string, unknown> }).flows.has(flowId)).toBe(false);
  });

  it('cancelling a pending flow, or the form going away, cancels it on the server', async () => {
    for (const leave of ['reset', 'detach'] as const) {
      const email = address(`leave-${leave}`);
      accountWithTotp(email);
      const r = rig({ entryMode: 'sign_in' });
      const mail = await requestSignIn(r, email);
      r.engine.setField('code', mail.code);
      await r.act(() => r.engine.verify());
      const flow = r.engine.getState().flow!;
      const requests = requestsFrom();
      await r.act(() => (leave === 'reset' ? r.engine.reset() : r.engine.detach()));
      expect(requests('/v2/auth/cancel').map((e) => (e.body as { flowId: string }).flowId)).toEqual([flow.flowId]);
      expect(r.engine.getState().flow).toBeNull();
    }
  });
});

describe('delivery status', () => {
  async function challenged() {
    const r = rig({ entryMode: 'register' });
    r.engine.setField('identifier', address('mail'));
    await r.act(() => r.engine.send());
    const receipt = r.engine.getState().challenge!;
    return { r, receipt, watch: r.watch(receipt) };
  }

  it('polls "queued" every 2.5 s after 2 s; "Request a new code" stays disabled until the delivery moves', async () => {
    const { r, receipt, watch } = await challenged();
    const statuses = requestsFrom();
    const polls = () => statuses('/v2/email/status');
    await r.timers.advance(1999);
    expect(polls()).toHaveLength(0);
    await r.timers.advance(1);
    expect(polls()).toHaveLength(1);
    expect(polls()[0]!.body).toEqual({ requestKey: receipt.requestKey });
    await r.timers.advance(2500);
    expect(polls()).toHaveLength(2);
    await r.timers.advance(2500 * 24);
    expect(polls()).toHaveLength(26);
    // The mail's retry time is over, yet the delivery is still queued.
    expect(r.engine.getState().wait).toBe(0);
    expect(r.engine.view().newCodeDisabled).toBe(true);
    expect(deliveryTextKey(watch.getState())).toBe('identity.mailQueued');

    server.model.setDelivery(receipt.requestKey!, 'sending');
    await r.timers.advance(2500);
    expect(deliveryTextKey(watch.getState())).toBe('identity.mailSending');
    expect(r.engine.view().newCodeDisabled).toBe(true);
    server.model.setDelivery(receipt.requestKey!, 'processed');
    await r.timers.advance(2500);
    expect(r.engine.getState().challenge?.delivery).toBe('processed');
    expect(r.engine.view().newCodeDisabled).toBe(false);
    expect(deliveryTextKey(watch.getState())).toBe('identity.mailProcessed');
    const seen = polls().length;
    await r.timers.advance(10000);
    expect(polls()).toHaveLength(seen);
    watch.stop();
  });

  it('a manual check sends retry true and waits at least 60 s, even when the server says 20', async () => {
    const { r, receipt, watch } = await challenged();
    // The stand-in answers the same retry time while a mail is queued; once it went out
    // the wait runs down.
    server.model.setDelivery(receipt.requestKey!, 'processed');
    await r.timers.advance(62000);
    expect(watch.checkDisabled()).toBe(false);
    server.faults.set({ path: '/v2/email/status', once: true, body: { ...receipt, delivery: 'processed', retryAfterSeconds: 20, reused: false } });
    const statuses = requestsFrom();
    await r.act(() => watch.check());
    expect(statuses('/v2/email/status').map((e) => e.body)).toEqual([{ requestKey: receipt.requestKey, retry: true }]);
    expect(watch.getState().wait).toBe(60);
    expect(watch.checkDisabled()).toBe(true);
    await r.timers.advance(59000);
    expect(watch.checkDisabled()).toBe(true);
    await r.timers.advance(1000);
    expect(watch.checkDisabled()).toBe(false);
    // A check that finds the mail queued again restarts the polling.
    server.faults.set({ path: '/v2/email/status', once: true, body: { ...receipt, delivery: 'queued', retryAfterSeconds: 20, reused: false } });
    await r.act(() => watch.check());
    await r.timers.advance(2500);
    expect(statuses('/v2/email/status').map((e) => e.body)).toEqual([
      { requestKey: receipt.requestKey, retry: true },
      { requestKey: receipt.requestKey, retry: true },
      { requestKey: receipt.requestKey },
    ]);
    watch.stop();
  });

  it('a failed status read marks the status unavailable and stops polling; a reused request says so', async () => {
    const { r, receipt, watch } = await challenged();
    expect(watch.getState().reused).toBe(false);
    server.faults.set({ path: '/v2/email/status', status: 503, body: { error: 'server_unavailable' } });
    const statuses = requestsFrom();
    await r.timers.advance(2000);
    expect(watch.getState().unavailable).toBe(true);
    expect(deliveryTextKey(watch.getState())).toBe('identity.mailStatusUnavailable');
    await r.timers.advance(10000);
    expect(statuses('/v2/email/status')).toHaveLength(1);
    watch.stop();

    const again = r.watch({ ...receipt, reused: true });
    expect(again.getState().reused).toBe(true);
    again.stop();
  });

  it('the form takes an update only for its own challenge and request', async () => {
    const { r, receipt, watch } = await challenged();
    watch.stop();
    r.engine.deliveryUpdate({ ...receipt, challengeId: 'other', delivery: 'processed' });
    r.engine.deliveryUpdate({ ...receipt, requestKey: 'other-key-000000000', delivery: 'processed' });
    expect(r.engine.getState().challenge?.delivery).toBe('queued');
    r.engine.deliveryUpdate({ ...receipt, delivery: 'processed' });
    expect(r.engine.getState().challenge?.delivery).toBe('processed');
  });
});

describe('errors the caller shows', () => {
  const texts: Record<string, string> = {
    email_unavailable: 'Email sign-in is not configured on this server yet.',
    email_delivery_failed: 'The email could not be sent. Please try again later.',
    email_code_invalid: 'The key is incorrect, expired or already used.',
    account_already_registered: 'An account is already registered with this email. Sign in from the Registered Member tab.',
    account_not_registered: 'No account is registered with this email. Create one from the Sign Up tab.',
    authentication_failed: 'Sign-in details are incorrect. Check your details and password, then try again.',
    verification_invalid: 'Verification is invalid, expired or already used.',
    verification_rate_limited: 'Too many verification attempts. Please try again later.',
    rate_limited: 'Too many attempts. Wait one minute and try again.',
    upgrade_required: 'Update Velto to use this sign-in method.',
    email_verification_required: 'Please use verified email sign-in.',
    account_email_changed: 'The account email changed; verify a new sign-in code for this Host.',
    host_busy: 'The action could not be completed. Try again.',
  };

  it('names the twelve codes', () => {
    expect([...EMAIL_FORM_ERRORS].sort()).toEqual(Object.keys(texts).filter((c) => c !== 'host_busy').sort());
  });

  it.each(Object.entries(texts))('%s shows "%s"', async (code, text) => {
    const r = rig({ entryMode: 'register' });
    r.engine.setField('identifier', address('error'));
    server.faults.set({ path: '/v2/accounts/email/request', once: true, status: 400, body: { error: code } });
    await r.act(() => r.engine.send());
    expect(r.errors).toHaveLength(1);
    expect(translate('en-US', emailFormErrorKey(r.errors[0]))).toBe(text);
    expect(translate('tr-TR', emailFormErrorKey(r.errors[0]))).not.toBe(text);
    expect(r.engine.getState()).toMatchObject({ busy: false, challenge: null });
  });
});
