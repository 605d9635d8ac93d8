// @vitest-environment node
// The step-up verification and the account changes against the stand-in control
// server: a reused recent grant, an authenticator or recovery code, a mailed key, a
// failed change retried, and the address change confirmed one side at a time.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DeviceKeyStore, IdentityClient } from '../../../src/v2/online/client';
import { AccountVerification, accountErrorCode, type StepUpPrompt } from '../../../src/v2/online/accountVerification';
import {
  AccountRequests,
  formatRecoveryCode,
  mergeEmailChange,
  organizationMfaAllowed,
  profileAction,
  removableMembers,
  type EmailChange,
} from '../../../src/v2/online/accountChanges';
import { startControlServer, totp, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

let server: ControlServer;
beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());

let accounts = 0;
function owner(fields: { totpSecret?: string; recoveryCodes?: string[] } = {}) {
  accounts += 1;
  const account = server.model.addAccount({ email: `owner${accounts}@example.test`, username: `owner${accounts}`, ...fields });
  const auth = server.model.loginOwner(account.id);
  const keys = new DeviceKeyStore(() => `device-${accounts}`, () => new IDBFactory());
  const client = new IdentityClient(server.origins.primary, auth.token, { deviceKeys: keys });
  const engine = new AccountVerification(client, 'Desk');
  const requests = new AccountRequests(client);
  const mine = (path: string) => server.log.requests((r: RequestEntry) => r.path === path && r.bearer === auth.token);
  return { account, auth, client, engine, requests, mine };
}

function profilePrompt(rig: ReturnType<typeof owner>, username: string, log: string[] = []): StepUpPrompt {
  return {
    action: profileAction(username),
    label: 'Save username',
    run: async (grant) => {
      log.push(grant);
      await rig.requests.profile(username, grant);
    },
  };
}

describe('step-up verification', () => {
  it('with an authenticator: no mail, the code field open at once, a lower-case recovery code sent upper case', async () => {
    const rig = owner({ totpSecret: 'JBSWY3DPEHPK3PXP', recoveryCodes: ['ABCD1234EFGH5678'] });
    await rig.engine.load();
    await rig.engine.ask(profilePrompt(rig, 'renamed-a'));
    expect(rig.engine.getState().recentGrant).toBeNull();
    expect(rig.engine.mailNeeded()).toBe(false);
    expect(rig.engine.codeEnabled()).toBe(true);
    await rig.engine.sendMail();
    expect(rig.mine('/v2/account/step-up/email')).toHaveLength(0);

    rig.engine.setCode(' abcd1234efgh5678 ');
    await rig.engine.confirm();
    const [stepUp] = rig.mine('/v2/account/step-up');
    expect(stepUp!.body).toMatchObject({ action: 'profile:renamed-a', code: 'ABCD1234EFGH5678' });
    expect(stepUp!.body).not.toHaveProperty('challengeId');
    expect(rig.engine.getState()).toMatchObject({ prompt: null, code: '', error: null });
    expect(rig.account.username).toBe('renamed-a');
  });

  it('reuses a recent verification: no code is asked and no step-up request is made', async () => {
    const rig = owner({ totpSecret: 'JBSWY3DPEHPK3PXP' });
    await rig.engine.load();
    await rig.engine.ask(profilePrompt(rig, 'first-b'));
    rig.engine.setCode(totp('JBSWY3DPEHPK3PXP', Date.now()));
    await rig.engine.confirm();
    expect(rig.mine('/v2/account/step-up')).toHaveLength(1);

    const grants: string[] = [];
    await rig.engine.ask(profilePrompt(rig, 'second-b', grants));
    const recent = rig.engine.getState().recentGrant;
    expect(recent).toEqual(expect.any(String));
    expect(rig.engine.codeEnabled()).toBe(false);
    await rig.engine.confirm();
    expect(grants).toEqual([recent]);
    expect(rig.mine('/v2/account/step-up')).toHaveLength(1);
    expect(rig.account.username).toBe('second-b');
  });

  it('a fresh prompt never asks for a recent verification', async () => {
    const rig = owner();
    await rig.engine.load();
    await rig.engine.ask({ ...profilePrompt(rig, 'fresh-c'), fresh: true });
    expect(rig.mine('/v2/account/step-up/recent')).toHaveLength(0);
  });

  it('without an authenticator: a mailed key with the prompt key, the code field opened by the mail', async () => {
    const rig = owner();
    rig.engine.language = 'tr-TR';
    await rig.engine.load();
    await rig.engine.ask(profilePrompt(rig, 'mailed-d'));
    expect(rig.engine.mailNeeded()).toBe(true);
    expect(rig.engine.codeEnabled()).toBe(false);
    await rig.engine.sendMail();
    const [mailRequest] = rig.mine('/v2/account/step-up/email');
    expect(mailRequest!.body).toMatchObject({ action: 'profile:mailed-d', locale: 'tr', requestKey: expect.stringMatching(/^[A-Za-z0-9_-]{43}$/) });
    const state = rig.engine.getState();
    expect(state.challenge).not.toBeNull();
    expect(state.wait).toBeGreaterThan(0);
    expect(rig.engine.codeEnabled()).toBe(true);
    // The countdown holds another mail back.
    await rig.engine.sendMail();
    expect(rig.mine('/v2/account/step-up/email')).toHaveLength(1);

    const mail = server.mailbox.latest(rig.account.email)!;
    expect(mail.purpose).toBe('step_up');
    rig.engine.setCode(mail.code.toLowerCase());
    await rig.engine.confirm();
    const [stepUp] = rig.mine('/v2/account/step-up');
    expect(stepUp!.body).toMatchObject({ code: mail.code.toUpperCase(), challengeId: state.challenge!.challengeId });
    expect(rig.account.username).toBe('mailed-d');
    rig.engine.close();
  });

  it('a failed change keeps the prompt, its error and the code; the retry sends the code again', async () => {
    const taken = owner();
    const rig = owner({ totpSecret: 'JBSWY3DPEHPK3PXP', recoveryCodes: ['AAAA1111BBBB2222', 'CCCC3333DDDD4444'] });
    await rig.engine.load();
    await rig.engine.ask(profilePrompt(rig, taken.account.username!));
    rig.engine.setCode('aaaa1111bbbb2222');
    await rig.engine.confirm();
    expect(rig.engine.getState()).toMatchObject({ error: 'username_unavailable', code: 'AAAA1111BBBB2222', recentGrant: null });
    expect(rig.engine.getState().prompt).not.toBeNull();

    // The grant of that code was used once and is not kept: the retry proves again.
    rig.engine.setCode('CCCC3333DDDD4444');
    await rig.engine.confirm();
    const sent = rig.mine('/v2/account/step-up');
    expect(sent.map((r) => (r.body as { code: string }).code)).toEqual(['AAAA1111BBBB2222', 'CCCC3333DDDD4444']);
    expect(rig.engine.getState().error).toBe('username_unavailable');
  });

  it('a failed change with a recent grant retries with that same grant', async () => {
    const rig = owner({ totpSecret: 'JBSWY3DPEHPK3PXP' });
    await rig.engine.load();
    await rig.engine.ask(profilePrompt(rig, 'warm-e'));
    rig.engine.setCode(totp('JBSWY3DPEHPK3PXP', Date.now()));
    await rig.engine.confirm();
    const grants: string[] = [];
    let fail = true;
    await rig.engine.ask({
      action: 'mfa_recovery',
      label: 'x',
      run: async (grant) => {
        grants.push(grant);
        if (fail) throw new Error('lost');
        await rig.requests.mfaRecovery(grant);
      },
    });
    await rig.engine.confirm();
    expect(rig.engine.getState().error).toBe('server_error');
    fail = false;
    await rig.engine.confirm();
    expect(grants).toHaveLength(2);
    expect(grants[0]).toBe(grants[1]);
    expect(rig.engine.getState().prompt).toBeNull();
    expect(rig.mine('/v2/account/step-up')).toHaveLength(1);
  });

  it('runs one action at a time', async () => {
    const rig = owner();
    await rig.engine.load();
    const first = rig.engine.ask(profilePrompt(rig, 'single-f'));
    await rig.engine.ask(profilePrompt(rig, 'other-f'));
    await first;
    expect(rig.engine.getState().prompt!.action).toBe('profile:single-f');
    expect(rig.mine('/v2/account/step-up/recent')).toHaveLength(1);
  });

  it('shows the listed codes as themselves and any other as server_error', () => {
    expect(accountErrorCode(new Error('x'))).toBe('server_error');
    expect(accountErrorCode('email_delivery_failed')).toBe('email_delivery_failed');
    expect(accountErrorCode('host_busy')).toBe('server_error');
  });
});

