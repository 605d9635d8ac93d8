// Fuzz target: a running clipboard exchange fed mutated "clipboard", "clipboard_image"
// and "clipboard_modes" messages between polls of a changing local clipboard.
//
// The first byte picks the side (host or controller) and the local text and image
// modes; then come lines of "<operation><JSON>", the operation character picking the
// message type. Nothing may throw, and nothing outside the message limits (a text of 1
// to 4096 units and at most 8192 UTF-8 bytes; a "png" or "jpeg" image of base64 text of
// at most 1,600,000 characters) may reach `set_clipboard_text` or `set_clipboard_image`.
import type { RunContext } from '../../src/v2/session/sessionRuntime';
import type { QueueWork } from '../../src/v2/session/hostInputQueue';
import { ClipboardExchange } from '../../src/v2/tools/clipboardExchange';
import { ClipboardReader } from '../../src/v2/tools/clipboardReader';

export const name = 'clipboard_messages';

const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const TYPES = ['clipboard', 'clipboard_image', 'clipboard_modes'] as const;
const SESSION_ID = '5e551011-0000-4000-8000-00000000c11b';
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

const tick = () => new Promise<void>((resolve) => setImmediate(resolve));

function fail(message: string): never {
  throw new Error(message);
}

function validText(value: unknown): boolean {
  return typeof value === 'string' && value.length >= 1 && value.length <= 4096 && ENCODER.encode(value).length <= 8192;
}

function validImage(args: Record<string, unknown> | undefined): boolean {
  const data = args?.data;
  return (args?.format === 'png' || args?.format === 'jpeg') && typeof data === 'string' && data.length <= 1_600_000 && BASE64.test(data);
}

export async function run(bytes: Uint8Array): Promise<void> {
  const mode = bytes[0] ?? 0;
  const role = mode & 1 ? 'host' : 'controller';
  const flags = { text: (mode & 2) === 0, image: (mode & 4) === 0, file: false };
  const peer = { text: false, image: false, file: false };
  const violations: string[] = [];
  let sequence = 1;
  let clipboardText: unknown = 'start';
  const queued: QueueWork[] = [];
  const channel = { readyState: 1, bufferedAmount: 0 };
  const invoke = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    switch (command) {
      case 'get_clipboard_sequence':
        return sequence;
      case 'get_clipboard_image':
        return { format: 'png', data: 'QUJD', fingerprint: `fp-${sequence}` };
      case 'get_clipboard_text':
        return clipboardText;
      case 'set_clipboard_text':
        if (!validText(args?.text)) violations.push(`set_clipboard_text got ${JSON.stringify(args).slice(0, 80)}`);
        return null;
      case 'set_clipboard_image':
        if (!validImage(args)) violations.push(`set_clipboard_image got ${JSON.stringify(args).slice(0, 80)}`);
        sequence += 1;
        return 'fp-written';
      default:
        throw new Error('unknown_command');
    }
  };
  const context = {
    sessionId: SESSION_ID,
    role,
    online: false,
    running: () => true,
    live: (c?: unknown) => (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: () => true,
    flags: () => ({ ...flags }),
    peerModes: () => ({ ...peer }),
    invoke,
    changed: () => undefined,
    inputGeneration: () => 0,
    fileGeneration: () => 0,
    hostQueue: role === 'host' ? { clipboard: (work: QueueWork) => void queued.push(work) } : null,
  } as unknown as RunContext;
  const exchange = new ClipboardExchange({
    reader: new ClipboardReader(async () => (await invoke('get_clipboard_text')) as string | null),
    timers: { setInterval: () => 0, clearInterval: () => undefined, setTimeout: () => 0, clearTimeout: () => undefined },
  });
  await exchange.start(context);

  const lines = DECODER.decode(bytes.subarray(1)).split('\n').slice(0, 64);
  for (const [index, line] of lines.entries()) {
    if (line.length < 1) continue;
    let fields: unknown;
    try {
      fields = JSON.parse(line.slice(1));
    } catch {
      fields = { text: line.slice(1) };
    }
    const type = TYPES[line.charCodeAt(0) % TYPES.length]!;
    const payload: Record<string, unknown> & { type: string } = { ...(typeof fields === 'object' && fields !== null && !Array.isArray(fields) ? fields : { value: fields }), type };
    if (type === 'clipboard_modes' && role === 'host') {
      // As the runtime keeps them.
      peer.text = payload.textEnabled === true;
      peer.image = payload.image === true;
      peer.file = payload.file === true;
    }
    exchange.message(context, payload);
    for (const work of queued.splice(0)) await work();
    clipboardText = index % 3 === 0 ? line : null;
    sequence += index % 2;
    exchange.poll(context);
    await tick();
    if (violations.length > 0) fail(violations[0]!);
  }
  await exchange.pasteText(context);
  await tick();
  if (violations.length > 0) fail(violations[0]!);
}

function seed(mode: number, lines: string[]): Uint8Array {
  return ENCODER.encode(String.fromCharCode(mode) + lines.join('\n'));
}

// Operation characters: code % 3 → 0 "clipboard", 1 "clipboard_image", 2 "clipboard_modes".
const text = (value: unknown) => '0' + JSON.stringify({ text: value });
const image = (format: unknown, data: unknown) => '1' + JSON.stringify({ format, data });
const modes = (textEnabled: unknown, img: unknown) => '2' + JSON.stringify({ textEnabled, image: img, file: false });

export const seeds: Uint8Array[] = [
  seed(0, [text('hello'), image('png', 'QUJD'), text('x'.repeat(4096)), text('€'.repeat(2730)), image('jpeg', 'QUJDRA==')]),
  seed(1, [modes(true, true), text('from the controller'), image('png', 'QUJD'), modes(false, true), text('late')]),
  seed(1, [text('before modes'), modes(true, false), text(''), text(42), image('gif', 'QUJD'), image('png', 'not base64!')]),
  seed(0, [text('x'.repeat(4097)), text('€'.repeat(2731)), image('png', 7), modes('yes', 1), text(null)]),
];
