// @vitest-environment node
// Sign-in by mailed key, second factor and handoff flows, refresh rotation, host logins.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { randomBytes } from 'node:crypto';
import { HANDOFF_MS, MAIL_MS, base32Encode, manualClock, startControlServer, testDevice, totp, type ControlServer, type TestDevice } from '../../standin/index.mjs';
import { call, proof } from './client';

const clock = manualClock();
let server: ControlServer;
const key = () => randomBytes(32).toString('base64url');

beforeAll(async () => {
  server = await startControlServer({ clock });
});
afterAll(() => server.close());

const post = async (path: string, body: Record<string, unknown>, device?: TestDevice, token?: string) =>
  call(server.origins.primary, path, { method: 'POST', body: device ? { ...body, proof: await proof(server, device) } : body, token });

const mailSignIn = async (email: string, device: TestDevice) => {
  const requestKey = key();
  const receipt = await post('/v2/accounts/email/request', { email, matchingEmail: '', requestKey, accountIntent: 'sign_in', locale: 'en' }, device);
  const mail = server.mailbox.latest(email)!;
  return post('/v2/accounts/email/verify', { challengeId: receipt.body.challengeId, code: mail.code.toLowerCase(), authVersion: 2 }, device);
};

describe('mail', () => {
  it('one request key twice gives one mailbox entry and the same receipt, reused', async () => {
    const device = testDevice();
    const requestKey = key();
    const body = { email: 'new@example.test', matchingEmail: '', requestKey, accountIntent: 'register', locale: 'tr' };
    const first = await post('/v2/accounts/email/request', body, device);
    const second = await post('/v2/accounts/email/request', body, device);
    expect(first.body).toMatchObject({ delivery: 'queued', reused: false, requestKey, retryAfterSeconds: 60 });
    expect(second.body).toEqual({ ...first.body, reused: true });
    const entries = server.mailbox.find((m) => m.requestKey === requestKey);
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({ to: 'new@example.test', purpose: 'register', challengeId: first.body.challengeId });
    expect(entries[0]!.code).toMatch(/^[A-Z0-9]{8}$/);
  });

  it('moves delivery as the test says and expires on the clock', async () => {
    const device = testDevice();
    const requestKey = key();
    await post('/v2/accounts/email/request', { email: 'late@example.test', matchingEmail: '', requestKey, accountIntent: 'register', locale: 'en' }, device);
    const status = async () => (await post('/v2/email/status', { requestKey })).body.delivery;
    expect(await status()).toBe('queued');
    server.model.setDelivery(requestKey, 'sending');
    expect(await status()).toBe('sending');
    server.model.setDelivery(requestKey, 'processed');
    expect(await status()).toBe('processed');
    clock.advance(MAIL_MS);
    expect(await status()).toBe('expired');
  });

  it('registers with the mailed key, once', async () => {
    const device = testDevice('Laptop');
    const requestKey = key();
    const receipt = await post('/v2/accounts/email/request', { email: 'Reg@Example.test', matchingEmail: '', requestKey, registrationUsername: 'regina', accountIntent: 'register', locale: 'en' }, device);
    const { code } = server.mailbox.latest('reg@example.test')!;
    const verify = { challengeId: receipt.body.challengeId, code, authVersion: 2 };
    const answer = await post('/v2/accounts/email/verify', verify, device);
    expect(answer.status).toBe(200);
    expect(answer.body).toMatchObject({ login: { kind: 'owner', deviceId: device.deviceId, name: 'Laptop' }, ownerName: 'reg@example.test' });
    expect(answer.body.refreshToken).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect((await post('/v2/accounts/email/verify', verify, device)).body).toEqual({ error: 'email_code_invalid' });
    const again = await post('/v2/accounts/email/request', { email: 'reg@example.test', matchingEmail: '', requestKey: key(), accountIntent: 'register', locale: 'en' }, device);
    expect(again.body).toEqual({ error: 'account_already_registered' });
  });
});

