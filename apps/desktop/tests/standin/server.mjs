// A stand-in for the control server that the front end talks to: JSON over HTTP on
// 127.0.0.1 under four origins (primary, secondary, public web, legacy) sharing one model,
// the signaling and files WebSockets, faults a test sets per route, and a log of everything.
import { createServer } from 'node:http';
import { ControlModel } from './model.mjs';
import { Faults } from './faults.mjs';
import { EventLog, Mailbox } from './records.mjs';
import { SocketHub } from './sockets.mjs';
import { HttpError, authFailed, badRequest, fail, toClock } from './util.mjs';

export const SERVER_NAMES = ['primary', 'secondary', 'web', 'legacy'];
const BODY_LIMIT = 1024 * 1024;
const PREFLIGHT_METHODS = 'GET, POST, PUT, PATCH, DELETE';
const PREFLIGHT_HEADERS = 'authorization, content-type';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The route table. `auth`: "bearer" needs a live token; `proof`: the body's `proof` must be a
// device proof over a fresh challenge. Handlers answer the JSON body of a 200 answer.
function routes(model, state) {
  const m = model;
  return [
    ['GET', '/health', {}, () => ({ status: 'ok', protocolVersion: 2 })],
    ['POST', '/v2/devices/challenge', {}, () => m.issueChallenge('device')],
    [
      'POST',
      '/v2/guests',
      { proof: true },
      ({ body, device }) => {
        if (body.name !== '' || body.loginId !== '' || body.password !== '') authFailed();
        return m.guest({ deviceId: device.deviceId, name: device.deviceName || 'Desktop' });
      },
    ],
    ['POST', '/v2/accounts/email/request', { proof: true }, ({ body, device }) => m.accountEmailRequest(body, device)],
    [
      'POST',
      '/v2/accounts/email/verify',
      { proof: true },
      ({ body, device }) => {
        if (body.authVersion !== 2) fail(426, 'upgrade_required');
        return m.accountEmailVerify(body, device);
      },
    ],
    ['POST', '/v2/hosts/email/request', { proof: true }, ({ body }) => m.hostEmailRequest(body)],
    [
      'POST',
      '/v2/hosts/email/verify',
      { proof: true },
      ({ body, device }) => {
        if (body.authVersion !== 2) fail(426, 'upgrade_required');
        return m.hostEmailVerify(body, device);
      },
    ],
    ['POST', '/v2/auth/continue', { proof: true }, ({ body, device }) => m.continueLogin(body, device)],
    ['POST', '/v2/auth/cancel', { proof: true }, ({ body, device }) => m.cancelLogin(body, device)],
    ['POST', '/v2/accounts/refresh', { proof: true }, ({ body, device }) => m.refreshAccount(body, device)],
    ['POST', '/v2/hosts/refresh', { proof: true }, ({ body, device }) => m.refreshHost(body, device)],
    ['POST', '/v2/hosts/logout', { proof: true }, ({ body }) => m.logoutHost(body)],
    ['POST', '/v2/logout', { bearer: true }, ({ login }) => (m.logout(login), {})],
    ['POST', '/v2/email/status', {}, ({ body }) => m.mailStatus(body.requestKey)],
    ['GET', '/v2/me', { bearer: true }, ({ login }) => m.loginRecord(login)],
    ['POST', '/v2/presence', { bearer: true }, ({ login, body }) => m.presence(login, body)],
    ['PUT', '/v2/device-name', { bearer: true }, ({ login, body }) => m.deviceName(login, body)],
    ['PUT', '/v2/hosts/consent', { bearer: true }, ({ login, body }) => m.hostConsent(login, body)],
    ['PUT', '/v2/clipboard-consent', { bearer: true }, ({ login, body }) => m.exchangeConsent(login, body)],
    ['POST', '/v2/quick-shares', { bearer: true }, ({ login }) => m.createShare(login)],
    ['DELETE', '/v2/quick-shares', { bearer: true }, ({ login }) => m.deleteShare(login)],
    ['GET', '/v2/sessions', { bearer: true }, ({ login }) => m.listSessions(login)],
    ['POST', '/v2/sessions/quick', { bearer: true }, ({ login, body }) => m.quickSession(login, body)],
    ['POST', '/v2/sessions/managed-challenge', { bearer: true }, ({ login, body }) => m.managedChallenge(login, body)],
    ['POST', '/v2/sessions/managed', { bearer: true }, ({ login, body }) => m.managedSession(login, body)],
    ['POST', '/v2/sessions/:id/reconnect', { bearer: true }, ({ login, body, id }) => m.reconnect(login, id, body)],
    ['GET', '/v2/sessions/:id/status', { bearer: true }, ({ login, id }) => m.status(login, id)],
    ['POST', '/v2/sessions/:id/ready', { bearer: true }, ({ login, id }) => m.ready(login, id)],
    ['POST', '/v2/sessions/:id/end', { bearer: true }, ({ login, id }) => m.endByCaller(login, id)],
    ['PUT', '/v2/sessions/:id/input-owner', { bearer: true }, ({ login, body, id }) => m.inputOwner(login, id, body)],
    ['POST', '/v2/sessions/:id/ice-servers', { bearer: true }, ({ login, body, id }) => m.iceServersFor(login, id, body)],
    ['POST', '/v2/sessions/:id/file-ticket', { bearer: true }, ({ login, id }) => m.ticket(login, 'files', id)],
    ['POST', '/v2/signaling-ticket', { bearer: true }, ({ login }) => m.ticket(login, 'signaling')],
    [
      'POST',
      '/v2/signaling-interrupted',
      { bearer: true },
      ({ login, body }) => {
        if (typeof body.transportId !== 'string') badRequest('transportId');
        state.interrupted.push({ loginId: login.id, transportId: body.transportId });
        return {};
      },
    ],
    ['POST', '/v2/identities/:id/service-update', { bearer: true }, ({ login, body, id }) => m.serviceUpdate(login, id, body)],
    ['POST', '/v2/service-updates/:id/cancel', { bearer: true }, ({ login, id }) => m.cancelServiceUpdate(login, id)],
    ['GET', '/v2/identities', { bearer: true }, ({ login }) => m.listIdentities(login)],
    ['POST', '/v2/identities', { bearer: true }, ({ login, body }) => m.createIdentity(login, body)],
    ['PATCH', '/v2/identities/:id', { bearer: true }, ({ login, body, id }) => m.patchIdentity(login, id, body)],
    ['DELETE', '/v2/identities/:id', { bearer: true }, ({ login, body, id }) => m.deleteIdentity(login, id, body)],
    ['POST', '/v2/identities/:id/password', { bearer: true }, ({ login, body, id }) => m.identityPassword(login, id, body)],
    ['POST', '/v2/identities/:id/revoke', { bearer: true }, ({ login, body, id }) => m.revokeIdentity(login, id, body)],
    ['GET', '/v2/account/security', { bearer: true }, ({ login }) => m.security(login)],
    ['POST', '/v2/account/step-up/recent', { bearer: true, proof: true }, ({ login, body }) => m.stepUpRecent(login, body)],
    ['POST', '/v2/account/step-up/email', { bearer: true, proof: true }, ({ login, body }) => m.stepUpEmail(login, body)],
    ['POST', '/v2/account/step-up', { bearer: true, proof: true }, ({ login, body }) => m.stepUp(login, body)],
    ['PUT', '/v2/account/profile', { bearer: true }, ({ login, body }) => m.profile(login, body)],
    ['POST', '/v2/account/email-change', { bearer: true }, ({ login, body }) => m.emailChange(login, body)],
    ['POST', '/v2/account/email-change/confirm', { bearer: true }, ({ login, body }) => m.emailChangeConfirm(login, body)],
    ['POST', '/v2/account/mfa/setup', { bearer: true }, ({ login, body }) => m.mfaSetup(login, body)],
    ['POST', '/v2/account/mfa/confirm', { bearer: true }, ({ login, body }) => m.mfaConfirm(login, body)],
    ['POST', '/v2/account/mfa/recovery', { bearer: true }, ({ login, body }) => m.mfaRecovery(login, body)],
    ['POST', '/v2/account/mfa/disable', { bearer: true }, ({ login, body }) => m.mfaDisable(login, body)],
    ['POST', '/v2/account/organization', { bearer: true }, ({ login, body }) => m.organization(login, body)],
    ['POST', '/v2/usage/counters', { bearer: true }, ({ login, body }) => m.usageCounters(login, body)],
  ].map(([method, path, auth, handler]) => {
    const source = path.split('/').map((part) => (part === ':id' ? '([^/]+)' : part)).join('/');
    return { method, pattern: new RegExp(`^${source}$`), path, auth, handler };
  });
}

