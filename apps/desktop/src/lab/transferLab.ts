// A scripted outgoing transfer behind the session windows: the lab's file end (the real
// file engine, the page's native side) sends one generated file of the mounted session;
// the other computer is played in the page, accepts the offer and then acknowledges
// nothing, so the transfer stays under way. The file end's fields feed the session's
// stub runtime, and the transfer window's file requests reach the file end.
import * as fileReceive from './fileReceiveLab';
import * as sessionWindows from './sessionWindowsLab';

type Payload = Record<string, unknown> & { type: string };

/** What the other computer heard, in order. */
export const peerHeard: Payload[] = [];
let unwatch: (() => void) | null = null;

export async function startScriptedSend(sessionId: string, size = 8 * 1024 * 1024): Promise<void> {
  unwatch?.();
  peerHeard.length = 0;
  (window as unknown as { labFileWire?: (p: Payload) => void }).labFileWire = (payload) => {
    peerHeard.push(payload);
    if (payload.type === 'file_offer') {
      queueMicrotask(() => fileReceive.deliverFileMessage({ type: 'file_accept', transferId: payload.transferId }));
    }
  };
  await fileReceive.openFileEnd({ role: 'controller', sessionId, route: 'wss' });
  const mirror = () => sessionWindows.setSnapshot(fileReceive.fileEndFields());
  unwatch = fileReceive.watchFileEnd(mirror);
  sessionWindows.setFileOperations({
    cancelFileTransfer: () => fileReceive.cancelFileEnd(),
  });
  sessionWindows.openTransfers();
  const file = new File([fileReceive.generatedBytes(7, size) as BlobPart], 'site-survey.bin', { lastModified: Date.now() });
  await fileReceive.sendPickedFiles([file]);
  mirror();
}

export async function stopScriptedSend(): Promise<void> {
  unwatch?.();
  unwatch = null;
  await fileReceive.closeFileEnd();
}