describe('login flows', () => {
  it('an account with an authenticator asks for its code, then issues the client refresh token', async () => {
    const secret = base32Encode(randomBytes(20));
    server.model.addAccount({ email: 'mfa@example.test', totpSecret: secret, recoveryCodes: ['ABCD1234EFGH5678'] });
    const device = testDevice();
    const flow = (await mailSignIn('mfa@example.test', device)).body;
    expect(flow).toMatchObject({ step: 'mfa', activeConnections: 0 });
    const refreshToken = key();
    const cont = (code: string) => post('/v2/auth/continue', { flowId: flow.flowId, flowSecret: flow.flowSecret, refreshToken, code, immediate: false }, device);
    const wrong = totp(secret, clock.now() + 120000);
    expect((await cont(wrong)).body).toEqual({ error: 'verification_invalid' });
    const done = await cont(totp(secret, clock.now()));
    expect(done.body).toMatchObject({ refreshToken, login: { kind: 'owner' } });
  });

  it('a second device waits for the handoff; the first login then answers session_replaced', async () => {
    const account = server.model.addAccount({ email: 'move@example.test' });
    const first = server.model.loginOwner(account.id, { name: 'Old desk' });
    const device = testDevice('New desk');
    const flow = (await mailSignIn('move@example.test', device)).body;
    expect(flow).toMatchObject({ step: 'handoff', deadline: clock.now() + HANDOFF_MS, activeConnections: 0 });
    expect((await call(server.origins.primary, '/v2/me', { token: first.token })).body.takeoverAt).toBe(flow.deadline);

    const refreshToken = key();
    const cont = () => post('/v2/auth/continue', { flowId: flow.flowId, flowSecret: flow.flowSecret, refreshToken, code: '', immediate: false }, device);
    clock.advance(HANDOFF_MS - 1);
    expect((await cont()).body).toEqual({ error: 'account_transition_pending' });
    clock.advance(1);
    const done = await cont();
    expect(done.body).toMatchObject({ refreshToken, login: { kind: 'owner', deviceId: device.deviceId } });
    const old = await call(server.origins.primary, '/v2/me', { token: first.token });
    expect([old.status, old.body]).toEqual([401, { error: 'session_revoked', reason: 'session_replaced' }]);
  });
});

describe('refresh', () => {
  it('rotates to the next token; the same pair answers the same result until 120 s', async () => {
    const account = server.model.addAccount({ email: 'keep@example.test' });
    const device = testDevice();
    const start = server.model.loginOwner(account.id, { deviceId: device.deviceId });
    const refresh = (refreshToken: string, nextRefreshToken: string) =>
      post('/v2/accounts/refresh', { refreshToken, nextRefreshToken }, device);

    const next = key();
    const first = await refresh(start.refreshToken!, next);
    expect(first.status).toBe(200);
    expect(first.body.refreshToken).toBe(next);
    expect(first.body.token).not.toBe(start.token);

    clock.advance(119000);
    expect((await refresh(start.refreshToken!, next)).body).toEqual(first.body);
    expect((await refresh(start.refreshToken!, key())).body).toEqual({ error: 'authentication_failed' });
    clock.advance(2000);
    expect((await refresh(start.refreshToken!, next)).body).toEqual({ error: 'authentication_failed' });

    const later = key();
    expect((await refresh(next, later)).body.refreshToken).toBe(later);
  });

  it.each([
    ['a next token that is not 43 characters', (current: string) => [current, 'short']],
    ['an unknown token', () => [key(), key()]],
    ['the current token as its own next', (current: string) => [current, current]],
  ])('refuses %s', async (_, pair) => {
    const account = server.model.addAccount({ email: `r${Math.random()}@example.test` });
    const current = server.model.loginOwner(account.id).refreshToken!;
    const [refreshToken, nextRefreshToken] = pair(current);
    const answer = await post('/v2/accounts/refresh', { refreshToken, nextRefreshToken }, testDevice());
    expect([answer.status, answer.body]).toEqual([401, { error: 'authentication_failed' }]);
  });
});

