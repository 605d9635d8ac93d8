// The stand-in control server's state, in memory and on an injected clock: logins and
// tokens, accounts, identities, mail, login flows, refresh rotation, shares, sessions,
// account security, usage counters and socket tickets. Every expiry is judged when a value
// is read, against clock.now(); nothing runs on timers.
import { HttpError, TOKEN43, authFailed, badRequest, checkSignature, fail, randomCode, randomDigits, base32Encode, token43, totp, uuid } from './util.mjs';
import { randomBytes } from 'node:crypto';

export const CHALLENGE_MS = 60000;
export const TICKET_MS = 30000;
export const REFRESH_RETRY_MS = 120000;
export const COOLDOWN_MS = 5000;
export const MAIL_MS = 600000;
export const MAIL_RETRY_SECONDS = 60;
export const FLOW_MS = 600000;
export const HANDOFF_MS = 30000;
export const GRANT_MS = 300000;
export const RECENT_MS = 300000;
export const LOGIN_MS = 86400000;
export const SHARE_MS = 43200000;
export const SESSION_MS = 43200000;
export const PRESENCE_MS = 30000;
export const MAX_FILE_BYTES = 262144000;
// The policy class that lets files take relayed routes.
export const RELAY_POLICY = 'relay-allowed';

const USERNAME = /^[a-z][a-z0-9._-]{2,31}$/;
const ROUTES = new Set(['none', 'direct', 'wss', 'turn']);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v, max = 1024) => typeof v === 'string' && v.length <= max;
const safeCount = (v) => Number.isSafeInteger(v) && v >= 0;
const lower = (v) => (typeof v === 'string' ? v.trim().toLowerCase() : '');

export class ControlModel {
  constructor({ clock, leaseMs = 8000, features = {}, iceServers = [], fileIceServers = null }) {
    this.clock = clock;
    this.leaseMs = leaseMs;
    this.features = { ...features };
    this.iceServers = iceServers;
    // The answer for {"purpose": "files"} (a TURN server for the file route); the general list when null.
    this.fileIceServers = fileIceServers;
    this.logins = new Map(); // id -> login
    this.tokens = new Map(); // bearer token -> login id
    this.accounts = new Map();
    this.identities = new Map();
    this.challenges = new Map();
    this.mails = new Map(); // request key -> mail
    this.mailsByChallenge = new Map();
    this.flows = new Map();
    this.accountRefresh = new Map(); // current refresh token -> account id
    this.refreshRetries = new Map(); // used refresh token -> {next, at, answer}
    this.hostRefresh = new Map(); // refresh token -> identity id
    this.shares = new Map(); // quick id -> share
    this.sessions = new Map();
    this.cooldowns = new Map(); // controller login : quick id -> until
    this.grants = new Map();
    this.recent = new Map(); // login id -> time of the last step-up
    this.mfaSetups = new Map();
    this.emailChanges = new Map();
    this.organizations = new Map();
    this.invitations = new Map();
    this.usage = new Map(); // bucket key -> bucket
    this.tickets = new Map();
    this.statusScripts = new Map(); // session id -> answers for the next status reads
    this.mailbox = null; // set by the server
    this.onSessionChange = () => {};
    // Whether the relay reaches both logins of a session; the socket hub answers it.
    this.relayConnected = () => false;
  }

  now() {
    return this.clock.now();
  }

  // Adds capabilities to the "authenticated" message of later signaling sockets.
  setFeatures(features) {
    Object.assign(this.features, features);
    return { endToEnd: 1, ...this.features };
  }

  setIceServers(list) {
    if (!Array.isArray(list)) throw new TypeError('ICE servers: a list');
    this.iceServers = list;
    return list;
  }

  // --- logins and tokens --------------------------------------------------------------

  makeLogin({ kind, accountId = null, identityId = null, deviceId, name, accessMode, epoch = 1 }) {
    const login = {
      id: uuid(),
      kind,
      ownerId: accountId,
      identityId,
      deviceId,
      name,
      epoch,
      expiresAt: this.now() + LOGIN_MS,
      consent: false,
      desktopReady: false,
      ...(accessMode ? { accessMode } : {}),
      token: token43(),
      revoked: null,
      presenceAt: null,
      exchange: { enabled: false, imageEnabled: false, fileEnabled: false },
      takeoverAt: undefined,
    };
    this.logins.set(login.id, login);
    this.tokens.set(login.token, login.id);
    return login;
  }

  loginRecord(login) {
    const record = {
      id: login.id,
      kind: login.kind,
      ownerId: login.ownerId,
      identityId: login.identityId,
      deviceId: login.deviceId,
      name: login.name,
      epoch: login.epoch,
      expiresAt: login.expiresAt,
      consent: login.consent,
      desktopReady: login.desktopReady,
    };
    if (login.accessMode) record.accessMode = login.accessMode;
    if (login.takeoverAt !== undefined) record.takeoverAt = login.takeoverAt;
    return record;
  }

  authResult(login, extra = {}) {
    const result = { token: login.token, login: this.loginRecord(login) };
    if (extra.refreshToken) result.refreshToken = extra.refreshToken;
    const account = login.ownerId ? this.accounts.get(login.ownerId) : null;
    if (account && login.kind !== 'guest') result.ownerName = account.email;
    const identity = login.identityId ? this.identities.get(login.identityId) : null;
    if (identity) result.identityName = identity.name;
    return result;
  }

  live(login) {
    return login && !login.revoked && login.expiresAt > this.now();
  }

  // The login of a bearer token, or the refusal: 401 "authentication_failed", or the
  // revocation the login carries.
  authenticate(token) {
    const id = token ? this.tokens.get(token) : undefined;
    const login = id ? this.logins.get(id) : undefined;
    if (!login || login.expiresAt <= this.now()) authFailed();
    if (login.revoked) throw new HttpError(401, login.revoked.error, login.revoked.reason);
    return login;
  }

  // Revokes a login: its token then answers 401 with this error (and reason).
  revokeLogin(loginId, error = 'session_revoked', reason) {
    const login = this.logins.get(loginId);
    if (!login) return false;
    login.revoked = { error, ...(reason !== undefined ? { reason } : {}) };
    for (const share of [...this.shares.values()]) if (share.loginId === loginId) this.shares.delete(share.id);
    return true;
  }

  logout(login) {
    this.revokeLogin(login.id, 'authentication_failed');
    for (const session of this.sessions.values()) {
      if (session.state !== 'ended' && this.roleOf(session, login.id)) this.finish(session, 'session_closed');
    }
  }

  // --- device proofs ------------------------------------------------------------------

  issueChallenge(purpose = 'device', extra = {}) {
    const id = uuid();
    const challenge = { id, text: `velto-proof:${purpose}:${id}:${token43()}`, issuedAt: this.now(), used: false, purpose, ...extra };
    this.challenges.set(id, challenge);
    return { id, text: challenge.text };
  }

