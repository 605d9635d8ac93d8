// Fuzz target: the health answer reader, fed a "content-length" header and a body in
// chunks as a server or anything in between may send them.
//
// Input layout: the header's text up to the first "\n" ("-" for no header); then either
// the byte 0x01 alone (no body) or the body, cut into chunks at every 0x1e byte.
// The reader must agree with a plain restatement of the rule: a header that is not all
// digits or above 2048, a missing body, more than 2048 bytes, bytes that are not strict
// UTF-8, or anything but {"status":"ok","protocolVersion":2} fails with "protocol";
// everything else passes. A body it stops reading early must be cancelled.
import { HEALTH_MAX_BYTES, ServerProbeError, readHealthAnswer } from '../../src/v2/online/serverConnection';

export const name = 'health_reader';

const ENCODER = new TextEncoder();
const HEALTHY = '{"status":"ok","protocolVersion":2}';

function input(header: string, chunks: (string | Uint8Array)[] | null): Uint8Array {
  const parts: Uint8Array[] = [ENCODER.encode(`${header}\n`)];
  if (chunks === null) parts.push(Uint8Array.of(1));
  else
    chunks.forEach((c, i) => {
      if (i > 0) parts.push(Uint8Array.of(0x1e));
      parts.push(typeof c === 'string' ? ENCODER.encode(c) : c);
    });
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export const seeds = [
  input(String(HEALTHY.length), [HEALTHY]),
  input('-', ['{"status":', '"ok","protocol', 'Version":2}']),
  input('-', ['{"status":"ok","protocolVersion":1}']),
  input('4096', [HEALTHY]),
  input('12a', [HEALTHY]),
  input('-', null),
  input('-', ['x'.repeat(1024), 'x'.repeat(1025)]),
  input('-', [`{"status":"ok","protocolVersion":2,"pad":"${'p'.repeat(HEALTH_MAX_BYTES - 46)}"}`]),
  input('-', [Uint8Array.of(0x7b, 0x22, 0xff, 0x22, 0x7d)]),
  input('-', ['\ufeff' + HEALTHY]),
  input('-', ['<html><body>Sign in</body></html>']),
];

function expected(header: string | null, chunks: Uint8Array[] | null): 'healthy' | 'protocol' {
  if (header !== null && (!/^[0-9]+$/.test(header) || Number(header) > HEALTH_MAX_BYTES)) return 'protocol';
  if (chunks === null) return 'protocol';
  const total = chunks.reduce((n, c) => n + c.length, 0);
  if (total > HEALTH_MAX_BYTES) return 'protocol';
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  try {
    const value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes)) as unknown;
    const ok =
      typeof value === 'object' &&
      value !== null &&
      !Array.isArray(value) &&
      (value as Record<string, unknown>).status === 'ok' &&
      (value as Record<string, unknown>).protocolVersion === 2;
    return ok ? 'healthy' : 'protocol';
  } catch {
    return 'protocol';
  }
}

export async function run(bytes: Uint8Array): Promise<void> {
  const newline = bytes.indexOf(0x0a);
  const headerBytes = newline < 0 ? bytes : bytes.subarray(0, newline);
  const rest = newline < 0 ? new Uint8Array(0) : bytes.subarray(newline + 1);
  const headerText = new TextDecoder().decode(headerBytes);
  const header = headerText === '-' ? null : headerText;
  let chunks: Uint8Array[] | null = null;
  if (!(rest.length === 1 && rest[0] === 1)) {
    chunks = [];
    let start = 0;
    for (let i = 0; i <= rest.length; i++) {
      if (i === rest.length || rest[i] === 0x1e) {
        chunks.push(rest.slice(start, i));
        start = i + 1;
      }
    }
  }

  let pulled = 0;
  let closed = false;
  let cancelled = false;
  const body =
    chunks === null
      ? null
      : new ReadableStream<Uint8Array>({
          pull(controller) {
            if (pulled < chunks!.length) controller.enqueue(chunks![pulled++]!);
            else {
              closed = true;
              controller.close();
            }
          },
          cancel() {
            cancelled = true;
          },
        });

  let outcome: 'healthy' | 'protocol';
  try {
    await readHealthAnswer(header, body);
    outcome = 'healthy';
  } catch (error) {
    if (!(error instanceof ServerProbeError) || error.reason !== 'protocol') throw error;
    outcome = 'protocol';
  }
  const want = expected(header, chunks);
  if (outcome !== want) throw new Error(`reader said ${outcome}, the rule says ${want}`);
  if (chunks !== null && !closed && !cancelled) throw new Error('a body left unread was not cancelled');
}
