#!/usr/bin/env node
// The stand-in control server as a process, driven through a JSON control port.
//
//   node cli.mjs --ports=47801,47802,47803,47804 --page-origin=velto://localhost --control=47809
//                [--page-origin=...] [--lease-ms=8000] [--features='{"chat":1}']
//                [--ice-servers='[{"urls":"stun:127.0.0.1:3478"}]']
//
// Ports: primary, secondary, public web, legacy (0 = ephemeral). The clock is the wall clock
// plus an offset that the control port moves. When listening, one JSON line goes to stdout:
// {"origins": {"primary", "secondary", "web", "legacy"}, "control": "http://127.0.0.1:N"}.
//
// Control port (127.0.0.1 only; a request with an Origin header is refused with 403):
//   POST /control/fault   {fault fields of faults.mjs, "path" required}   -> {"id"}
//                         {"clear": id | "all"}                            -> {"cleared": n}
//                         {"release": id}                                  -> {"released": n}
//   POST /control/state   {"op": name, "args": [...]}                      -> {"result"}
//       ops: the model's addAccount, addIdentity, addOrganization, loginOwner, loginHost,
//       addMachineHost, setHostKey, updateIdentity, revokeLogin, setDelivery, markReady,
//       endSession, updateSession, scriptStatus, setFeatures, setIceServers;
//       "clock.now", "clock.advance" [ms], "clock.set" [ms];
//       "sockets.list" [filter], "sockets.push" [filter, frame], "sockets.close" [filter, code,
//       reason], "sockets.terminate" [filter]  (filter: {kind, loginId, sessionId})
//   GET  /control/mailbox [?to=address]   -> {"entries": [{to, purpose, code, challengeId, requestKey}]}
//   GET  /control/log [?since=index]      -> {"entries": [...], "next": index}
//   GET  /control/origins                 -> {"origins"}
// Errors: {"error": "invalid_request" | "not_found" | "unknown_op" | "op_failed", "reason"?}.
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';
import { startControlServer } from './server.mjs';
import { offsetClock } from './util.mjs';

const MODEL_OPS = [
  'addAccount',
  'addIdentity',
  'addOrganization',
  'loginOwner',
  'loginHost',
  'addMachineHost',
  'setHostKey',
  'updateIdentity',
  'revokeLogin',
  'setDelivery',
  'markReady',
  'endSession',
  'updateSession',
  'scriptStatus',
  'setFeatures',
  'setIceServers',
];

function parseArgs(argv) {
  const options = { pageOrigins: [], ports: [0, 0, 0, 0], control: 0, leaseMs: 8000, features: {}, iceServers: [] };
  for (const arg of argv) {
    const match = /^--([a-z-]+)=(.*)$/.exec(arg);
    if (!match) throw new Error(`unknown argument: ${arg}`);
    const [, name, value] = match;
    if (name === 'ports') options.ports = value.split(',').map((p) => Number(p));
    else if (name === 'page-origin') options.pageOrigins.push(...value.split(',').filter(Boolean));
    else if (name === 'control') options.control = Number(value);
    else if (name === 'lease-ms') options.leaseMs = Number(value);
    else if (name === 'features') options.features = JSON.parse(value);
    else if (name === 'ice-servers') options.iceServers = JSON.parse(value);
    else throw new Error(`unknown argument: --${name}`);
  }
  if (!Number.isInteger(options.control) || options.control < 0 || options.control > 65535) throw new Error('--control: a port number');
  return options;
}

// JSON text of a result: sets become lists, handles of sockets their public fields.
const replacer = (key, value) => {
  if (value instanceof Set) return [...value];
  if (value instanceof Map) return Object.fromEntries(value);
  if (key === 'hub' || key === 'ws') return undefined;
  return value;
};

async function readJson(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : {};
}

function socketInfo(handle) {
  const { id, kind, server, loginId, sessionId, transportId, authenticated, closed, closeCode, closeReason } = handle;
  return { id, kind, server, loginId, sessionId, transportId, authenticated, closed, closeCode, closeReason };
}