describe('account changes', () => {
  it('confirming only the old address keeps the change open with that side verified', async () => {
    const rig = owner();
    await rig.engine.load();
    const target = `moved${accounts}@example.test`;
    let change: EmailChange | null = null;
    await rig.engine.ask({
      action: `email_change:${target}`,
      label: 'x',
      run: async (grant) => {
        change = await rig.requests.startEmailChange(target, grant, 'en');
      },
    });
    await rig.engine.sendMail();
    rig.engine.setCode(server.mailbox.latest(rig.account.email)!.code);
    await rig.engine.confirm();
    expect(change).not.toBeNull();
    const oldCode = server.mailbox.find((m) => m.purpose === 'email_change_old' && m.to === rig.account.email)[0]!.code;
    const answer = await rig.requests.confirmEmailChange(change!.changeId, 'old', ` ${oldCode.toLowerCase()} `);
    expect(answer.complete).toBe(false);
    const merged = mergeEmailChange(change!, answer);
    expect(merged).toMatchObject({ oldVerified: true, newVerified: false });
    const newCode = server.mailbox.find((m) => m.purpose === 'email_change_new' && m.to === target)[0]!.code;
    const done = await rig.requests.confirmEmailChange(change!.changeId, 'new', newCode);
    expect(done).toMatchObject({ complete: true, email: target });
  });

  it('an administrator without an authenticator cannot require one; the organization itself is never removable', async () => {
    const rig = owner();
    server.model.addOrganization(rig.account.id);
    const member = owner();
    member.account.organizationId = rig.account.id;
    await rig.engine.load();
    const status = rig.engine.getState().status!;
    expect(organizationMfaAllowed(status)).toBe(false);
    expect(removableMembers(status).map((m) => m.id)).toEqual([member.account.id]);
    expect(organizationMfaAllowed({ ...status, mfa: { ...status.mfa, enabled: true } })).toBe(true);
  });

  it.each([
    ['ABCD1234EFGH5678', 'ABCD-1234-EFGH-5678'],
    ['ABCD-1234-EFGH-5678', 'ABCD-1234-EFGH-5678'],
    ['ABCDEF', 'ABCD-EF'],
  ])('shows recovery code %s as %s', (code, shown) => {
    expect(formatRecoveryCode(code)).toBe(shown);
  });
});
