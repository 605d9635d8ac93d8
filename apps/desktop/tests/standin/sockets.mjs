// The two WebSockets of the stand-in: "/v2/signaling" (one per login, envelopes routed to
// the other login of the session) and "/v2/files" (one per login and session, frames relayed
// opaquely to the other side's files socket of the same session).
import { WebSocketServer } from 'ws';
import { uuid } from './util.mjs';

const SIGNALING_MAX = 4 * 1024 * 1024;
const FILES_MAX = 64 * 1024 * 1024;

const frameEntry = (handle, direction, data, isBinary, at) => ({
  type: 'frame',
  socket: handle.kind,
  socketId: handle.id,
  loginId: handle.loginId,
  sessionId: handle.sessionId,
  direction,
  ...(isBinary ? { binary: data.length } : { text: data.toString() }),
  at,
});

// What a test holds of one socket: who it is, and ways to push, close and drop it.
class SocketHandle {
  constructor(hub, ws, kind, server) {
    this.hub = hub;
    this.ws = ws;
    this.kind = kind;
    this.server = server;
    this.id = uuid();
    this.loginId = null;
    this.sessionId = null;
    this.transportId = null;
    this.authenticated = false;
    this.closed = false;
    this.closeCode = null;
    this.closeReason = null;
  }

  // Sends a frame: an object (as JSON text), a text, or bytes (a binary frame).
  send(frame) {
    if (this.ws.readyState !== 1) return false;
    const binary = Buffer.isBuffer(frame) || frame instanceof Uint8Array;
    const data = binary ? Buffer.from(frame) : typeof frame === 'string' ? frame : JSON.stringify(frame);
    this.hub.log.push(frameEntry(this, 'out', binary ? data : Buffer.from(data), binary, this.hub.model.now()));
    this.ws.send(data, { binary });
    return true;
  }

  close(code = 1000, reason = '') {
    this.ws.close(code, reason);
  }

  // Drops the connection without a closing handshake: the other end sees 1006.
  terminate() {
    this.ws.terminate();
  }
}

export class SocketHub {
  constructor({ model, log, features, pageOrigins }) {
    this.model = model;
    this.log = log;
    this.features = features;
    this.pageOrigins = pageOrigins;
    this.handles = [];
    this.waiters = new Set();
    this.servers = {
      signaling: new WebSocketServer({ noServer: true, maxPayload: SIGNALING_MAX, perMessageDeflate: false }),
      files: new WebSocketServer({ noServer: true, maxPayload: FILES_MAX, perMessageDeflate: false }),
    };
  }

  // Handles an HTTP upgrade on one of the listeners; answers false when the path is not ours.
  upgrade(req, socket, head, server) {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    const kind = path === '/v2/signaling' ? 'signaling' : path === '/v2/files' ? 'files' : null;
    if (!kind) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const origin = req.headers.origin;
    this.log.push({ type: 'upgrade', server, path, origin: origin ?? null, at: this.model.now() });
    if (origin !== undefined && !this.pageOrigins.includes(origin)) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.servers[kind].handleUpgrade(req, socket, head, (ws) => this.accept(ws, kind, server));
  }

  accept(ws, kind, server) {
    const handle = new SocketHandle(this, ws, kind, server);
    this.handles.push(handle);
    ws.on('message', (data, isBinary) => this.receive(handle, data, isBinary));
    ws.on('close', (code, reason) => this.closed(handle, code, reason.toString()));
    ws.on('error', () => {});
    this.notify();
  }

  receive(handle, data, isBinary) {
    this.log.push(frameEntry(handle, 'in', data, isBinary, this.model.now()));
    if (!handle.authenticated) {
      this.authenticate(handle, data, isBinary);
      return;
    }
    if (handle.kind === 'signaling') this.route(handle, data, isBinary);
    else this.relayFile(handle, data, isBinary);
  }

