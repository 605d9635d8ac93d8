// Any view of a session asks for its transfer window with one window event; the
// connection runtime of that session opens the window or raises the one that is open.
export const OPEN_TRANSFERS_EVENT = 'velto-open-transfers';

export interface OpenTransfersDetail {
  id: string;
}

export function requestTransferPanel(id: string, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<OpenTransfersDetail>(OPEN_TRANSFERS_EVENT, { detail: { id } }));
}
