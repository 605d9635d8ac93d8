// Fuzz target: server frames, socket events and session actions into one signaling relay
// with two sessions, on a scripted socket and scripted timers.
//
// An input is lines of "<operation><argument>": text and binary frames from the server,
// the socket opening or closing with a code, the idle timer or the flush timers running,
// a session attaching, closing, setting its handler or sending an envelope. What may
// happen is only what the relay allows: channels hear their own session's texts and the
// "authenticated" message, in the server's order; they close once, with 1008
// "malformed_message", 1000 "" or the socket's own status; a send fails only with the
// channel codes, and what leaves rises strictly per session; the socket is closed only
// with 1008 (or 1000 where a page may not send 1008) or 1000 ""; at most one report, of
// a well-formed transport id. Anything else is a finding.
import { RelaySessionChannel, SessionChannelError, SharedSessionRelay, type RelayTimers } from '../../../src/v2/online/relay';

const SESSIONS = ['A', 'B'];
const MAX_FRAME = 2097152;
const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const SEND_CODES = new Set(['session_channel_closed', 'session_channel_invalid']);
const TRANSPORT_ID = /^[0-9a-f-]{36}$/;

function check(condition: boolean, what: string): void {
  if (!condition) throw new Error(what);
}

// Listeners' exceptions never reach the dispatcher, so what they see wrong is kept here
// and thrown after the step.
const seen: string[] = [];
function note(condition: boolean, what: string): void {
  if (!condition) seen.push(what);
}

// A socket as a page has it: events by listener, and close() refusing codes a page may not send.
class ScriptedSocket extends EventTarget {
  readyState = 0;
  bufferedAmount = 0;
  binaryType = 'blob';
  readonly sent: string[] = [];
  readonly closes: [number, string][] = [];

  send(data: unknown): void {
    check(this.readyState === 1, 'sent on a socket that is not open');
    check(typeof data === 'string', 'sent something other than text');
    this.sent.push(data as string);
  }

  close(code = 1000, reason = ''): void {
    if (code !== 1000 && (code < 3000 || code > 4999)) throw new DOMException('close code', 'InvalidAccessError');
    this.closes.push([code, reason]);
    if (this.readyState < 2) this.readyState = 2;
  }

  open(): void {
    if (this.readyState !== 0) return;
    this.readyState = 1;
    this.dispatchEvent(new Event('open'));
  }

  frame(data: string | ArrayBuffer): void {
    if (this.readyState === 3) return;
    this.dispatchEvent(new MessageEvent('message', { data }));
  }

  closed(code: number, reason: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    const event = Object.assign(new Event('close'), { code, reason, wasClean: code === 1000 });
    this.dispatchEvent(event);
  }
}

class ScriptedTimers implements RelayTimers {
  private next = 1;
  readonly pending = new Map<number, { run: () => void; ms: number }>();
  setTimeout(run: () => void, ms: number): number {
    const id = this.next++;
    this.pending.set(id, { run, ms });
    return id;
  }
  clearTimeout(timer: unknown): void {
    this.pending.delete(timer as number);
  }
  /** Runs the due timers: the zero-delay ones, or every one when `all`. */
  runDue(all: boolean): void {
    for (const [id, timer] of [...this.pending]) {
      if (!this.pending.has(id) || (!all && timer.ms > 0)) continue;
      this.pending.delete(id);
      timer.run();
    }
  }
}

interface Session {
  id: string;
  channel: RelaySessionChannel | null;
  /** Texts the server sent that this session may hear, in order. */
  expected: string[];
  heard: number;
  lastSent: number;
}

// A text frame of the session of `length` characters (at most a little over the bound).
function padded(sessionId: string, length: number): string {
  const head = `{"sessionId":"${sessionId}","pad":"`;
  const size = Math.min(MAX_FRAME + 8, Math.max(head.length + 2, Number.isFinite(length) ? length : 0));
  return head + 'x'.repeat(size - head.length - 2) + '"}';
}

