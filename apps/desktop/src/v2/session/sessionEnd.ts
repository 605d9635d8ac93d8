// The end of a session as the user asks for it: the confirmation prompt that every
// window ending a session goes through, answered by the main window's shared dialog.

export const CONNECTION_CONFIRMATION_CHANNEL = 'velto.desktop.connection.confirmation';
export const CONNECTION_CONFIRMATION_TIMEOUT_MS = 60000;

export type Translate = (key: string) => string;

/**
 * Asks the main window to confirm ending the connection with `peerName`. Answers the
 * matching result's `confirmed`; false when no answer came within 60 s or the page has
 * no broadcast channels.
 */
export function confirmConnectionEnd(t: Translate, peerName: string | null | undefined): Promise<boolean> {
  if (typeof BroadcastChannel === 'undefined') return Promise.resolve(false);
  let channel: BroadcastChannel;
  try {
    channel = new BroadcastChannel(CONNECTION_CONFIRMATION_CHANNEL);
  } catch {
    return Promise.resolve(false);
  }
  const id = crypto.randomUUID();
  const peer = typeof peerName === 'string' && peerName.trim() !== '' ? peerName : t('identity.unknownPeer');
  return new Promise<boolean>((resolve) => {
    let done = false;
    const finish = (confirmed: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      channel.onmessage = null;
      channel.close();
      resolve(confirmed);
    };
    const timer = setTimeout(() => finish(false), CONNECTION_CONFIRMATION_TIMEOUT_MS);
    channel.onmessage = (event: MessageEvent<unknown>) => {
      const data = event.data as { type?: unknown; id?: unknown; confirmed?: unknown } | null;
      if (data && data.type === 'result' && data.id === id) finish(data.confirmed === true);
    };
    try {
      channel.postMessage({ type: 'request', id, peer });
    } catch {
      finish(false);
    }
  });
}