  // Checks a proof and uses its challenge up; answers {deviceId, deviceName, publicKey,
  // challenge}. A proof that is missing, bad, reused, expired or of another purpose: 401.
  checkProof(proof, purpose = 'device') {
    if (!isObject(proof) || !str(proof.challengeId, 64) || !str(proof.publicKey) || !str(proof.signature)) authFailed();
    const challenge = this.challenges.get(proof.challengeId);
    if (!challenge || challenge.used || challenge.purpose !== purpose) authFailed();
    challenge.used = true;
    if (this.now() - challenge.issuedAt > CHALLENGE_MS) authFailed();
    const deviceId = checkSignature(proof.publicKey, proof.signature, challenge.text);
    if (!deviceId) authFailed();
    const deviceName = typeof proof.deviceName === 'string' ? proof.deviceName.trim().slice(0, 128) : '';
    return { deviceId, deviceName, publicKey: proof.publicKey, challenge };
  }

  // --- accounts and identities -----------------------------------------------------------

  // Adds an account: {email, username?, totpSecret?, recoveryCodes?}. Answers the account.
  addAccount({ email, username = null, totpSecret = null, recoveryCodes = [], organizationId = null } = {}) {
    if (!str(email, 254) || !email.includes('@')) throw new TypeError('account needs an e-mail address');
    if (this.accountByEmail(email)) fail(409, 'account_already_registered');
    const account = {
      id: uuid(),
      email: lower(email),
      username: username ? lower(username) : null,
      totpSecret,
      recoveryCodes: new Set(recoveryCodes.map((c) => c.toUpperCase())),
      organizationId,
    };
    this.accounts.set(account.id, account);
    return account;
  }

  accountByEmail(email) {
    const wanted = lower(email);
    for (const account of this.accounts.values()) if (account.email === wanted) return account;
    return null;
  }

  accountByName(name) {
    const wanted = lower(name);
    for (const account of this.accounts.values()) if (account.email === wanted || account.username === wanted) return account;
    return null;
  }

  // The account named by an e-mail address, or by a username whose matching e-mail agrees.
  namedAccount(name, matchingEmail) {
    if (typeof name !== 'string') return null;
    if (name.includes('@')) return this.accountByEmail(name);
    const account = this.accountByName(name);
    return account && account.email === lower(matchingEmail) ? account : null;
  }

  // Adds a managed identity of an account: {name, group?, username?, password}.
  addIdentity(accountId, { name, group = '', username = null, password, enabled = true, editable = true, shared = false } = {}) {
    if (!this.accounts.has(accountId)) throw new TypeError('no such account');
    if (username && [...this.identities.values()].some((i) => i.username === username)) fail(409, 'username_unavailable');
    const id = uuid();
    const identity = {
      id,
      accountId,
      loginId: username ?? `id-${id.slice(0, 8)}`,
      name,
      group,
      username,
      password,
      enabled,
      editable,
      shared,
      epoch: 1,
      reauthRequired: false,
      hostKey: null,
      serviceUpdate: undefined,
      serviceUpdateVersion: undefined,
      serviceUpdateOnline: undefined,
      deviceUpdate: undefined,
    };
    this.identities.set(id, identity);
    return identity;
  }

  hostLoginsOf(identityId) {
    return [...this.logins.values()].filter((l) => l.kind === 'host' && l.identityId === identityId && this.live(l));
  }

  // A host login of an identity, as its host helper would sign in; earlier host logins of the
  // identity are revoked with "host_login_replaced". Answers an `AuthResult`.
  loginHost(identityId, { deviceId = randomBytes(32).toString('hex'), name = 'Host', accessMode } = {}) {
    const identity = this.identities.get(identityId);
    if (!identity) throw new TypeError('no such identity');
    for (const old of this.hostLoginsOf(identityId)) this.revokeLogin(old.id, 'host_login_replaced');
    const login = this.makeLogin({ kind: 'host', accountId: identity.accountId, identityId, deviceId, name, accessMode, epoch: identity.epoch });
    const refreshToken = token43();
    this.hostRefresh.set(refreshToken, identityId);
    return this.authResult(login, { refreshToken });
  }

  // A simulated machine host of an identity: a live host login with access mode "machine",
  // present and ready, whose end-to-end public key is `hostPublicKey`; with `autoReady` its
  // managed sessions turn active at once, as a running service would make them.
  addMachineHost(identityId, { hostPublicKey, deviceId, name = 'Machine', desktopReady = true, autoReady = false } = {}) {
    const auth = this.loginHost(identityId, { deviceId, name, accessMode: 'machine' });
    const login = this.logins.get(auth.login.id);
    login.desktopReady = desktopReady;
    login.presenceAt = Infinity;
    login.simulated = true;
    login.autoReady = autoReady;
    if (hostPublicKey !== undefined) this.identities.get(identityId).hostKey = hostPublicKey;
    return this.authResult(login, { refreshToken: auth.refreshToken });
  }

  // Sets the end-to-end public key the server binds into managed sessions to the identity.
  setHostKey(identityId, hostPublicKey) {
    this.identities.get(identityId).hostKey = hostPublicKey;
  }

  // An owner login of an account on a device, as after a finished sign-in. Answers an
  // `AuthResult` with a fresh refresh token.
  loginOwner(accountId, { deviceId = randomBytes(32).toString('hex'), name = 'Desktop' } = {}) {
    const account = this.accounts.get(accountId);
    if (!account) throw new TypeError('no such account');
    return this.ownerAuth(account, deviceId, name, token43());
  }

  ownerAuth(account, deviceId, name, refreshToken) {
    for (const old of this.ownerLogins(account.id)) if (old.deviceId === deviceId) this.revokeLogin(old.id, 'session_revoked');
    const login = this.makeLogin({ kind: 'owner', accountId: account.id, deviceId, name });
    this.accountRefresh.set(refreshToken, account.id);
    return this.authResult(login, { refreshToken });
  }

  ownerLogins(accountId) {
    return [...this.logins.values()].filter((l) => l.kind === 'owner' && l.ownerId === accountId && this.live(l));
  }

  guest({ deviceId, name }) {
    return this.authResult(this.makeLogin({ kind: 'guest', deviceId, name }));
  }

  identityActive(identity) {
    let count = 0;
    for (const session of this.sessions.values()) {
      if (session.state === 'ended') continue;
      const host = this.logins.get(session.hostLoginId);
      if (host?.identityId === identity.id) count += 1;
    }
    return count;
  }

  identityRecord(identity) {
    const hosts = this.hostLoginsOf(identity.id);
    const host = hosts[hosts.length - 1];
    const online = Boolean(host && this.present(host));
    const record = {
      id: identity.id,
      loginId: identity.loginId,
      name: identity.name,
      group: identity.group,
      enabled: identity.enabled,
      epoch: identity.epoch,
      activeDevice: host ? host.deviceId : null,
      online,
      ready: online && host.desktopReady,
      activeConnections: this.identityActive(identity),
      shared: identity.shared,
      editable: identity.editable,
      reauthRequired: identity.reauthRequired,
    };
    if (identity.username) record.username = identity.username;
    const current = [...this.sessions.values()].find((s) => s.state !== 'ended' && s.peerBinding?.identityId === identity.id);
    record.connectionPresence = { ...(current ? { currentSessionId: current.id } : {}), otherControllers: [] };
    for (const key of ['serviceUpdate', 'serviceUpdateVersion', 'serviceUpdateOnline', 'deviceUpdate']) {
      if (identity[key] !== undefined) record[key] = identity[key];
    }
    return record;
  }