// Arguments: "t<text>" text frame, "p<n><length>" a frame of session n padded to that
// length, "b<text>" binary frame, "o" open, "x<code> <reason>"
// socket close, "i" idle timer, "f" flush timers, "a<n>" attach, "c<n>" close, "h<n>"
// handler, "s<n><sequence>" send, "S<n><text>" send raw text, "r<n>" repeat the next
// frame n times.
function run(bytes: Uint8Array): void {
  seen.length = 0;
  const timers = new ScriptedTimers();
  let socket: ScriptedSocket | undefined;
  const reports: string[] = [];
  let gone = 0;
  const relay = new SharedSessionRelay('http://127.0.0.1:47801', 'ticket', {
    webSocket: () => (socket = new ScriptedSocket()) as unknown as WebSocket,
    timers,
    onGone: () => gone++,
    onInterrupted: (id) => reports.push(id),
  });
  const ws = socket!;
  let authenticated: string | null = null;
  let malformedSeen = false;
  let socketStatus: [number, string] | null = null;
  const sessions: Session[] = SESSIONS.map((id) => ({ id, channel: null, expected: [], heard: 0, lastSent: 0 }));
  const highest = new Map<string, number>();

  const listen = (session: Session, channel: RelaySessionChannel, handler: boolean) => {
    let closes = 0;
    channel.addEventListener('error', () => note(false, 'a relay channel dispatched "error"'));
    channel.addEventListener('close', (event) => {
      closes++;
      note(closes === 1, 'a channel closed twice');
      const { code, reason } = event as unknown as { code: number; reason: string };
      const allowed =
        (code === 1000 && reason === '') ||
        (malformedSeen && code === 1008 && reason === 'malformed_message') ||
        (socketStatus !== null && code === socketStatus[0] && reason === socketStatus[1]);
      note(allowed, `a channel closed with ${code} ${JSON.stringify(reason)}`);
      note(channel.readyState === 3, 'a closed channel is not in state 3');
    });
    if (handler) listenMessages(session, channel);
  };
  const listenMessages = (session: Session, channel: RelaySessionChannel) => {
    channel.onmessage = (event) => {
      note(session.channel === channel, 'a message reached a channel that is gone');
      const text = event.data;
      note(typeof text === 'string' && text.length <= MAX_FRAME, 'a delivered message is not a bounded text');
      // An open channel hears exactly what the server sent its session, in order: a text
      // is only ever dropped by closing the channel.
      note(session.expected[session.heard] === text, 'a channel heard a text out of order or not meant for it');
      session.heard++;
    };
  };

  const lines = DECODER.decode(bytes).split('\n').slice(0, 512);
  let repeat = 1;
  for (const line of lines) {
    const op = line[0];
    const arg = line.slice(1);
    // "A" names the first session, "B" the second.
    const session = sessions[((arg.charCodeAt(0) || 0) + 1) % sessions.length]!;
    const times = repeat;
    repeat = 1;
    for (let n = 0; n < times; n++) {
      switch (op) {
        case 't':
        case 'p':
        case 'b': {
          if (ws.readyState === 3) break;
          const text = op === 'p' ? padded(session.id, Number.parseInt(arg.slice(1), 10)) : arg;
          if (op === 'b') {
            if (!relay.closed) malformedSeen = true;
            ws.frame(ENCODER.encode(text).buffer as ArrayBuffer);
            break;
          }
          let value: unknown;
          let malformed = text.length > MAX_FRAME;
          if (!malformed) {
            try {
              value = JSON.parse(text);
              malformed = value === null;
            } catch {
              malformed = true;
            }
          }
          if (malformed) {
            if (!relay.closed) malformedSeen = true;
          } else if ((value as { type?: unknown }).type === 'authenticated') {
            authenticated = text;
            for (const s of sessions) if (s.channel) s.expected.push(text);
          } else {
            const target = sessions.find((s) => s.id === (value as { sessionId?: unknown }).sessionId);
            if (target?.channel) target.expected.push(text);
          }
          ws.frame(text);
          break;
        }
        case 'o':
          ws.open();
          break;
        case 'x': {
          const code = Number.parseInt(arg, 10);
          const reason = arg.replace(/^[0-9]*\s?/, '').slice(0, 60);
          if (!relay.closed) socketStatus = [Number.isFinite(code) ? code : 1006, reason];
          ws.closed(socketStatus?.[0] ?? 1006, socketStatus?.[1] ?? reason);
          break;
        }
        case 'i':
          timers.runDue(true);
          break;
        case 'f':
          timers.runDue(false);
          break;
        case 'a': {
          try {
            const channel = relay.attach(session.id);
            check(!session.channel || session.channel.readyState === 3, 'a session got a second live channel');
            // Two sessions never fill the counters: a reattached one continues above its last send.
            check(channel.sequenceBase === session.lastSent, 'a reattached channel lost its counter');
            session.channel = channel;
            session.expected = authenticated !== null ? [authenticated] : [];
            session.heard = 0;
            listen(session, channel, arg.charCodeAt(1) % 2 === 0);
          } catch (error) {
            check(error instanceof SessionChannelError && error.code === 'session_channel_unavailable', `attach threw ${String(error)}`);
            check(relay.closed || relay.channels.has(session.id), 'attach refused for no reason');
          }
          break;
        }
        case 'c':
          session.channel?.close();
          break;
        case 'h':
          if (session.channel) listenMessages(session, session.channel);
          break;
        case 's':
        case 'S': {
          const channel = session.channel;
          if (!channel) break;
          const sequence = Number(arg.slice(1));
          const text = op === 'S' ? arg.slice(1) : JSON.stringify({ sessionId: session.id, sequence, payload: { type: 'x' } });
          const before = ws.sent.length;
          try {
            channel.send(text);
            check(ws.sent.length === before + 1 && ws.sent.at(-1) === text, 'an accepted send did not leave unchanged');
            const sent = (JSON.parse(text) as { sequence: number }).sequence;
            check(sent > session.lastSent, 'a send at or below the last one was accepted');
            session.lastSent = sent;
          } catch (error) {
            check(error instanceof SessionChannelError && SEND_CODES.has(error.code), `send threw ${String(error)}`);
            check(ws.sent.length === before, 'a refused send left');
          }
          break;
        }
        case 'r':
          repeat = Math.min(64, Math.max(1, Number.parseInt(arg, 10) || 1));
          break;
        default:
          break;
      }
      if (seen.length > 0) throw new Error(seen[0]);
      for (const s of sessions) {
        if (!s.channel || s.channel.readyState === 3) continue;
        const waiting = s.expected.slice(s.heard);
        check(waiting.length <= 32 && waiting.reduce((sum, t) => sum + t.length, 0) <= 4194304, 'an open channel holds more than its bounds');
      }
    }
  }
  timers.runDue(false);
  if (seen.length > 0) throw new Error(seen[0]);

  // What left the socket: the authenticate frame first, then strictly rising sequences.
  ws.sent.forEach((text, i) => {
    const value = JSON.parse(text) as { type?: unknown; sessionId?: unknown; sequence?: unknown };
    if (i === 0) {
      check(value.type === 'authenticate', 'the first frame is not the authenticate frame');
      return;
    }
    check(typeof value.sessionId === 'string' && Number.isSafeInteger(value.sequence), 'an envelope without session or sequence left');
    const last = highest.get(value.sessionId as string) ?? 0;
    check((value.sequence as number) > last, 'a sequence did not rise');
    highest.set(value.sessionId as string, value.sequence as number);
  });
  for (const [code, reason] of ws.closes) {
    check((code === 1000 && (reason === '' || reason === 'malformed_message')) || code === 1008, `the socket was closed with ${code}`);
  }
  check(reports.length <= 1 && reports.every((id) => TRANSPORT_ID.test(id)), 'a report repeated or named a bad transport id');
  check(gone <= 1 && (gone === 1) === relay.closed, 'the relay was gone more or less than once');
  if (relay.closed) check(relay.channels.size === 0 && sessions.every((s) => !s.channel || s.channel.readyState === 3), 'a closed relay kept a live channel');
}

