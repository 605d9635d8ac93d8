// Asks window "main" to confirm the end of a connection: a request with a fresh id and
// the peer's name on "velto.desktop.connection.confirmation", answered by the main
// window's confirmation dialog with the same id. No answer within 60000 ms, or no
// broadcast channels at all, is a refusal.
export const CONFIRMATION_CHANNEL = 'velto.desktop.connection.confirmation';
export const CONFIRMATION_TIMEOUT_MS = 60000;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function askConnectionEnd(translate: (key: string) => string, peerName: string | null | undefined): Promise<boolean> {
  if (typeof BroadcastChannel !== 'function' || typeof crypto?.randomUUID !== 'function') return Promise.resolve(false);
  const id = crypto.randomUUID();
  const peer = peerName && peerName.trim() !== '' ? peerName : translate('identity.unknownPeer');
  return new Promise<boolean>((resolve) => {
    const channel = new BroadcastChannel(CONFIRMATION_CHANNEL);
    const finish = (confirmed: boolean) => {
      clearTimeout(timer);
      channel.close();
      resolve(confirmed);
    };
    const timer = setTimeout(() => finish(false), CONFIRMATION_TIMEOUT_MS);
    channel.onmessage = (event: MessageEvent) => {
      const m: unknown = event.data;
      if (isRecord(m) && m.type === 'result' && m.id === id) finish(m.confirmed === true);
    };
    try {
      channel.postMessage({ type: 'request', id, peer });
    } catch {
      finish(false);
    }
  });
}