  present(login) {
    return this.live(login) && login.presenceAt !== null && this.now() - login.presenceAt <= PRESENCE_MS;
  }

  // Sets fields of an identity as the server would report them (online state aside).
  updateIdentity(identityId, patch) {
    const identity = this.identities.get(identityId);
    if (!identity) throw new TypeError('no such identity');
    Object.assign(identity, patch);
    return this.identityRecord(identity);
  }

  // --- mail ---------------------------------------------------------------------------------

  // One mail per request key: while the key's mail is valid the same receipt answers again,
  // marked `reused`. The code lands in the mailbox.
  mail(requestKey, { to, purpose, data = {} }) {
    if (!str(requestKey, 128) || requestKey.length < 16) badRequest('requestKey');
    const existing = this.mails.get(requestKey);
    if (existing && !existing.used && existing.expiresAt > this.now()) {
      if (existing.to !== to || existing.purpose !== purpose) badRequest('requestKey');
      return { ...this.receipt(existing), reused: true };
    }
    const mail = {
      requestKey,
      challengeId: uuid(),
      code: randomCode(8),
      to,
      purpose,
      data,
      expiresAt: this.now() + MAIL_MS,
      retryAfterSeconds: MAIL_RETRY_SECONDS,
      delivery: 'queued',
      used: false,
    };
    this.mails.set(requestKey, mail);
    this.mailsByChallenge.set(mail.challengeId, mail);
    this.mailbox?.push({ to, purpose, code: mail.code, challengeId: mail.challengeId, requestKey });
    return { ...this.receipt(mail), reused: false };
  }

  receipt(mail) {
    return {
      challengeId: mail.challengeId,
      expiresAt: mail.expiresAt,
      retryAfterSeconds: mail.retryAfterSeconds,
      delivery: mail.expiresAt <= this.now() ? 'expired' : mail.delivery,
      requestKey: mail.requestKey,
    };
  }

  // Moves a mail's delivery state ("queued", "sending", "processed").
  setDelivery(requestKey, delivery) {
    const mail = this.mails.get(requestKey);
    if (!mail) throw new TypeError('no such request key');
    if (!['queued', 'sending', 'processed'].includes(delivery)) throw new TypeError('bad delivery state');
    mail.delivery = delivery;
    return this.receipt(mail);
  }

  mailStatus(requestKey) {
    const mail = str(requestKey, 128) ? this.mails.get(requestKey) : undefined;
    if (!mail) fail(404, 'verification_invalid');
    return { ...this.receipt(mail), reused: false };
  }

  // Uses up the mailed code of a challenge; a wrong, used or expired code fails.
  useMail(challengeId, code, purposes, error = 'email_code_invalid') {
    const mail = str(challengeId, 64) ? this.mailsByChallenge.get(challengeId) : undefined;
    if (!mail || mail.used || !purposes.includes(mail.purpose) || mail.expiresAt <= this.now()) fail(400, error);
    if (typeof code !== 'string' || code.trim().toUpperCase() !== mail.code) fail(400, error);
    mail.used = true;
    return mail;
  }

  // --- sign-in --------------------------------------------------------------------------

  accountEmailRequest(body, device) {
    const intent = body.accountIntent;
    if (intent !== 'register' && intent !== 'sign_in') badRequest('accountIntent');
    if (!str(body.email, 254) || !body.email.trim()) badRequest('email');
    let to;
    if (intent === 'register') {
      if (!body.email.includes('@')) badRequest('email');
      if (this.accountByEmail(body.email)) fail(409, 'account_already_registered');
      const username = body.registrationUsername;
      if (username !== undefined && username !== null && username !== '') {
        if (!USERNAME.test(username)) fail(400, 'username_invalid');
        if (this.accountByName(username)) fail(409, 'username_unavailable');
      }
      to = lower(body.email);
    } else {
      const account = this.namedAccount(body.email.trim(), body.matchingEmail);
      if (!account) fail(404, 'account_not_registered');
      to = account.email;
    }
    return this.mail(body.requestKey, {
      to,
      purpose: intent === 'register' ? 'register' : 'sign_in',
      data: { username: body.registrationUsername || null, deviceId: device.deviceId },
    });
  }

  accountEmailVerify(body, device) {
    const mail = this.useMail(body.challengeId, body.code, ['register', 'sign_in']);
    let account = this.accountByEmail(mail.to);
    if (mail.purpose === 'register') {
      if (account) fail(409, 'account_already_registered');
      account = this.addAccount({ email: mail.to, username: mail.data.username });
    }
    if (!account) fail(404, 'account_not_registered');
    return this.loginOutcome(account, device, null);
  }

  // An `AuthResult`, or a flow when a second factor or a handoff stands in the way.
  loginOutcome(account, device, flow) {
    if (account.totpSecret && !flow?.mfaDone) return this.startFlow(account, device, 'mfa');
    const others = this.ownerLogins(account.id).filter((l) => l.deviceId !== device.deviceId);
    if (others.length > 0) {
      if (flow?.step === 'handoff') return null;
      return this.startFlow(account, device, 'handoff', flow);
    }
    return this.ownerAuth(account, device.deviceId, device.deviceName || 'Desktop', flow?.refreshToken ?? token43());
  }

  startFlow(account, device, step, previous) {
    const flow = {
      flowId: uuid(),
      flowSecret: token43(),
      step,
      accountId: account.id,
      deviceId: device.deviceId,
      expiresAt: this.now() + FLOW_MS,
      mfaDone: previous?.mfaDone ?? false,
    };
    if (step === 'handoff') {
      flow.deadline = this.now() + HANDOFF_MS;
      for (const other of this.ownerLogins(account.id)) if (other.deviceId !== device.deviceId) other.takeoverAt = flow.deadline;
    }
    this.flows.set(flow.flowId, flow);
    return this.flowRecord(flow);
  }

  flowRecord(flow) {
    const record = { flowId: flow.flowId, flowSecret: flow.flowSecret, step: flow.step, expiresAt: flow.expiresAt };
    if (flow.deadline !== undefined) record.deadline = flow.deadline;
    const others = this.ownerLogins(flow.accountId).filter((l) => l.deviceId !== flow.deviceId);
    record.activeConnections = [...this.sessions.values()].filter(
      (s) => s.state !== 'ended' && others.some((l) => this.roleOf(s, l.id)),
    ).length;
    return record;
  }

  takeFlow(body, device) {
    const flow = str(body.flowId, 64) ? this.flows.get(body.flowId) : undefined;
    if (!flow || flow.flowSecret !== body.flowSecret || flow.expiresAt <= this.now()) authFailed();
    if (device && flow.deviceId !== device.deviceId) authFailed();
    return flow;
  }