const seedTexts = [
  // The ordinary life of two sessions.
  'o\nt{"type":"authenticated","transportId":"0f8fad5b-d9cb-469f-a165-70867728950e","features":{"endToEnd":1}}\naA0\naB0\nt{"sessionId":"A","sequence":1,"payload":{"type":"data"}}\nt{"sessionId":"B","sequence":1}\nsA1\nsA2\nsB7\nsA2\ncA\naA0\nsA2\nsA3\nf',
  // A queue that fills up, then a channel attached late.
  'o\nt{"type":"authenticated"}\naA1\nr40\nt{"sessionId":"A","n":1}\naB0\nt{"sessionId":"B"}\nhA\nf',
  // Malformed frames of each kind.
  'o\naA0\naB0\nt{"type":"authenticated","transportId":"0F8FAD5B-D9CB-469F-A165-70867728950E"}\ntnull\nt{"sessionId":"A"}',
  'o\naA0\nb{"sessionId":"A"}',
  'o\naA0\npA2097152\npB2097153',
  'o\nt{"type":"authenticated"}\naA1\naB0\nr3\npA1500000\nhB\npB10',
  'o\naA0\nt{"sessionId":',
  // A socket that drops, and an idle close.
  'o\nt{"type":"authenticated","transportId":"0f8fad5b-d9cb-469f-a165-70867728950e"}\naA0\naB0\nx1006 \naA0',
  'aA0\nsA1\no\nt{"type":"authenticated"}\ncA\ni\naA0',
  // Sends that must be refused.
  'o\naA0\nsA9007199254740992\nsA0\nsA-1\nSA{"sessionId":"B","sequence":5}\nSAnull\nSA[1]\nsA5\nsA5\ncA\nsA6',
  // Frames that are not for any channel.
  'o\naA0\nt[1,2]\nt"text"\nt5\nt{"sessionId":7}\nt{"sessionId":"C"}\nt{"type":"data"}\nf',
];

// Every refusal is caught and checked inside `run`: no error is declared.
export const target = {
  seeds: seedTexts.map((text) => ENCODER.encode(text)),
  run,
};