function portList(ports) {
  if (ports === undefined) return [0, 0, 0, 0];
  const list = Array.isArray(ports) ? ports : SERVER_NAMES.map((name) => ports[name] ?? 0);
  if (list.length !== 4 || !list.every((p) => Number.isInteger(p) && p >= 0 && p < 65536)) {
    throw new TypeError('ports: four port numbers (primary, secondary, web, legacy); 0 picks a free one');
  }
  return list;
}

const bearerOf = (req) => {
  const value = req.headers.authorization;
  return typeof value === 'string' && value.startsWith('Bearer ') ? value.slice(7) : null;
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > BODY_LIMIT) return { tooLarge: true };
    chunks.push(chunk);
  }
  return { text: Buffer.concat(chunks).toString('utf8') };
}

// Starts the listeners. Options: `ports` (four numbers, or {primary, secondary, web, legacy};
// 0 = ephemeral), `pageOrigins` (origins allowed by CORS and on the sockets), `clock`
// (now() in ms; the wall clock when absent), `leaseMs` (of every new session, default 8000),
// `features` (announced beside endToEnd on the signaling socket), `iceServers` and
// `fileIceServers` (the answer for the purpose "files"; `iceServers` when absent).
export async function startControlServer(options = {}) {
  const { pageOrigins = [], leaseMs = 8000, features = {}, iceServers = [], fileIceServers = null } = options;
  const clock = toClock(options.clock);
  const ports = portList(options.ports);
  const log = new EventLog();
  const mailbox = new Mailbox();
  const faults = new Faults();
  const model = new ControlModel({ clock, leaseMs, features, iceServers, fileIceServers });
  model.mailbox = mailbox;
  const state = { interrupted: [] };
  model.interrupted = state.interrupted;
  const sockets = new SocketHub({ model, log, features: model.features, pageOrigins });
  // As a server reports its own transport: connected while both ends hold an
  // authenticated signaling socket.
  model.relayConnected = (session) =>
    [session.hostLoginId, session.controllerLoginId].every((loginId) => sockets.list({ kind: 'signaling', loginId, authenticated: true, open: true }).length > 0);
  const table = routes(model, state);

  const corsHeaders = (origin) =>
    origin !== undefined && pageOrigins.includes(origin)
      ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Expose-Headers': 'date' }
      : {};

  const baseHeaders = (origin, skew = 0) => ({
    Date: new Date(clock.now() + skew).toUTCString(),
    'Cache-Control': 'no-store',
    Vary: 'Origin',
    ...corsHeaders(origin),
  });

  // Answers a body with the fault's overrides of length and transfer form.
  const send = (res, status, headers, payload, fault) => {
    if (fault?.chunked !== undefined) {
      res.writeHead(status, { ...headers, 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' });
      const total = Number(fault.chunked);
      const core = '{"status":"ok","protocolVersion":2}';
      const text = total >= core.length ? core.slice(0, -1) + ' '.repeat(total - core.length) + '}' : ' '.repeat(total);
      for (let i = 0; i < text.length; i += 1024) res.write(text.slice(i, i + 1024));
      res.end();
      return;
    }
    const bytes = Buffer.from(payload, 'utf8');
    if (fault?.contentLength !== undefined) {
      res.writeHead(status, { ...headers, 'Content-Length': String(fault.contentLength) });
      res.end(bytes, () => {
        if (String(bytes.length) !== String(fault.contentLength)) res.socket?.destroy();
      });
      return;
    }
    res.writeHead(status, { ...headers, 'Content-Length': bytes.length });
    res.end(bytes);
  };

  const run = (route, params, ctx) => {
    if (route.auth.bearer) ctx.login = model.authenticate(ctx.bearer);
    if (route.auth.proof) ctx.device = model.checkProof(ctx.body.proof, 'device');
    ctx.id = params[0];
    return route.handler(ctx);
  };

  const answer = async (req, res, server) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = url.pathname;
    const method = req.method ?? 'GET';
    const origin = req.headers.origin;
    const bearer = bearerOf(req);
    const read = await readBody(req);
    let body = null;
    let parsed = true;
    if (read.text) {
      try {
        body = JSON.parse(read.text);
      } catch {
        parsed = false;
        body = read.text;
      }
    }
    const entry = log.push({ type: 'request', server, method, path, origin: origin ?? null, bearer, body, at: clock.now(), headers: { ...req.headers } });
    const headers = baseHeaders(origin);

    if (method === 'OPTIONS') {
      const allowed = origin !== undefined && pageOrigins.includes(origin);
      entry.status = allowed ? 204 : 403;
      res.writeHead(entry.status, {
        ...headers,
        ...(allowed
          ? { 'Access-Control-Allow-Methods': PREFLIGHT_METHODS, 'Access-Control-Allow-Headers': PREFLIGHT_HEADERS, 'Access-Control-Max-Age': '600' }
          : {}),
        'Content-Length': 0,
      });
      res.end();
      return;
    }

    const fault = faults.take(method, path, server);
    if (fault?.hold) await faults.hold(fault);
    if (fault?.delay) await sleep(Number(fault.delay));
    const skewed = baseHeaders(origin, Number(fault?.dateSkew ?? 0));

    if (fault && (fault.status !== undefined || fault.body !== undefined || fault.raw !== undefined || fault.redirect !== undefined)) {
      if (fault.redirect !== undefined) {
        entry.status = fault.status ?? 302;
        send(res, entry.status, { ...skewed, Location: fault.redirect, 'Content-Type': 'application/json' }, '{}', fault);
      } else if (fault.raw !== undefined) {
        entry.status = fault.status ?? 200;
        send(res, entry.status, { ...skewed, 'Content-Type': 'text/html; charset=utf-8' }, String(fault.raw), fault);
      } else {
        entry.status = fault.status ?? 200;
        const text = typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body ?? {});
        send(res, entry.status, { ...skewed, 'Content-Type': 'application/json' }, text, fault);
      }
      return;
    }

    let status = 200;
    let result;
    try {
      if (read.tooLarge) fail(413, 'payload_too_large');
      if (!parsed) badRequest('body');
      if (body !== null && !isObject(body)) badRequest('body');
      const route = table.find((r) => r.method === method && r.pattern.test(path));
      if (!route) fail(404, 'not_found');
      const params = route.pattern.exec(path).slice(1).map(decodeURIComponent);
      const ctx = { body: body ?? {}, bearer, origin, server, req };
      if (bearer && !route.auth.bearer) {
        const id = model.tokens.get(bearer);
        if (id) ctx.login = model.logins.get(id);
      }
      result = run(route, params, ctx);
      entry.loginId = ctx.login?.id ?? null;
    } catch (error) {
      if (!(error instanceof HttpError)) {
        status = 500;
        result = { error: 'server_error' };
        entry.exception = String(error?.stack ?? error);
      } else {
        status = error.status;
        result = error.body();
      }
    }
    entry.status = status;
    if (fault?.holdAnswer) await faults.hold(fault);
    if (fault?.lost) {
      entry.lost = true;
      res.socket?.destroy();
      return;
    }
    send(res, status, { ...skewed, 'Content-Type': 'application/json' }, JSON.stringify(result ?? {}), fault);
  };

  const listeners = [];
  const origins = {};
  try {
    for (const [index, name] of SERVER_NAMES.entries()) {
      const http = createServer((req, res) => {
        answer(req, res, name).catch((error) => {
          log.push({ type: 'error', server: name, error: String(error?.stack ?? error), at: clock.now() });
          if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end('{"error":"server_error"}');
        });
      });
      http.on('upgrade', (req, socket, head) => sockets.upgrade(req, socket, head, name));
      // A fixed port another test file's process is still letting go of answers
      // EADDRINUSE for a moment; the listen is tried again for up to 15 s.
      for (let attempt = 0; ; attempt += 1) {
        try {
          await new Promise((resolve, reject) => {
            http.once('error', reject);
            http.listen(ports[index], '127.0.0.1', () => {
              http.off('error', reject);
              resolve();
            });
          });
          break;
        } catch (error) {
          if (error?.code !== 'EADDRINUSE' || ports[index] === 0 || attempt >= 60) throw error;
          await new Promise((resolve) => setTimeout(resolve, 250));
        }
      }
      listeners.push(http);
      origins[name] = `http://127.0.0.1:${http.address().port}`;
    }
  } catch (error) {
    for (const http of listeners) http.close();
    throw error;
  }

  let closed = false;
  return {
    origins,
    model,
    faults,
    mailbox,
    log,
    sockets,
    clock,
    interrupted: state.interrupted,
    async close() {
      if (closed) return;
      closed = true;
      faults.clear();
      sockets.closeAll();
      await Promise.all(
        listeners.map(
          (http) =>
            new Promise((resolve) => {
              http.close(() => resolve());
              http.closeAllConnections();
            }),
        ),
      );
    },
  };
}