  continueLogin(body, device) {
    const flow = this.takeFlow(body, device);
    if (typeof body.refreshToken !== 'string' || !TOKEN43.test(body.refreshToken)) badRequest('refreshToken');
    const account = this.accounts.get(flow.accountId);
    if (!account) authFailed();
    if (flow.step === 'mfa') {
      if (!this.checkSecondFactor(account, body.code)) fail(400, 'verification_invalid');
      flow.mfaDone = true;
    } else if (flow.step === 'handoff') {
      if (body.immediate !== true && this.now() < flow.deadline) fail(409, 'account_transition_pending');
      for (const other of this.ownerLogins(account.id)) {
        if (other.deviceId === flow.deviceId) continue;
        for (const session of this.sessions.values()) {
          if (session.state !== 'ended' && this.roleOf(session, other.id)) this.finish(session, 'session_revoked');
        }
        this.revokeLogin(other.id, 'session_revoked', 'session_replaced');
      }
    }
    this.flows.delete(flow.flowId);
    flow.refreshToken = body.refreshToken;
    const outcome = this.loginOutcome(account, device, flow);
    return outcome ?? this.ownerAuth(account, device.deviceId, device.deviceName || 'Desktop', body.refreshToken);
  }

  cancelLogin(body, device) {
    const flow = this.takeFlow(body, device);
    this.flows.delete(flow.flowId);
    for (const login of this.ownerLogins(flow.accountId)) if (login.takeoverAt === flow.deadline) login.takeoverAt = undefined;
    return {};
  }

  // An authenticator code of the current or the previous step, or an unused recovery code.
  checkSecondFactor(account, code) {
    if (typeof code !== 'string' || !account.totpSecret) return false;
    const value = code.trim();
    const now = this.now();
    if (/^\d{6}$/.test(value) && (totp(account.totpSecret, now) === value || totp(account.totpSecret, now - 30000) === value)) return true;
    const recovery = value.toUpperCase().replace(/-/g, '');
    if (account.recoveryCodes.has(recovery)) {
      account.recoveryCodes.delete(recovery);
      return true;
    }
    return false;
  }

  // Rotation: the current refresh token with a fresh `nextRefreshToken` gives a new login
  // and makes the next token current. The same pair again within 120 s answers the same
  // result (an answer lost on the way); anything else fails.
  refreshAccount(body, device) {
    const { refreshToken, nextRefreshToken } = body;
    if (typeof refreshToken !== 'string' || typeof nextRefreshToken !== 'string' || !TOKEN43.test(nextRefreshToken)) authFailed();
    const retry = this.refreshRetries.get(refreshToken);
    if (retry) {
      if (retry.next === nextRefreshToken && this.now() - retry.at <= REFRESH_RETRY_MS && retry.deviceId === device.deviceId) {
        return retry.answer;
      }
      authFailed();
    }
    const accountId = this.accountRefresh.get(refreshToken);
    const account = accountId ? this.accounts.get(accountId) : undefined;
    if (!account || nextRefreshToken === refreshToken || this.accountRefresh.has(nextRefreshToken) || this.refreshRetries.has(nextRefreshToken)) {
      authFailed();
    }
    this.accountRefresh.delete(refreshToken);
    const answer = this.ownerAuth(account, device.deviceId, device.deviceName || 'Desktop', nextRefreshToken);
    this.refreshRetries.set(refreshToken, { next: nextRefreshToken, at: this.now(), answer, deviceId: device.deviceId });
    return answer;
  }

  hostEmailRequest(body) {
    const identity = this.hostIdentity(body);
    const account = this.accounts.get(identity.accountId);
    return this.mail(body.requestKey, { to: account.email, purpose: 'host', data: { identityId: identity.id } });
  }

  // The identity a host sign-in names: the owner (e-mail, or username with matching e-mail),
  // the sub-user name and the service password must all hold.
  hostIdentity(body) {
    const account = this.namedAccount(typeof body.owner === 'string' ? body.owner.trim() : null, body.matchingEmail);
    const name = lower(body.loginId);
    const identity = account
      ? [...this.identities.values()].find((i) => i.accountId === account.id && (i.username === name || i.loginId === name))
      : undefined;
    if (!identity || typeof body.password !== 'string' || body.password !== identity.password) authFailed();
    if (!identity.enabled) fail(403, 'identity_disabled');
    return identity;
  }

  hostEmailVerify(body, device) {
    const mail = this.useMail(body.challengeId, body.code, ['host']);
    const identity = this.identities.get(mail.data.identityId);
    if (!identity || body.password !== identity.password) authFailed();
    if (!identity.enabled) fail(403, 'identity_disabled');
    return this.loginHost(identity.id, { deviceId: device.deviceId, name: device.deviceName || 'Host' });
  }

  refreshHost(body, device) {
    const identityId = typeof body.refreshToken === 'string' ? this.hostRefresh.get(body.refreshToken) : undefined;
    const identity = identityId ? this.identities.get(identityId) : undefined;
    if (!identity) authFailed();
    if (identity.emailChanged?.has(body.refreshToken)) fail(401, 'account_email_changed');
    this.hostRefresh.delete(body.refreshToken);
    if (!identity.enabled) fail(403, 'identity_disabled');
    return this.loginHost(identity.id, { deviceId: device.deviceId, name: device.deviceName || 'Host' });
  }

  logoutHost(body) {
    const identityId = typeof body.refreshToken === 'string' ? this.hostRefresh.get(body.refreshToken) : undefined;
    if (!identityId) authFailed();
    this.hostRefresh.delete(body.refreshToken);
    for (const login of this.hostLoginsOf(identityId)) this.revokeLogin(login.id, 'session_revoked');
    return {};
  }

  // --- presence, consent, shares -----------------------------------------------------------

  presence(login, body) {
    if (typeof body.desktopReady !== 'boolean') badRequest('desktopReady');
    login.desktopReady = body.desktopReady;
    login.presenceAt = this.now();
    return this.loginRecord(login);
  }

  deviceName(login, body) {
    if (!str(body.name, 64) || !body.name.trim()) badRequest('name');
    login.name = body.name.trim();
    return this.loginRecord(login);
  }

  hostConsent(login, body) {
    if (login.kind !== 'host') fail(403, 'permission_denied');
    if (typeof body.enabled !== 'boolean') badRequest('enabled');
    login.consent = body.enabled;
    return {};
  }

  exchangeConsent(login, body) {
    for (const key of ['enabled', 'imageEnabled', 'fileEnabled']) if (typeof body[key] !== 'boolean') badRequest(key);
    login.exchange = { enabled: body.enabled, imageEnabled: body.imageEnabled, fileEnabled: body.fileEnabled };
    for (const session of this.sessions.values()) {
      if (session.hostLoginId === login.id && session.state !== 'ended') {
        session.clipboardAllowed = body.enabled;
        session.imageAllowed = body.imageEnabled;
        session.fileAllowed = body.fileEnabled;
      }
    }
    return {};
  }

  createShare(login) {
    if (login.kind === 'host') fail(403, 'permission_denied');
    for (const share of [...this.shares.values()]) if (share.loginId === login.id) this.shares.delete(share.id);
    let id;
    do id = randomDigits(9);
    while (this.shares.has(id));
    const share = { id, password: randomCode(8), expiresAt: this.now() + SHARE_MS, loginId: login.id };
    this.shares.set(id, share);
    return { id, password: share.password, expiresAt: share.expiresAt };
  }

