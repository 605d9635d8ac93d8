// Fuzz target: mutated chat messages into one chat bridge's `handle`, with its clock
// and timer driven by the input. The input is read as lines: a line that parses as JSON
// is handed over as it is; any other line makes a message from its bytes (type, an id
// from a small pool so that repeats and acknowledgements meet, text, a clock step, a
// send, a read or a clear). One bridge lives across inputs so that its limits fill up.
// Nothing may throw, and the view never holds more than 200 messages or 200 unread, nor
// the bridge more than 256 remembered ids.
import { MAX_CHAT_UNREAD, MAX_CHAT_VIEW, MAX_REMEMBERED_IDS, SessionChat } from '../../src/v2/tools/sessionChat';

export const name = 'session_chat';

const DECODER = new TextDecoder();
const IDS = Array.from({ length: 300 }, (_, i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, '0')}`);

let now = 1_800_000_000_000;
let tick: (() => void) | null = null;
let sent = 0;
let runs = 0;
let chat = make();

function make(): SessionChat {
  return new SessionChat({
    allowed: () => true,
    send: () => {
      sent++;
      return true;
    },
    doors: {
      now: () => now,
      setInterval: (run) => ((tick = run), 1),
      clearInterval: () => undefined,
      randomId: () => IDS[sent++ % IDS.length]!,
    },
  });
}

function check(): void {
  const view = chat.view;
  if (view.messages.length > MAX_CHAT_VIEW) throw new Error(`${view.messages.length} messages in the view`);
  if (view.unread > MAX_CHAT_UNREAD || view.unread < 0) throw new Error(`unread ${view.unread}`);
  if (chat.rememberedCount > MAX_REMEMBERED_IDS) throw new Error(`${chat.rememberedCount} remembered ids`);
}

export function run(bytes: Uint8Array): void {
  if (++runs % 5000 === 0) {
    chat.close();
    chat = make();
  }
  const text = DECODER.decode(bytes);
  for (const line of text.split('\n')) {
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      value = undefined;
    }
    if (value !== undefined) {
      chat.handle(value);
    } else if (line.length > 0) {
      const op = line.charCodeAt(0) % 9;
      const id = IDS[(line.charCodeAt(1) || 0) % IDS.length]!;
      const body = line.slice(2);
      switch (op) {
        case 0:
          chat.handle({ type: 'chat_hello' });
          break;
        case 1:
          chat.handle({ type: 'chat_ack', id });
          break;
        case 2:
        case 3:
          chat.handle({ type: 'chat_message', id, text: body || 'x' });
          break;
        case 4:
          chat.handle({ type: 'chat_message', id: IDS[(runs + line.length) % IDS.length], text: body.repeat(1 + (line.length % 3)) || 'y' });
          break;
        case 5:
          now += (line.charCodeAt(1) || 1) * 97;
          tick?.();
          break;
        case 6:
          chat.send(body);
          break;
        case 7:
          chat.read();
          break;
        default:
          chat.clear();
      }
    }
    check();
  }
}

const enc = (s: string) => new TextEncoder().encode(s);
export const seeds: Uint8Array[] = [
  '{"type":"chat_hello"}',
  '{"type":"chat_message","id":"00000000-0000-4000-8000-000000000001","text":"hi"}\n{"type":"chat_message","id":"00000000-0000-4000-8000-000000000001","text":"hi"}',
  '{"type":"chat_ack","id":"00000000-0000-4000-8000-000000000001"}',
  '{"type":"chat_message","id":"00000000-0000-4000-8000-000000000002","text":"a\\fb"}',
  '{"type":"chat_message","id":"not-an-id","text":"x","extra":1}',
  '\u0002\u0001hello\n\u0003\u0002again\n\u0005\u00ff\n\u0006\u0000reply\n\u0008\u0000',
  '\u0004\u0010flood\n\u0004\u0011flood\n\u0004\u0012flood\n\u0004\u0013flood\n\u0004\u0014flood\n\u0004\u0015flood',
  '[1,2,3]\nnull\n"chat_hello"\n{"type":"chat_message","id":"00000000-0000-4000-8000-000000000003","text":"' + 'a'.repeat(3999) + '\u{1F600}"}',
].map(enc);