export async function main(argv = process.argv.slice(2)) {
  const options = parseArgs(argv);
  const clock = offsetClock(0);
  const server = await startControlServer({ ...options, clock });
  const { model, faults, sockets, mailbox, log } = server;

  const ops = {
    'clock.now': () => clock.now(),
    'clock.advance': (ms) => clock.advance(Number(ms)),
    'clock.set': (ms) => clock.set(Number(ms)),
    'sockets.list': (filter) => sockets.list(filter).map(socketInfo),
    'sockets.push': (filter, frame) => sockets.push(filter, frame),
    'sockets.close': (filter, code, reason) => sockets.list({ ...filter, open: true }).map((h) => h.close(code, reason)).length,
    'sockets.terminate': (filter) => sockets.list({ ...filter, open: true }).map((h) => h.terminate()).length,
  };
  for (const name of MODEL_OPS) ops[name] = (...args) => model[name](...args);

  const control = createServer(async (req, res) => {
    const reply = (status, body) => {
      const text = JSON.stringify(body, replacer);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      if (req.headers.origin !== undefined) return reply(403, { error: 'permission_denied' });
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      if (req.method === 'GET' && url.pathname === '/control/origins') return reply(200, { origins: server.origins });
      if (req.method === 'GET' && url.pathname === '/control/mailbox') {
        const to = url.searchParams.get('to');
        return reply(200, { entries: mailbox.find((m) => to === null || m.to === to) });
      }
      if (req.method === 'GET' && url.pathname === '/control/log') {
        const since = Number(url.searchParams.get('since') ?? 0) || 0;
        return reply(200, { entries: log.entries.slice(since), next: log.entries.length });
      }
      if (req.method !== 'POST' || (url.pathname !== '/control/fault' && url.pathname !== '/control/state')) {
        return reply(404, { error: 'not_found' });
      }
      let body;
      try {
        body = await readJson(req);
      } catch {
        return reply(400, { error: 'invalid_request', reason: 'body' });
      }
      if (!body || typeof body !== 'object' || Array.isArray(body)) return reply(400, { error: 'invalid_request', reason: 'body' });
      if (url.pathname === '/control/fault') {
        if ('clear' in body) return reply(200, { cleared: faults.clear(body.clear === 'all' ? undefined : body.clear) });
        if ('release' in body) return reply(200, { released: faults.release(body.release) });
        try {
          return reply(200, { id: faults.set(body) });
        } catch (error) {
          return reply(400, { error: 'invalid_request', reason: error.message });
        }
      }
      const op = typeof body.op === 'string' && Object.hasOwn(ops, body.op) ? ops[body.op] : undefined;
      if (!op) return reply(400, { error: 'unknown_op', reason: String(body.op) });
      if (body.args !== undefined && !Array.isArray(body.args)) return reply(400, { error: 'invalid_request', reason: 'args' });
      try {
        const result = await op(...(body.args ?? []));
        return reply(200, { result: result ?? null });
      } catch (error) {
        return reply(409, { error: 'op_failed', reason: error.error ?? error.message });
      }
    } catch (error) {
      if (!res.headersSent) reply(500, { error: 'server_error', reason: String(error) });
    }
  });
  await new Promise((resolve, reject) => {
    control.once('error', reject);
    control.listen(options.control, '127.0.0.1', resolve);
  }).catch(async (error) => {
    await server.close();
    throw error;
  });

  const stop = async () => {
    control.closeAllConnections();
    control.close();
    await server.close();
  };
  const address = `http://127.0.0.1:${control.address().port}`;
  process.stdout.write(`${JSON.stringify({ origins: server.origins, control: address })}\n`);
  return { server, control: address, stop };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().then(
    ({ stop }) => {
      const quit = () => stop().then(() => process.exit(0));
      process.on('SIGTERM', quit);
      process.on('SIGINT', quit);
    },
    (error) => {
      process.stderr.write(`${error.message}\n`);
      process.exit(1);
    },
  );
}