  deleteShare(login) {
    for (const share of [...this.shares.values()]) if (share.loginId === login.id) this.shares.delete(share.id);
    return {};
  }

  // --- sessions --------------------------------------------------------------------------

  roleOf(session, loginId) {
    if (!session || !loginId || session.hostLoginId === session.controllerLoginId) return null;
    if (session.hostLoginId === loginId) return 'host';
    if (session.controllerLoginId === loginId) return 'controller';
    return null;
  }

  device(login) {
    return { id: login.deviceId, name: login.name };
  }

  makeSession({ host, controller, mode, shareId = null, extra = {} }) {
    const now = this.now();
    const session = {
      id: uuid(),
      hostLoginId: host.id,
      controllerLoginId: controller.id,
      mode,
      state: 'pending',
      reason: null,
      createdAt: now,
      expiresAt: now + SESSION_MS,
      startedAt: null,
      endedAt: null,
      hostDevice: this.device(host),
      controllerDevice: this.device(controller),
      authorizedUntil: now + SESSION_MS,
      concurrentControllers: 1,
      leaseMs: this.leaseMs,
      inputAllowed: true,
      hostAccessMode: host.accessMode === 'machine' ? 'machine' : 'interactive',
      shareId,
      clipboardAllowed: host.exchange.enabled,
      imageAllowed: host.exchange.imageEnabled,
      fileAllowed: host.exchange.fileEnabled,
      fileTransportPolicy: { version: 1, host: RELAY_POLICY, controller: RELAY_POLICY, maxFileBytes: MAX_FILE_BYTES },
      recoveredFrom: null,
      // Unset, the record reports whether the relay reaches both ends once it has reached
      // them (see sessionRecord); a test that sets it (updateSession) has it report that.
      peerTransportConnected: undefined,
      leaseFailure: undefined,
      ...extra,
    };
    this.sessions.set(session.id, session);
    this.onSessionChange(session);
    return session;
  }

  // The session as the server sends it: every field but the stand-in's own bookkeeping.
  sessionRecord(session) {
    const { leaseFailure, replacedBy, relayReached, ...record } = session;
    if (record.peerTransportConnected === undefined) {
      // The relay's state once it has reached both ends; before that the record says nothing.
      const connected = this.relayConnected(session);
      if (connected) session.relayReached = true;
      if (connected || relayReached) record.peerTransportConnected = connected;
    }
    for (const key of Object.keys(record)) if (record[key] === undefined) delete record[key];
    return structuredClone(record);
  }

  sessionOf(id, login) {
    const session = typeof id === 'string' ? this.sessions.get(id) : undefined;
    if (!session) fail(404, 'session_not_found');
    if (login && !this.roleOf(session, login.id)) fail(403, 'permission_denied');
    return session;
  }

  listSessions(login) {
    const identity = login.identityId ? this.identities.get(login.identityId) : null;
    if (identity && !identity.enabled) fail(403, 'identity_suspended');
    return { sessions: [...this.sessions.values()].filter((s) => s.state !== 'ended' && this.roleOf(s, login.id)).map((s) => this.sessionRecord(s)) };
  }

  quickSession(login, body) {
    const id = typeof body.id === 'string' ? body.id.replace(/[\s-]/g, '') : '';
    if (!/^\d{9}$/.test(id) || typeof body.password !== 'string') badRequest('id');
    const until = this.cooldowns.get(`${login.id}:${id}`);
    if (until !== undefined && this.now() < until) fail(429, 'connection_cooldown');
    const share = this.shares.get(id);
    const host = share ? this.logins.get(share.loginId) : undefined;
    if (!share || share.expiresAt <= this.now() || share.password !== body.password.toUpperCase() || !this.live(host)) {
      fail(403, 'share_expired_or_used');
    }
    if (host.id === login.id) fail(409, 'self_connection');
    if (!host.desktopReady) fail(409, 'desktop_unavailable');
    return this.sessionRecord(this.makeSession({ host, controller: login, mode: 'quick', shareId: id }));
  }

  ready(login, id) {
    const session = this.sessionOf(id, login);
    if (this.roleOf(session, login.id) !== 'host') fail(403, 'permission_denied');
    if (session.state === 'ended') fail(409, 'session_revoked');
    this.activate(session);
    return this.sessionRecord(session);
  }

  activate(session) {
    if (session.state === 'pending') {
      session.state = 'active';
      session.startedAt = this.now();
      this.onSessionChange(session);
    }
    return session;
  }

  // Makes a pending session active, as the host's ready call would.
  markReady(id) {
    return this.sessionRecord(this.activate(this.sessionOf(id)));
  }

  endByCaller(login, id) {
    const session = this.sessionOf(id, login);
    if (session.state === 'ended') return { reason: session.reason };
    const role = this.roleOf(session, login.id);
    const reason = role === 'host' ? 'ended_by_host' : 'ended_by_controller';
    if (session.mode === 'quick' && session.state === 'pending' && role === 'host' && session.shareId) {
      this.cooldowns.set(`${session.controllerLoginId}:${session.shareId}`, this.now() + COOLDOWN_MS);
    }
    this.finish(session, reason);
    return { reason };
  }

  finish(session, reason, leaseFailure) {
    if (session.state === 'ended') return session;
    session.state = 'ended';
    session.reason = reason;
    session.endedAt = this.now();
    session.leaseFailure = leaseFailure;
    this.onSessionChange(session);
    return session;
  }

  // Ends a session as the server would (a lease that lapsed, a revocation, ...).
  endSession(id, reason = 'session_closed', leaseFailure) {
    return this.sessionRecord(this.finish(this.sessionOf(id), reason, leaseFailure));
  }

  // Overwrites fields of a session record (also with values a client must refuse).
  updateSession(id, patch) {
    const session = this.sessionOf(id);
    Object.assign(session, patch);
    this.onSessionChange(session);
    return this.sessionRecord(session);
  }

  // The next status reads of a session answer these in turn: each an answer object, or
  // {status, error, reason?} for a failure.
  scriptStatus(id, answers) {
    this.statusScripts.set(id, [...(this.statusScripts.get(id) ?? []), ...answers]);
  }

  status(login, id) {
    const session = this.sessionOf(id, login);
    const script = this.statusScripts.get(id);
    if (script?.length) {
      const next = script.shift();
      if (next.error !== undefined && next.status !== undefined) throw new HttpError(next.status, next.error, next.reason);
      return next;
    }
    const answer = { id: session.id, state: session.state, reason: session.reason };
    if (session.leaseFailure !== undefined) answer.leaseFailure = session.leaseFailure;
    return answer;
  }

  inputOwner(login, id, body) {
    const session = this.sessionOf(id, login);
    if (this.roleOf(session, login.id) !== 'host') fail(403, 'permission_denied');
    if (typeof body.enabled !== 'boolean') badRequest('enabled');
    session.inputAllowed = body.enabled;
    this.onSessionChange(session);
    return {};
  }

