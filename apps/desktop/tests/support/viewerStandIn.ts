// A stand-in for window "main" on a viewer's broadcast channel, for page and shell
// tests: it records what the viewer sends, answers each "ready" with the status in `reply`
// given, and records the end confirmations the viewer asks for. The functions run in a
// page (handed over as source text in the shell), so they use nothing from outside.

export type Heard = Record<string, unknown> & { type: string };
export type StandIn = {
  heard: Heard[];
  confirmations: Heard[];
  reply: unknown;
  post(message: unknown): void;
  answer(id: string, confirmed: boolean): void;
};

/** Runs in the stand-in page: listens on the session's channel and on the confirmation channel. */
export function standIn(sessionId: string): void {
  const w = window as unknown as StandIn;
  const remote = new BroadcastChannel(`velto.remote.${sessionId}`);
  const confirm = new BroadcastChannel('velto.desktop.connection.confirmation');
  w.heard = [];
  w.confirmations = [];
  w.reply = null;
  remote.onmessage = (event) => {
    w.heard.push(event.data as Heard);
    if ((event.data as Heard).type === 'ready' && w.reply) remote.postMessage(w.reply);
  };
  confirm.onmessage = (event) => void w.confirmations.push(event.data as Heard);
  w.post = (message) => remote.postMessage(message);
  w.answer = (id, confirmed) => confirm.postMessage({ type: 'result', id, confirmed });
}

/** Runs in the stand-in page: a JPEG of a test picture, as a frame message. */
export async function makeFrame(fields: Record<string, unknown>): Promise<Record<string, unknown>> {
  const canvas = document.createElement('canvas');
  canvas.width = 1280;
  canvas.height = 720;
  const g = canvas.getContext('2d')!;
  const sky = g.createLinearGradient(0, 0, 1280, 720);
  sky.addColorStop(0, '#2a6fb0');
  sky.addColorStop(1, '#8fd0a0');
  g.fillStyle = sky;
  g.fillRect(0, 0, 1280, 720);
  g.fillStyle = '#f4f1e8';
  g.fillRect(80, 80, 520, 320);
  g.fillStyle = '#20303f';
  g.font = '40px sans-serif';
  g.fillText('Remote desktop', 120, 160);
  return { type: 'frame', width: 1280, height: 720, format: 'jpeg', keyframe: true, jpegBase64: canvas.toDataURL('image/jpeg', 0.85).split(',')[1], ...fields };
}
