// Fuzz target: any answer of the control server (status, headers, body bytes) through
// `IdentityClient.request`, on the paths that read leases and on plain ones. The
// request may resolve or fail with an `ApiError`; any other error, a failed status
// that resolves, or a lease outside the protocol's bounds is a finding.
//
// `ApiError` is the declared refusal.
//
// An input is either a JSON envelope {status, path, date?, headers?, body} (a string
// body is sent as raw text, anything else as its JSON), or raw bytes: the first byte
// picks the status, the second the path, the rest is the body.
import { ApiError, IdentityClient, MAX_LEASE_MS } from '../../../src/v2/online/client';

const PATHS = ['/v2/sessions', '/v2/sessions/0a1b-2c/ready', '/v2/me', '/v2/sessions/quick'];
const START = 5000;
const NULL_BODY_STATUSES = new Set([204, 205, 304]);

interface Answer {
  status: number;
  path: string;
  headers: Record<string, string>;
  body: Uint8Array;
}

const encoder = new TextEncoder();

function decode(bytes: Uint8Array): Answer {
  try {
    const envelope: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    if (typeof envelope === 'object' && envelope !== null && !Array.isArray(envelope) && 'body' in envelope) {
      const e = envelope as Record<string, unknown>;
      const headers: Record<string, string> = {};
      if (typeof e.headers === 'object' && e.headers !== null) {
        for (const [name, value] of Object.entries(e.headers)) headers[name] = String(value);
      }
      if (typeof e.date === 'string') headers.date = e.date;
      const status = typeof e.status === 'number' && Number.isFinite(e.status) ? e.status : 200;
      const path = typeof e.path === 'string' ? e.path : PATHS[0]!;
      const body = typeof e.body === 'string' ? e.body : JSON.stringify(e.body) ?? '';
      return { status, path, headers, body: encoder.encode(body) };
    }
  } catch {
    // Not an envelope: read it as raw bytes below.
  }
  const status = bytes.length > 0 && bytes[0]! % 3 === 0 ? 200 : 200 + ((bytes[0] ?? 0) * 7) % 400;
  return { status, path: PATHS[(bytes[1] ?? 0) % PATHS.length]!, headers: {}, body: bytes.subarray(2) };
}

function answerFor(input: Answer): Response {
  // The Response constructor accepts 200..599 only, and no body with the null-body statuses.
  const status = Math.min(599, Math.max(200, Math.trunc(input.status)));
  const headers = new Headers();
  for (const [name, value] of Object.entries(input.headers)) {
    try {
      headers.set(name, value);
    } catch {
      // A header that no server could send is left out.
    }
  }
  return new Response(NULL_BODY_STATUSES.has(status) ? null : (input.body as Uint8Array<ArrayBuffer>), { status, headers });
}

function check(condition: boolean, what: string): void {
  if (!condition) throw new Error(what);
}

function checkLease(session: unknown): void {
  check(typeof session === 'object' && session !== null, 'a received session is not an object');
  const s = session as Record<string, unknown>;
  check(s.localAuthorityAt === START, 'localAuthorityAt is not the request start');
  if (Object.hasOwn(s, 'localLeaseDeadline')) {
    const lease = (s.localLeaseDeadline as number) - START;
    check(Number.isInteger(lease) && lease >= 0 && lease <= MAX_LEASE_MS && lease === s.leaseMs, 'lease deadline out of bounds');
  } else {
    check(!Object.hasOwn(s, 'leaseMs'), 'leaseMs without a deadline');
  }
  if (Object.hasOwn(s, 'peerTransportConnected')) check(typeof s.peerTransportConnected === 'boolean', 'peerTransportConnected passed');
}

const seeds: Uint8Array[] = [
  { status: 200, path: '/v2/sessions', body: { sessions: [{ id: 'a', leaseMs: 8000, peerTransportConnected: true }] } },
  {
    status: 200,
    path: '/v2/sessions',
    date: 'Tue, 14 Nov 2023 22:13:20 GMT',
    body: {
      sessions: [
        { id: 'a', leaseMs: 0, fileTransportPolicy: { version: 1, host: 'relay-allowed', controller: 'relay-allowed', maxFileBytes: 262144000 } },
        { id: 'b' },
      ],
    },
  },
  { status: 200, path: '/v2/sessions/0a1b-2c/ready', body: { id: 'a', leaseMs: 4000 } },
  { status: 401, path: '/v2/me', body: { error: 'session_revoked', reason: 'session_replaced' } },
  { status: 500, path: '/v2/me', date: 'garbage', body: '<html>down</html>' },
  { status: 400, path: '/v2/sessions/quick', body: { error: 7 } },
  { status: 204, path: '/v2/me', body: '' },
].map((e) => encoder.encode(JSON.stringify(e)));

async function run(bytes: Uint8Array): Promise<void> {
  const input = decode(bytes);
  const response = answerFor(input);
  const client = new IdentityClient('http://127.0.0.1:47801', 'token', {
    fetch: (async () => response) as typeof fetch,
    monotonic: () => START,
    wallClock: () => 1_700_000_000_000,
  });
  let answer: unknown;
  try {
    answer = await client.request(input.path);
  } catch (error) {
    if (error instanceof ApiError) {
      check(typeof error.code === 'string' && error.code !== '' && error.message === error.code, 'an error code is empty or not its message');
      check(!response.ok || error.code === 'server_error' || error.code === 'server_unavailable', `status ${response.status} failed`);
    }
    throw error;
  }
  check(response.ok, `status ${response.status} resolved`);
  check(Number.isFinite(client.serverNow()), 'the server clock is not a number');
  if (input.path === '/v2/sessions') {
    const sessions = (answer as { sessions?: unknown } | null)?.sessions;
    if (Array.isArray(sessions)) sessions.forEach(checkLease);
  } else if (/^\/v2\/sessions\/[0-9a-f-]+\/ready$/.test(input.path)) {
    checkLease(answer);
  }
}

export const target = {
  seeds,
  run,
  declared: (error: unknown) => error instanceof ApiError,
};