  iceServersFor(login, id, body) {
    const session = this.sessionOf(id, login);
    if (session.state === 'ended') fail(409, 'session_revoked');
    if (body.purpose !== undefined && body.purpose !== 'files') badRequest('purpose');
    const list = body.purpose === 'files' && this.fileIceServers !== null ? this.fileIceServers : this.iceServers;
    return { iceServers: structuredClone(list) };
  }

  // --- managed sessions ----------------------------------------------------------------------

  ownedIdentity(login, identityId) {
    if (login.kind !== 'owner') fail(403, 'permission_denied');
    const identity = str(identityId, 100) ? this.identities.get(identityId) : undefined;
    if (!identity || identity.accountId !== login.ownerId) fail(403, 'permission_denied');
    return identity;
  }

  managedChallenge(login, body) {
    const identity = this.ownedIdentity(login, body.identityId);
    if (!str(body.publicKey)) badRequest('publicKey');
    return this.issueChallenge('managed', { identityId: identity.id, loginId: login.id });
  }

  // Checks a managed connection request and answers the binding's parts.
  managedTarget(login, body) {
    const identity = this.ownedIdentity(login, body.identityId);
    if (!identity.enabled) fail(403, 'identity_disabled');
    if (typeof body.password !== 'string' || body.password !== identity.password) authFailed();
    const peerProof = body.peerProof;
    if (!isObject(peerProof) || !str(peerProof.peerPublicKey) || !peerProof.peerPublicKey) authFailed();
    const proof = this.checkProof(peerProof, 'managed');
    if (proof.challenge.identityId !== identity.id || proof.challenge.loginId !== login.id) authFailed();
    const hosts = this.hostLoginsOf(identity.id);
    const host = hosts[hosts.length - 1];
    if (!host || !this.present(host)) fail(409, 'host_offline');
    if (!host.desktopReady) fail(409, 'desktop_unavailable');
    if (!identity.hostKey) fail(409, 'peer_binding_required');
    return { identity, host, proof, controllerPublicKey: peerProof.peerPublicKey };
  }

  managedSession(login, body, recoveredFrom = null) {
    const { identity, host, proof, controllerPublicKey } = this.managedTarget(login, body);
    const controllerDevice = { id: proof.deviceId, name: proof.deviceName || login.name };
    const session = this.makeSession({ host, controller: login, mode: 'managed', extra: { controllerDevice, recoveredFrom } });
    session.peerBinding = {
      version: 1,
      sessionId: session.id,
      hostLoginId: host.id,
      controllerLoginId: login.id,
      hostDeviceId: host.deviceId,
      controllerDeviceId: proof.deviceId,
      identityId: identity.id,
      identityEpoch: identity.epoch,
      hostPublicKey: identity.hostKey,
      controllerPublicKey,
    };
    if (host.simulated && host.autoReady) this.activate(session);
    return this.sessionRecord(session);
  }

  reconnect(login, id, body) {
    const old = this.sessionOf(id, login);
    if (old.mode !== 'managed' || this.roleOf(old, login.id) !== 'controller') fail(403, 'permission_denied');
    if (old.state !== 'ended') fail(409, 'session_active');
    if (old.replacedBy) fail(409, 'session_revoked');
    if (old.peerBinding?.identityId !== body.identityId) fail(403, 'permission_denied');
    const record = this.managedSession(login, body, old.id);
    old.replacedBy = record.id;
    return record;
  }

  // --- tickets -----------------------------------------------------------------------------

  ticket(login, kind, sessionId = null) {
    if (sessionId) {
      const session = this.sessionOf(sessionId, login);
      if (session.state === 'ended') fail(409, 'session_revoked');
    }
    const ticket = token43();
    this.tickets.set(ticket, { kind, loginId: login.id, sessionId, expiresAt: this.now() + TICKET_MS });
    return { ticket };
  }

  // Uses a ticket up: answers {loginId, sessionId} or null when it is not a live one of that kind.
  useTicket(ticket, kind) {
    const entry = typeof ticket === 'string' ? this.tickets.get(ticket) : undefined;
    if (!entry) return null;
    this.tickets.delete(ticket);
    if (entry.kind !== kind || entry.expiresAt < this.now() || !this.live(this.logins.get(entry.loginId))) return null;
    return entry;
  }

  // --- identities of an owner ------------------------------------------------------------------

  listIdentities(login) {
    if (login.kind !== 'owner') fail(403, 'permission_denied');
    return { identities: [...this.identities.values()].filter((i) => i.accountId === login.ownerId).map((i) => this.identityRecord(i)) };
  }

  checkServicePassword(password) {
    if (typeof password !== 'string') fail(400, 'service_password_weak');
    const length = [...password.normalize('NFC')].length;
    if (length < 15 || length > 64 || /[\u0000-\u001f\u007f]/.test(password)) fail(400, 'service_password_weak');
  }

  checkIdentityFields(body) {
    if (!str(body.name, 80) || !body.name.trim()) badRequest('name');
    if (body.group !== undefined && body.group !== null && !str(body.group, 80)) badRequest('group');
    if (body.username !== undefined && body.username !== null && body.username !== '' && !USERNAME.test(body.username)) fail(400, 'username_invalid');
  }

  createIdentity(login, body) {
    if (login.kind !== 'owner') fail(403, 'permission_denied');
    this.checkIdentityFields(body);
    this.checkServicePassword(body.password);
    const identity = this.addIdentity(login.ownerId, {
      name: body.name.trim(),
      group: (body.group ?? '').trim(),
      username: body.username || null,
      password: body.password,
    });
    return { identity: this.identityRecord(identity), password: body.password };
  }

  confirmActivity(identity, body) {
    const confirmed = body.confirmedActiveConnections;
    if (confirmed === undefined || confirmed === null) return;
    if (!safeCount(confirmed)) badRequest('confirmedActiveConnections');
    if (confirmed !== this.identityActive(identity)) fail(409, 'identity_activity_changed');
  }

  editableIdentity(login, id) {
    const identity = this.ownedIdentity(login, id);
    if (!identity.editable) fail(403, 'permission_denied');
    return identity;
  }

  patchIdentity(login, id, body) {
    const identity = this.editableIdentity(login, id);
    this.checkIdentityFields(body);
    if (typeof body.enabled !== 'boolean') badRequest('enabled');
    this.confirmActivity(identity, body);
    if (body.username && body.username !== identity.username) {
      if ([...this.identities.values()].some((i) => i !== identity && i.username === body.username)) fail(409, 'username_unavailable');
      identity.username = body.username;
    }
    identity.name = body.name.trim();
    identity.group = (body.group ?? '').trim();
    if (identity.enabled && !body.enabled) this.endIdentitySessions(identity, 'identity_suspended');
    identity.enabled = body.enabled;
    return {};
  }

  endIdentitySessions(identity, reason) {
    for (const session of this.sessions.values()) {
      const host = this.logins.get(session.hostLoginId);
      if (session.state !== 'ended' && host?.identityId === identity.id) this.finish(session, reason);
    }
  }

