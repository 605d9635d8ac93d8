// The end-to-end channel of one session. It wraps the raw channel that the relay or the
// LAN client gives a session and answers a channel of the same shape whose records are
// sealed by the native peer-security service.
//
// Only the entry point exists so far: until the handshake is wired in, `create` refuses
// every channel, so no unsealed channel ever reaches a session.
import type { Role } from '@velto/shared-types';
import type { Session } from '../online/client';
import type { SessionChannel } from '../online/relay';

export type PeerRole = Role;

export interface PeerRecovery {
  /** Identifies the runtime that may resume the channel. */
  owner: object;
  /** The latest session record. */
  current: () => Session | null | undefined;
  /** Monotonic milliseconds until which resumption is allowed. */
  deadline: () => number;
}

export interface PeerContext {
  session: Session;
  role: PeerRole;
  authorized?: () => boolean;
  /** The control server's origin; present for online sessions. */
  origin?: string;
  recovery?: PeerRecovery;
}

/** One sealed record: the sender's record counter as decimal text, the ciphertext in standard base64. */
export interface SecureRecord {
  counter: string;
  data: string;
}

export interface SecureCodec {
  seal: (text: string) => Promise<SecureRecord[]>;
  open: (record: SecureRecord) => Promise<string | null>;
  directFile?: {
    seal: (data: string) => Promise<SecureRecord[]>;
    open: (records: SecureRecord[]) => Promise<string>;
  };
}

export class SecureSessionChannel {
  /**
   * Wraps `raw` for the session of `context`; `origin` is the control server's origin
   * (absent in LAN mode). The caller still owns `raw` when this fails.
   */
  static async create(raw: SessionChannel, context: PeerContext, origin?: string): Promise<SessionChannel> {
    void raw;
    void context;
    void origin;
    throw Object.assign(new Error('peer_transport_failed'), { code: 'peer_transport_failed' });
  }
}