  authenticate(handle, data, isBinary) {
    let frame = null;
    if (!isBinary) {
      try {
        frame = JSON.parse(data.toString());
      } catch {
        frame = null;
      }
    }
    const ticket = frame && frame.type === 'authenticate' ? this.model.useTicket(frame.ticket, handle.kind) : null;
    if (!ticket) {
      handle.close(1008, 'authentication_failed');
      return;
    }
    handle.authenticated = true;
    handle.loginId = ticket.loginId;
    handle.sessionId = ticket.sessionId;
    if (handle.kind === 'signaling') {
      handle.transportId = uuid();
      handle.send({ type: 'authenticated', transportId: handle.transportId, features: { endToEnd: 1, ...this.features } });
    } else {
      // One files socket per login and session: a newer one takes the place of an older one.
      for (const old of this.filesOf(handle.sessionId)) {
        if (old !== handle && old.loginId === handle.loginId) {
          old.replaced = true;
          old.close(1000, 'replaced');
        }
      }
      handle.send({ type: 'authenticated' });
      const peer = this.filePeer(handle);
      if (peer) {
        peer.send({ type: 'peer_ready' });
        handle.send({ type: 'peer_ready' });
      } else {
        handle.send({ type: 'peer_waiting', reason: 'peer_not_connected' });
      }
    }
    this.notify();
  }

  // An envelope {sessionId, sequence, ...} from a login with a role in a live session goes
  // to every signaling socket of the other login as a "data" message: "type":"data" first,
  // then the envelope's members as they came. Anything else is dropped.
  route(handle, data, isBinary) {
    if (isBinary) return;
    const text = data.toString();
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      return;
    }
    if (!envelope || typeof envelope !== 'object' || typeof envelope.sessionId !== 'string' || !Number.isSafeInteger(envelope.sequence)) return;
    const session = this.model.sessions.get(envelope.sessionId);
    if (!session || session.state === 'ended') return;
    const role = this.model.roleOf(session, handle.loginId);
    if (!role) return;
    const other = role === 'host' ? session.controllerLoginId : session.hostLoginId;
    // The server's "type" wins over one the sender put in its envelope.
    const delivered = JSON.stringify(Object.assign({ type: 'data' }, envelope, { type: 'data' }));
    for (const target of this.handles) {
      if (target.kind === 'signaling' && target.authenticated && !target.closed && target.loginId === other) target.send(delivered);
    }
  }

  filesOf(sessionId) {
    return this.handles.filter((h) => h.kind === 'files' && h.authenticated && !h.closed && h.sessionId === sessionId);
  }

  filePeer(handle) {
    return this.filesOf(handle.sessionId).find((h) => h.loginId !== handle.loginId && !h.replaced) ?? null;
  }

  relayFile(handle, data, isBinary) {
    const peer = this.filePeer(handle);
    if (!peer || handle.replaced) return;
    peer.send(isBinary ? data : data.toString());
  }

  closed(handle, code, reason) {
    handle.closed = true;
    handle.closeCode = code;
    handle.closeReason = reason;
    this.log.push({ type: 'close', socket: handle.kind, socketId: handle.id, loginId: handle.loginId, code, reason, at: this.model.now() });
    if (handle.kind === 'files' && handle.authenticated && !handle.replaced) {
      const peer = this.filePeer(handle);
      peer?.send({ type: 'peer_waiting', reason: 'peer_not_connected' });
    }
    this.notify();
  }

  // The sockets that match a filter {kind, loginId, sessionId, authenticated, open}.
  list(filter = {}) {
    return this.handles.filter(
      (h) =>
        (filter.kind === undefined || h.kind === filter.kind) &&
        (filter.loginId === undefined || h.loginId === filter.loginId) &&
        (filter.sessionId === undefined || h.sessionId === filter.sessionId) &&
        (filter.authenticated === undefined || h.authenticated === filter.authenticated) &&
        (filter.open === undefined || !h.closed === filter.open),
    );
  }

  // Resolves with the first socket that matches, now or once one does.
  waitFor(filter = {}) {
    const test = typeof filter === 'function' ? filter : (h) => this.list(filter).includes(h);
    const found = this.handles.find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => this.waiters.add({ test, resolve }));
  }

  notify() {
    for (const waiter of [...this.waiters]) {
      const found = this.handles.find(waiter.test);
      if (found) {
        this.waiters.delete(waiter);
        waiter.resolve(found);
      }
    }
  }

  // Sends a frame on every open socket that matches; answers how many got it.
  push(filter, frame) {
    return this.list({ ...filter, open: true }).filter((h) => h.send(frame)).length;
  }

  closeAll() {
    for (const handle of this.handles) if (!handle.closed) handle.terminate();
    for (const wss of Object.values(this.servers)) wss.close();
  }
}