  deleteIdentity(login, id, body) {
    const identity = this.editableIdentity(login, id);
    this.confirmActivity(identity, body);
    this.dropHostAccess(identity);
    this.identities.delete(identity.id);
    return {};
  }

  dropHostAccess(identity) {
    this.endIdentitySessions(identity, 'session_revoked');
    for (const host of this.hostLoginsOf(identity.id)) this.revokeLogin(host.id, 'session_revoked');
    for (const [token, identityId] of [...this.hostRefresh]) if (identityId === identity.id) this.hostRefresh.delete(token);
  }

  identityPassword(login, id, body) {
    const identity = this.editableIdentity(login, id);
    this.checkServicePassword(body.password);
    if (typeof body.currentPassword === 'string' && body.currentPassword !== '') {
      if (body.currentPassword !== identity.password) authFailed();
    } else {
      this.useGrant(login, `identity_password:${identity.id}`, body.grant);
    }
    identity.password = body.password;
    return {};
  }

  revokeIdentity(login, id, body) {
    const identity = this.editableIdentity(login, id);
    this.useGrant(login, `identity_revoke:${identity.id}`, body.grant);
    this.confirmActivity(identity, body);
    this.dropHostAccess(identity);
    identity.epoch += 1;
    return {};
  }

  serviceUpdate(login, id, body) {
    const identity = this.editableIdentity(login, id);
    if (!str(body.requestId, 64)) badRequest('requestId');
    if (typeof body.password !== 'string' || body.password !== identity.password) authFailed();
    if (!identity.serviceUpdateVersion) fail(409, 'service_update_unsupported');
    if (identity.deviceUpdate && !['succeeded', 'failed', 'cancelled'].includes(identity.deviceUpdate.phase)) fail(409, 'service_update_busy');
    identity.deviceUpdate = { id: uuid(), phase: 'queued', release: identity.serviceUpdateVersion, expiresAt: this.now() + 3600000, canCancel: true };
    return {};
  }

  cancelServiceUpdate(login, updateId) {
    const identity = [...this.identities.values()].find((i) => i.deviceUpdate?.id === updateId);
    if (!identity || identity.accountId !== login.ownerId || login.kind !== 'owner') fail(403, 'permission_denied');
    if (!identity.deviceUpdate.canCancel) fail(409, 'service_update_already_started');
    identity.deviceUpdate = { ...identity.deviceUpdate, phase: 'cancelled', canCancel: false };
    return {};
  }

  // --- account security and step-up ------------------------------------------------------------

  ownerAccount(login) {
    if (login.kind !== 'owner') fail(403, 'permission_denied');
    const account = this.accounts.get(login.ownerId);
    if (!account) fail(403, 'account_unavailable');
    return account;
  }

  security(login) {
    const account = this.ownerAccount(login);
    const org = account.organizationId ? this.organizations.get(account.organizationId) : null;
    const administrator = Boolean(org && org.id === account.id);
    const invitations = [...this.invitations.values()].filter((inv) =>
      administrator ? inv.organizationId === org.id : inv.email === account.email,
    );
    return {
      email: account.email,
      username: account.username ?? '',
      ownedHostCount: [...this.identities.values()].filter((i) => i.accountId === account.id && this.hostLoginsOf(i.id).length > 0).length,
      mfa: { enabled: Boolean(account.totpSecret), required: Boolean(org?.requireMfa), available: true, recoveryRemaining: account.recoveryCodes.size },
      organization: {
        organizationId: org ? org.id : null,
        administrator,
        requireMfa: Boolean(org?.requireMfa),
        members: org
          ? [...this.accounts.values()].filter((a) => a.organizationId === org.id).map((a) => ({ id: a.id, email: a.email, enabled: true }))
          : [],
        invitations: invitations.map((inv) => ({ id: inv.id, email: inv.email, organizationId: inv.organizationId })),
      },
    };
  }

  grant(login, action) {
    const grant = token43();
    this.grants.set(grant, { loginId: login.id, action, expiresAt: this.now() + GRANT_MS, used: false });
    this.recent.set(login.id, this.now());
    return grant;
  }

  // A grant is good for one action of the login that earned it, once, for a few minutes.
  useGrant(login, action, grant) {
    const entry = typeof grant === 'string' ? this.grants.get(grant) : undefined;
    if (!entry || entry.used || entry.loginId !== login.id || entry.action !== action || entry.expiresAt <= this.now()) {
      fail(403, 'verification_invalid');
    }
    entry.used = true;
  }

  stepUpRecent(login, body) {
    this.ownerAccount(login);
    if (!str(body.action, 300)) badRequest('action');
    const at = this.recent.get(login.id);
    if (at !== undefined && this.now() - at <= RECENT_MS) return { required: false, grant: this.grant(login, body.action) };
    return { required: true };
  }

  stepUpEmail(login, body) {
    const account = this.ownerAccount(login);
    if (!str(body.action, 300)) badRequest('action');
    if (account.totpSecret) fail(409, 'mfa_already_enabled');
    return this.mail(body.requestKey, { to: account.email, purpose: 'step_up', data: { action: body.action, loginId: login.id } });
  }

  stepUp(login, body) {
    const account = this.ownerAccount(login);
    if (!str(body.action, 300)) badRequest('action');
    if (account.totpSecret) {
      if (!this.checkSecondFactor(account, body.code)) fail(400, 'verification_invalid');
    } else {
      const mail = this.useMail(body.challengeId, body.code, ['step_up'], 'verification_invalid');
      if (mail.data.action !== body.action || mail.data.loginId !== login.id) fail(400, 'verification_invalid');
    }
    return { grant: this.grant(login, body.action) };
  }

  profile(login, body) {
    const account = this.ownerAccount(login);
    if (typeof body.username !== 'string' || !USERNAME.test(body.username)) fail(400, 'username_invalid');
    this.useGrant(login, `profile:${body.username}`, body.grant);
    const holder = this.accountByName(body.username);
    if (holder && holder !== account) fail(409, 'username_unavailable');
    account.username = body.username;
    return {};
  }

  emailChange(login, body) {
    const account = this.ownerAccount(login);
    const email = lower(body.email);
    if (!str(body.email, 254) || !email.includes('@')) badRequest('email');
    this.useGrant(login, `email_change:${email}`, body.grant);
    if (email === account.email || this.accountByEmail(email)) fail(409, 'email_change_unavailable');
    const change = { changeId: uuid(), accountId: account.id, email, expiresAt: this.now() + MAIL_MS, oldVerified: false, newVerified: false };
    change.oldMail = this.mail(token43(), { to: account.email, purpose: 'email_change_old', data: { changeId: change.changeId } });
    change.newMail = this.mail(token43(), { to: email, purpose: 'email_change_new', data: { changeId: change.changeId } });
    this.emailChanges.set(change.changeId, change);
    const affectedHosts = [...this.identities.values()].filter((i) => i.accountId === account.id && this.hostLoginsOf(i.id).length > 0).length;
    return { changeId: change.changeId, expiresAt: change.expiresAt, affectedHosts, oldVerified: false, newVerified: false, oldMail: change.oldMail, newMail: change.newMail };
  }

