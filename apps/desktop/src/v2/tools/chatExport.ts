// The rows of a conversation's CSV export and its file name. The cells go through
// `historyCsv`, whose formula guard covers every cell, the peer's name and the received
// texts included.
import type { ChatMessage } from '../diagnostics/audit';

export interface ChatExportThread {
  sessionId: string;
  mode: string;
  peerName: string;
  messages: readonly ChatMessage[];
  t: (key: string) => string;
  locale: string;
}

export const CHAT_EXPORT_HEADER = [
  'identity.chatExportConnection',
  'identity.chatExportPeer',
  'identity.chatExportTime',
  'identity.chatExportSender',
  'identity.chatMessage',
  'identity.chatExportStatus',
] as const;

function dateTime(at: number, locale: string): string {
  try {
    return new Date(at).toLocaleString(locale);
  } catch {
    return new Date(at).toISOString();
  }
}

export function chatCsvRows(thread: ChatExportThread): string[][] {
  const { t } = thread;
  const connection = `${t(thread.mode === 'lan' ? 'identity.connectionLanShort' : 'identity.connectionOnlineShort')} · ${thread.sessionId}`;
  const rows: string[][] = [CHAT_EXPORT_HEADER.map((key) => t(key))];
  for (const m of thread.messages) {
    rows.push([connection, thread.peerName, dateTime(m.at, thread.locale), m.own ? t('identity.chatYou') : thread.peerName, m.text, t(`identity.chatStatus_${m.status}`)]);
  }
  return rows;
}

export function chatCsvFileName(now: number): string {
  return `Velto-messages-${Math.floor(now)}.csv`;
}
