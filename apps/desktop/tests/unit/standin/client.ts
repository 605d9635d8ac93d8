// A small client of the stand-in for its own tests: raw HTTP (so that Origin, broken lengths
// and dropped answers can be seen as they are), device proofs, sign-ins and sockets.
import { request, type IncomingHttpHeaders } from 'node:http';
import WebSocket from 'ws';
import { testDevice, type ControlServer, type TestDevice, type AuthResult } from '../../standin/index.mjs';

export interface Answer {
  status: number;
  headers: IncomingHttpHeaders;
  text: string;
  body: any;
  /** The connection ended before a whole answer arrived. */
  lost?: boolean;
}

export interface CallOptions {
  method?: string;
  body?: unknown;
  token?: string;
  headers?: Record<string, string>;
  /** A body sent as it stands (with content-type application/json). */
  raw?: string;
}

export function call(origin: string, path: string, options: CallOptions = {}): Promise<Answer> {
  const { method = 'GET', body, token, headers = {}, raw } = options;
  const payload = raw ?? (body === undefined ? undefined : JSON.stringify(body));
  return new Promise((resolve) => {
    const req = request(
      `${origin}${path}`,
      {
        method,
        agent: false,
        headers: {
          ...(payload !== undefined ? { 'content-type': 'application/json' } : {}),
          ...(token ? { authorization: `Bearer ${token}` } : {}),
          ...headers,
        },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on('data', (c: Buffer) => chunks.push(c));
        res.on('error', () => {});
        res.on('close', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let parsed: unknown = undefined;
          try {
            parsed = JSON.parse(text);
          } catch {
            parsed = undefined;
          }
          resolve({ status: res.statusCode ?? 0, headers: res.headers, text, body: parsed, lost: !res.complete });
        });
      },
    );
    req.on('error', () => resolve({ status: 0, headers: {}, text: '', body: undefined, lost: true }));
    req.end(payload);
  });
}

export async function proof(server: ControlServer, device: TestDevice, origin = server.origins.primary) {
  const challenge = await call(origin, '/v2/devices/challenge', { method: 'POST', body: {} });
  return device.proof(challenge.body);
}

export async function guest(server: ControlServer, name = 'Guest desk'): Promise<{ auth: AuthResult; device: TestDevice }> {
  const device = testDevice(name);
  const answer = await call(server.origins.primary, '/v2/guests', {
    method: 'POST',
    body: { name: '', loginId: '', password: '', proof: await proof(server, device) },
  });
  if (answer.status !== 200) throw new Error(`guest sign-in: ${answer.status} ${answer.text}`);
  return { auth: answer.body, device };
}

// A WebSocket with a queue of received frames and the close it ended with.
export class TestSocket {
  readonly ws: WebSocket;
  private frames: (string | Buffer)[] = [];
  private waiting: ((frame: string | Buffer) => void)[] = [];
  readonly opened: Promise<void>;
  readonly closed: Promise<{ code: number; reason: string }>;
  readonly refused: Promise<number>;

  constructor(url: string, origin?: string) {
    this.ws = new WebSocket(url, { ...(origin ? { origin } : {}), perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
    this.ws.on('message', (data: Buffer, isBinary: boolean) => {
      const frame = isBinary ? Buffer.from(data) : data.toString();
      const next = this.waiting.shift();
      if (next) next(frame);
      else this.frames.push(frame);
    });
    this.ws.on('error', () => {});
    this.opened = new Promise((resolve) => this.ws.once('open', () => resolve()));
    this.closed = new Promise((resolve) => this.ws.once('close', (code: number, reason: Buffer) => resolve({ code, reason: reason.toString() })));
    this.refused = new Promise((resolve) => this.ws.once('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0)));
  }

  next(): Promise<string | Buffer> {
    const frame = this.frames.shift();
    if (frame !== undefined) return Promise.resolve(frame);
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async nextJson(): Promise<Record<string, unknown>> {
    const frame = await this.next();
    return JSON.parse(frame.toString());
  }

  /** Frames received and not yet taken. */
  pending(): number {
    return this.frames.length;
  }

  send(frame: unknown): void {
    this.ws.send(typeof frame === 'string' || Buffer.isBuffer(frame) ? frame : JSON.stringify(frame));
  }
}

export const wsUrl = (origin: string, path: string) => origin.replace(/^http:/, 'ws:') + path;

// Opens an authenticated signaling socket of a login; answers it with its "authenticated" frame.
export async function signaling(server: ControlServer, token: string) {
  const ticket = await call(server.origins.primary, '/v2/signaling-ticket', { method: 'POST', body: {}, token });
  const socket = new TestSocket(wsUrl(server.origins.primary, '/v2/signaling'));
  await socket.opened;
  socket.send({ type: 'authenticate', ticket: ticket.body.ticket });
  const hello = await socket.nextJson();
  return { socket, hello, ticket: ticket.body.ticket as string };
}