  emailChangeConfirm(login, body) {
    const account = this.ownerAccount(login);
    const change = str(body.changeId, 64) ? this.emailChanges.get(body.changeId) : undefined;
    if (!change || change.accountId !== account.id || change.expiresAt <= this.now()) fail(400, 'verification_invalid');
    if (body.side !== 'old' && body.side !== 'new') badRequest('side');
    const receipt = body.side === 'old' ? change.oldMail : change.newMail;
    this.useMail(receipt.challengeId, body.code, [`email_change_${body.side}`], 'verification_invalid');
    change[body.side === 'old' ? 'oldVerified' : 'newVerified'] = true;
    const complete = change.oldVerified && change.newVerified;
    if (!complete) return { complete, oldVerified: change.oldVerified, newVerified: change.newVerified };
    if (this.accountByEmail(change.email)) fail(409, 'email_change_unavailable');
    account.email = change.email;
    this.emailChanges.delete(change.changeId);
    // Every host of the account signs in again with a code sent to the new address.
    for (const identity of this.identities.values()) {
      if (identity.accountId !== account.id) continue;
      for (const host of this.hostLoginsOf(identity.id)) this.revokeLogin(host.id, 'account_email_changed');
      identity.emailChanged = new Set([...this.hostRefresh].filter(([, id]) => id === identity.id).map(([t]) => t));
    }
    return { complete, oldVerified: true, newVerified: true, email: account.email };
  }

  mfaSetup(login, body) {
    const account = this.ownerAccount(login);
    this.useGrant(login, 'mfa_setup', body.grant);
    if (account.totpSecret) fail(409, 'mfa_already_enabled');
    const secret = base32Encode(randomBytes(20));
    const setup = { setupId: uuid(), accountId: account.id, secret, expiresAt: this.now() + MAIL_MS };
    this.mfaSetups.set(setup.setupId, setup);
    const uri = `otpauth://totp/Velto:${encodeURIComponent(account.email)}?secret=${secret}&issuer=Velto&algorithm=SHA1&digits=6&period=30`;
    return { setupId: setup.setupId, secret, uri, expiresAt: setup.expiresAt };
  }

  recoveryCodes(account) {
    const codes = Array.from({ length: 10 }, () => randomCode(16));
    account.recoveryCodes = new Set(codes);
    return codes;
  }

  mfaConfirm(login, body) {
    const account = this.ownerAccount(login);
    const setup = str(body.setupId, 64) ? this.mfaSetups.get(body.setupId) : undefined;
    if (!setup || setup.accountId !== account.id || setup.expiresAt <= this.now()) fail(400, 'verification_invalid');
    if (account.totpSecret) fail(409, 'mfa_already_enabled');
    const code = typeof body.code === 'string' ? body.code.trim() : '';
    const now = this.now();
    if (code !== totp(setup.secret, now) && code !== totp(setup.secret, now - 30000)) fail(400, 'verification_invalid');
    this.mfaSetups.delete(setup.setupId);
    account.totpSecret = setup.secret;
    return { codes: this.recoveryCodes(account) };
  }

  mfaRecovery(login, body) {
    const account = this.ownerAccount(login);
    this.useGrant(login, 'mfa_recovery', body.grant);
    if (!account.totpSecret) fail(409, 'mfa_not_enabled');
    return { codes: this.recoveryCodes(account) };
  }

  mfaDisable(login, body) {
    const account = this.ownerAccount(login);
    this.useGrant(login, 'mfa_disable', body.grant);
    if (!account.totpSecret) fail(409, 'mfa_not_enabled');
    const org = account.organizationId ? this.organizations.get(account.organizationId) : null;
    if (org?.requireMfa) fail(409, 'mfa_required');
    account.totpSecret = null;
    account.recoveryCodes = new Set();
    return {};
  }

  // Makes an account the administrator of its own organization (whose id is the account's).
  addOrganization(accountId, { requireMfa = false } = {}) {
    const account = this.accounts.get(accountId);
    if (!account) throw new TypeError('no such account');
    this.organizations.set(account.id, { id: account.id, requireMfa });
    account.organizationId = account.id;
    return account.id;
  }

  organization(login, body) {
    const account = this.ownerAccount(login);
    const { kind, target } = body;
    if (!str(kind, 32) || !str(target, 300)) badRequest('kind');
    this.useGrant(login, `organization:${kind}:${target}`, body.grant);
    const org = account.organizationId ? this.organizations.get(account.organizationId) : null;
    const admin = org && org.id === account.id;
    switch (kind) {
      case 'invite': {
        if (!admin) fail(403, 'permission_denied');
        const email = lower(target);
        if ([...this.invitations.values()].some((inv) => inv.email === email && inv.organizationId === org.id)) fail(409, 'organization_invite_exists');
        const member = this.accountByEmail(email);
        if (member?.organizationId) fail(409, 'organization_already_joined');
        const id = uuid();
        this.invitations.set(id, { id, email, organizationId: org.id });
        return {};
      }
      case 'accept': {
        const inv = this.invitations.get(target);
        if (!inv || inv.email !== account.email) fail(403, 'permission_denied');
        if (account.organizationId) fail(409, 'organization_already_joined');
        this.invitations.delete(inv.id);
        account.organizationId = inv.organizationId;
        return {};
      }
      case 'remove': {
        if (!admin || target === org.id) fail(403, 'permission_denied');
        const member = this.accounts.get(target);
        if (!member || member.organizationId !== org.id) fail(403, 'permission_denied');
        member.organizationId = null;
        return {};
      }
      case 'mfa': {
        if (!admin || (target !== 'true' && target !== 'false')) fail(403, 'permission_denied');
        if (target === 'true' && !account.totpSecret) fail(409, 'mfa_setup_required');
        org.requireMfa = target === 'true';
        return {};
      }
      case 'share': {
        const [identityId, value] = target.split(':');
        const identity = this.ownedIdentity(login, identityId);
        if (!org || (value !== 'true' && value !== 'false')) fail(403, 'permission_denied');
        identity.shared = value === 'true';
        return {};
      }
      default:
        badRequest('kind');
    }
  }

  // --- usage ----------------------------------------------------------------------------------

  // One total per bucket key, replaced by every report.
  usageCounters(login, body) {
    if (!Array.isArray(body.buckets) || (body.lan !== undefined && !Array.isArray(body.lan))) badRequest('buckets');
    const accepted = [];
    for (const bucket of body.buckets) {
      if (!isObject(bucket) || !str(bucket.sessionId, 100) || !Number.isSafeInteger(bucket.day) || !ROUTES.has(bucket.route)) continue;
      if (!['characters', 'clicks', 'files', 'bytes'].every((k) => safeCount(bucket[k]))) continue;
      const key = `${bucket.sessionId}:${bucket.day}:${bucket.route}`;
      const { sessionId, day, route, characters, clicks, files, bytes } = bucket;
      this.usage.set(key, { sessionId, day, route, characters, clicks, files, bytes, loginId: login.id });
      accepted.push(key);
    }
    return { accepted };
  }
}
