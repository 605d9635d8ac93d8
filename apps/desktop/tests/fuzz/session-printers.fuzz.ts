// The printer bridge's incoming messages: mutated messages go into `handle`, which never
// throws, and a message that is not a valid printer message never reaches a native
// command; a valid one reaches only the commands of its own type, with its own fields.
import { isPrinterMessage } from '@velto/shared-types';
import { SessionPrinters } from '../../src/v2/tools/sessionPrinters';

export const name = 'session_printers';

const JOB = '6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f';
const PRINTER = '0e7f3a51-8c9d-4b2a-9f1e-2d3c4b5a6978';
export const seeds = [
  JSON.stringify({ type: 'printers', printers: [{ id: PRINTER, name: 'Front desk' }] }),
  JSON.stringify({ type: 'printers', printers: [] }),
  JSON.stringify({ type: 'print_offer', jobId: JOB, printerId: PRINTER, size: 4096, sha256: 'a'.repeat(64) }),
  JSON.stringify({ type: 'print_accept', jobId: JOB }),
  JSON.stringify({ type: 'print_chunk', jobId: JOB, offset: 0, data: 'JVBERi0xLjcK' }),
  JSON.stringify({ type: 'print_complete', jobId: JOB }),
  JSON.stringify({ type: 'print_result', jobId: JOB, status: 'failed' }),
];

const decoder = new TextDecoder();
const MESSAGE_COMMANDS: Record<string, string[]> = {
  printers: ['sync_peer_printers'],
  print_offer: ['receive_print_offer'],
  print_accept: [],
  print_chunk: ['write_print_chunk'],
  print_complete: ['finish_print_job'],
  print_result: ['complete_print_job'],
};
const ALL = new Set(Object.values(MESSAGE_COMMANDS).flat());
const settle = () => new Promise<void>((r) => setImmediate(r));

export async function run(bytes: Uint8Array): Promise<void> {
  let message: unknown;
  try {
    message = JSON.parse(decoder.decode(bytes));
  } catch {
    message = decoder.decode(bytes);
  }
  const reached: { command: string; args: Record<string, unknown> }[] = [];
  const bridge = new SessionPrinters({
    sessionId: '11111111-1111-4111-8111-111111111111',
    role: 'host',
    authorised: () => true,
    deadline: () => Date.now() + 60_000,
    buffered: () => 0,
    send: () => true,
    changed: () => undefined,
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      if (ALL.has(command)) reached.push({ command, args });
      return (command === 'list_local_printers' || command === 'list_print_jobs' || command === 'set_printer_session' ? [] : null) as T;
    },
    now: () => Date.now(),
    setInterval: () => 0,
    clearInterval: () => undefined,
  });
  const valid = isPrinterMessage(message);
  const handled = bridge.handle(message);
  if (handled !== valid) throw new Error('handle disagrees with the message check');
  await settle();
  await settle();
  await bridge.close();
  if (!valid) {
    if (reached.length > 0) throw new Error(`an invalid message reached ${reached[0]!.command}`);
    return;
  }
  const m = message as Record<string, unknown>;
  const allowed = MESSAGE_COMMANDS[m.type as string] ?? [];
  for (const r of reached) {
    if (!allowed.includes(r.command)) throw new Error(`${String(m.type)} reached ${r.command}`);
    if (m.jobId !== undefined && r.args.jobId !== m.jobId) throw new Error('a command got another job id');
    if (r.command === 'write_print_chunk' && (r.args.data !== m.data || r.args.offset !== m.offset)) throw new Error('a chunk was altered');
  }
}