describe('host logins', () => {
  it('sign in with the owner code and service password; a newer sign-in replaces the older', async () => {
    const account = server.model.addAccount({ email: 'boss@example.test', username: 'boss' });
    const identity = server.model.addIdentity(account.id, { name: 'Till', username: 'till', password: 'correct horse battery' });
    const signIn = async (device: TestDevice, password: string) => {
      const receipt = await post('/v2/hosts/email/request', { loginId: 'till', owner: 'boss', matchingEmail: 'boss@example.test', requestKey: key(), password, locale: 'en' }, device);
      if (receipt.status !== 200) return receipt;
      const { code } = server.mailbox.latest('boss@example.test')!;
      return post('/v2/hosts/email/verify', { challengeId: receipt.body.challengeId, code, password, authVersion: 2 }, device);
    };
    expect((await signIn(testDevice(), 'wrong password here')).body).toEqual({ error: 'authentication_failed' });
    const first = await signIn(testDevice('Till PC'), 'correct horse battery');
    expect(first.body).toMatchObject({ login: { kind: 'host', identityId: identity.id, ownerId: account.id }, identityName: 'Till' });
    const second = await signIn(testDevice('Till laptop'), 'correct horse battery');
    expect(second.status).toBe(200);
    const old = await call(server.origins.primary, '/v2/me', { token: first.body.token });
    expect([old.status, old.body]).toEqual([401, { error: 'host_login_replaced' }]);
    const refreshed = await post('/v2/hosts/refresh', { refreshToken: second.body.refreshToken }, testDevice());
    expect(refreshed.body.refreshToken).not.toBe(second.body.refreshToken);
    expect((await post('/v2/hosts/refresh', { refreshToken: second.body.refreshToken }, testDevice())).status).toBe(401);
  });
});

describe('account security', () => {
  // RFC 6238, appendix B, SHA-1 rows (8 digits) and their 6-digit forms.
  it.each([
    [59, '94287082'],
    [1111111109, '07081804'],
    [1234567890, '89005924'],
    [20000000000, '65353130'],
  ])('one-time password at %d s is %s', (seconds, code) => {
    const secret = Buffer.from('12345678901234567890');
    expect(totp(secret, seconds * 1000, 8)).toBe(code);
    expect(totp(secret, seconds * 1000)).toBe(code.slice(2));
  });

  it('a mailed step-up earns a grant for one action, used once; an authenticator then replaces mail', async () => {
    const account = server.model.addAccount({ email: 'sec@example.test' });
    const device = testDevice();
    const auth = server.model.loginOwner(account.id, { deviceId: device.deviceId });
    const as = (path: string, body: Record<string, unknown>, proved = false) => post(path, body, proved ? device : undefined, auth.token);

    expect((await call(server.origins.primary, '/v2/account/security', { token: auth.token })).body).toMatchObject({
      email: 'sec@example.test', mfa: { enabled: false, recoveryRemaining: 0 }, organization: { organizationId: null },
    });
    expect((await as('/v2/account/step-up/recent', { action: 'profile:neo' }, true)).body).toEqual({ required: true });
    const receipt = (await as('/v2/account/step-up/email', { action: 'profile:neo', requestKey: key(), locale: 'en' }, true)).body;
    const { code } = server.mailbox.latest('sec@example.test')!;
    expect(server.mailbox.latest('sec@example.test')!.purpose).toBe('step_up');
    const { grant } = (await as('/v2/account/step-up', { action: 'profile:neo', code, challengeId: receipt.challengeId }, true)).body;
    const profile = (username: string, g: string) => call(server.origins.primary, '/v2/account/profile', { method: 'PUT', token: auth.token, body: { username, grant: g } });
    expect((await profile('trinity', grant)).body).toEqual({ error: 'verification_invalid' });
    expect((await profile('neo', grant)).status).toBe(200);
    expect((await profile('neo', grant)).body).toEqual({ error: 'verification_invalid' });

    const recent = (await as('/v2/account/step-up/recent', { action: 'mfa_setup' }, true)).body;
    expect(recent).toMatchObject({ required: false, grant: expect.any(String) });
    const setup = (await as('/v2/account/mfa/setup', { grant: recent.grant })).body;
    expect(setup.uri).toContain(`secret=${setup.secret}`);
    const codes = (await as('/v2/account/mfa/confirm', { setupId: setup.setupId, code: totp(setup.secret, clock.now()) })).body.codes;
    expect(codes).toHaveLength(10);
    expect((await as('/v2/account/step-up/email', { action: 'mfa_disable', requestKey: key(), locale: 'en' }, true)).body).toEqual({ error: 'mfa_already_enabled' });
    const byRecovery = await as('/v2/account/step-up', { action: 'mfa_disable', code: codes[0].toLowerCase() }, true);
    expect(byRecovery.body.grant).toEqual(expect.any(String));
    expect((await as('/v2/account/step-up', { action: 'mfa_disable', code: codes[0] }, true)).body).toEqual({ error: 'verification_invalid' });
    expect((await call(server.origins.primary, '/v2/account/security', { token: auth.token })).body.mfa).toMatchObject({ enabled: true, recoveryRemaining: 9 });
  });
});
