// The owner account that stays signed in across restarts. The refresh token never
// stays in the page: the native side keeps it as an owner-only record, and every
// start exchanges it for a new login and a new refresh token. Refresh tokens are
// single-use and an answer can be lost, so the next token is chosen here and stored
// before it is sent: a retry after a lost answer can then still complete.
//
// Every native write goes through one chain and carries the revision it was made
// under; a sign-out raises the revision, so no write queued before it can put the old
// account back, and a restore that finds the revision moved gives up (ending any login
// it obtained).
import { ApiError, IdentityClient, emailRequestKey, type AuthResult } from './client';
import { PUBLIC_WEB_ORIGIN, VELTO_SERVERS } from './servers';

export type NativeCommand = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface AccountSessionDoors {
  /** A native command of window "main". */
  invoke: NativeCommand;
  /** A control-server client for `server`, holding `token` when given. */
  client?: (server: string, token?: string) => Pick<IdentityClient, 'refreshAccount' | 'request'>;
  /** A fresh refresh token: 32 random bytes, base64url without padding. */
  freshToken?: () => string;
}

/** The saved account as the native side stores and answers it. */
export interface SavedAccount {
  server: string;
  refresh_token: string;
  next_refresh_token: string | null;
}

export interface RestoredAccount {
  server: string;
  auth: AuthResult;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function savedAccount(value: unknown): SavedAccount | null {
  if (value === null) return null;
  if (
    !isObject(value) ||
    typeof value.server !== 'string' ||
    typeof value.refresh_token !== 'string' ||
    !(value.next_refresh_token === null || typeof value.next_refresh_token === 'string')
  ) {
    throw new ApiError('account_persistence_failed');
  }
  return { server: value.server, refresh_token: value.refresh_token, next_refresh_token: value.next_refresh_token };
}

/** The origins a saved account may name: the two service servers and the public web site. */
export function accountServerAllowed(server: string): boolean {
  return VELTO_SERVERS.includes(server) || server === PUBLIC_WEB_ORIGIN;
}

function ownerLogin(auth: unknown): auth is AuthResult {
  return (
    isObject(auth) &&
    typeof auth.token === 'string' &&
    auth.token !== '' &&
    isObject(auth.login) &&
    auth.login.kind === 'owner'
  );
}

function codeOf(error: unknown): string | null {
  return error instanceof ApiError ? error.code : null;
}

export class AccountSession {
  /** Raised by every sign-out; an operation gives up once it has moved past the value it started with. */
  revision = 0;
  private writes: Promise<unknown> = Promise.resolve();
  private restoring: Promise<RestoredAccount | null> | null = null;
  private readonly invoke: NativeCommand;
  private readonly client: (server: string, token?: string) => Pick<IdentityClient, 'refreshAccount' | 'request'>;
  private readonly freshToken: () => string;

  constructor(doors: AccountSessionDoors) {
    this.invoke = doors.invoke;
    this.client = doors.client ?? ((server, token) => new IdentityClient(server, token));
    // The same generator as the idempotency keys: 32 random bytes, base64url.
    this.freshToken = doors.freshToken ?? emailRequestKey;
  }

  /**
   * One native write in the chain: it starts once the previous one settled, and fails
   * with "session_revoked", touching nothing, when a sign-out came after `revision`.
   */
  private write(revision: number, command: string, args?: Record<string, unknown>): Promise<unknown> {
    const run = this.writes.then(() => {
      if (this.revision !== revision) throw new ApiError('session_revoked');
      return this.invoke(command, args);
    });
    this.writes = run.catch(() => undefined);
    return run;
  }

  private async save(revision: number, server: string, refreshToken: string, nextRefreshToken: string | null): Promise<void> {
    try {
      await this.write(revision, 'save_account_refresh', { server, refreshToken, nextRefreshToken });
    } catch (error) {
      if (codeOf(error) === 'session_revoked') throw error;
      throw new ApiError('account_persistence_failed');
    }
  }

  /** Stores the credential of a fresh owner sign-in. */
  async remember(server: string, auth: AuthResult): Promise<void> {
    if (!ownerLogin(auth) || typeof auth.refreshToken !== 'string' || auth.refreshToken === '') {
      throw new ApiError('account_persistence_failed');
    }
    try {
      await this.save(this.revision, server, auth.refreshToken, null);
    } catch {
      throw new ApiError('account_persistence_failed');
    }
  }

  /** Forgets the saved account (sign-out): every operation begun before it gives up. */
  async clear(): Promise<void> {
    const revision = ++this.revision;
    try {
      await this.write(revision, 'clear_account_refresh');
    } catch {
      throw new ApiError('account_logout_failed');
    }
  }

  /** Signs the saved account in again; concurrent callers share one restore. */
  restore(deviceName: string): Promise<RestoredAccount | null> {
    if (this.restoring) return this.restoring;
    const run = this.runRestore(deviceName);
    this.restoring = run;
    const settle = () => {
      if (this.restoring === run) this.restoring = null;
    };
    run.then(settle, settle);
    return run;
  }

  /** Ends a login this restore obtained but will not hand out. */
  private drop(server: string, auth: unknown): void {
    if (!isObject(auth) || typeof auth.token !== 'string' || auth.token === '') return;
    try {
      void this.client(server, auth.token)
        .request('/v2/logout', 'POST', {})
        .catch(() => undefined);
    } catch {
      // No client for this server: nothing can be ended there.
    }
  }

  private async runRestore(deviceName: string): Promise<RestoredAccount | null> {
    const revision = this.revision;
    const moved = () => this.revision !== revision;
    // A save that is still on its way must land before the record is read.
    await this.writes;

    let saved: SavedAccount | null;
    try {
      saved = savedAccount(await this.invoke('load_account_refresh'));
    } catch {
      throw new ApiError('account_persistence_failed');
    }
    if (!saved || moved()) return null;
    const { server } = saved;
    if (!accountServerAllowed(server)) throw new ApiError('host_server_changed');

    // Steps that write answer null when a sign-out got in between.
    const saveOrStop = async (refreshToken: string, next: string | null): Promise<boolean> => {
      try {
        await this.save(revision, server, refreshToken, next);
      } catch (error) {
        if (moved()) return false;
        throw error;
      }
      return !moved();
    };

    const hadNext = saved.next_refresh_token !== null;
    let chosen = saved.next_refresh_token ?? this.freshToken();
    if (!(await saveOrStop(saved.refresh_token, chosen))) return null;

    const api = this.client(server);
    let auth: AuthResult;
    try {
      auth = await api.refreshAccount(saved.refresh_token, chosen, deviceName);
    } catch (error) {
      if (moved()) return null;
      // The saved next token may already be current: an earlier exchange completed at
      // the server and only its answer was lost.
      if (codeOf(error) !== 'authentication_failed' || !hadNext) throw error;
      const current = chosen;
      chosen = this.freshToken();
      if (!(await saveOrStop(current, chosen))) return null;
      try {
        auth = await api.refreshAccount(current, chosen, deviceName);
      } catch (second) {
        if (moved()) return null;
        throw second;
      }
    }

    if (moved()) {
      this.drop(server, auth);
      return null;
    }
    if (!ownerLogin(auth) || auth.refreshToken !== chosen) {
      this.drop(server, auth);
      throw new ApiError('authentication_failed');
    }
    try {
      if (!(await saveOrStop(chosen, null))) {
        this.drop(server, auth);
        return null;
      }
    } catch (error) {
      this.drop(server, auth);
      throw error;
    }
    return { server, auth };
  }
}
