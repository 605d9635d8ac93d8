// The user's side of device verification for the end-to-end channel: the dialog that
// asks for the other device's code while a native peer handle waits for approval (or
// shows why one failed), and the settings section of remembered devices.
import { useEffect, useId, useRef, useState, useSyncExternalStore, type ChangeEvent } from 'react';
import { useI18n } from '../../i18n';
import { shell } from '../../lib/shell';
import { approvePeer, rejectPeer, type PeerPending } from './secureChannel';

export const PENDING_POLL_MS = 500;
const CODE_LENGTH = 16;
const CODE_FIELD_LENGTH = 19;
const MACHINE_KEY_LENGTH = 64;

/** A code as people read it: groups of four characters. */
export function groupCode(code: string): string {
  return (code.match(/.{1,4}/g) ?? []).join(' ');
}

/** What the code field keeps of a change: upper case, then only the characters a code or key has. */
export function filterCode(text: string, machine: boolean): string {
  const upper = text.toUpperCase();
  return machine
    ? upper.replace(/[^A-F0-9]/g, '').slice(0, MACHINE_KEY_LENGTH)
    : upper.replace(/[^A-Z2-9 ]/g, '').slice(0, CODE_FIELD_LENGTH);
}

function isPending(value: unknown): value is PeerPending {
  const v = value as Partial<PeerPending> | null;
  return typeof v === 'object' && v !== null && typeof v.handle === 'string' && typeof v.sessionId === 'string';
}

/**
 * Polls `peer_pending` at once and every 500 ms, one poll at a time, and publishes the
 * entry the dialog shows: the first that is not ready and has a code or an error. A
 * failed poll changes nothing; the session's own channel reports native failures.
 */
export class PendingWatch {
  private entry: PeerPending | null = null;
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private polling = false;
  private stopped = true;

  constructor(private readonly invoke: <T>(command: string) => Promise<T> = (command) => shell().invoke(command)) {}

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    void this.poll();
    this.timer = setInterval(() => void this.poll(), PENDING_POLL_MS);
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.timer);
  }

  current = (): PeerPending | null => this.entry;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  async poll(): Promise<void> {
    if (this.polling || this.stopped) return;
    this.polling = true;
    try {
      const list = await this.invoke<unknown>('peer_pending');
      if (this.stopped || !Array.isArray(list)) return;
      const shown = list.filter(isPending).find((e) => e.ready !== true && (!!e.code || !!e.error)) ?? null;
      if (JSON.stringify(shown) === JSON.stringify(this.entry)) return;
      this.entry = shown;
      for (const listener of this.listeners) listener();
    } catch {
      // Kept as it was.
    } finally {
      this.polling = false;
    }
  }
}

/** The verification dialog; mounted once in window "main". */
export function PeerSecurityPanel() {
  const [watch] = useState(() => new PendingWatch());
  useEffect(() => {
    watch.start();
    return () => watch.stop();
  }, [watch]);
  const entry = useSyncExternalStore(watch.subscribe, watch.current);
  if (!entry) return null;
  return <VerificationDialog key={entry.handle} entry={entry} />;
}

function VerificationDialog({ entry }: { entry: PeerPending }) {
  const { t } = useI18n();
  const titleId = useId();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const machine = entry.machine === true;
  const typed = text.replace(/ /g, '');
  const complete = typed.length === (machine ? MACHINE_KEY_LENGTH : CODE_LENGTH);

  const confirm = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await approvePeer(entry.handle, typed.toUpperCase());
    } catch {
      if (mounted.current) setFailed(true);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  const reject = async () => {
    setBusy(true);
    try {
      await rejectPeer(entry.handle);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <div className="velto-backdrop">
      <div className="velto-dialog velto-peer-verify" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{t('identity.peerVerifyTitle')}</h2>
        <p className="velto-peer-name">{entry.peerName}</p>
        {entry.error ? (
          <p role="alert">{t(entry.error === 'peer_key_changed' ? 'identity.peerKeyChanged' : 'identity.peerVerifyFailed')}</p>
        ) : (
          <>
            <p>{t(machine ? 'identity.peerMachineVerifyInstructions' : 'identity.peerVerifyInstructions')}</p>
            {!machine && entry.code && <p className="velto-peer-code">{groupCode(entry.code)}</p>}
            <label className="velto-peer-field">
              <span>{t(machine ? 'identity.peerMachineEnterKey' : 'identity.peerEnterCode')}</span>
              <input
                type="text"
                value={text}
                autoFocus
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="characters"
                spellCheck={false}
                maxLength={machine ? MACHINE_KEY_LENGTH : CODE_FIELD_LENGTH}
                onChange={(event: ChangeEvent<HTMLInputElement>) => setText(filterCode(event.target.value, machine))}
              />
            </label>
            <p className="velto-note">{t('identity.peerRememberLocal')}</p>
            {failed && <p role="alert">{t('identity.peerVerifyFailed')}</p>}
          </>
        )}
        <div className="velto-dialog-actions">
          {!entry.error && (
            <button type="button" className="primary" disabled={busy || !complete} onClick={() => void confirm()}>
              {t('identity.peerVerifyConfirm')}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => void reject()}>
            {t('identity.peerVerifyReject')}
          </button>
        </div>
      </div>
    </div>
  );
}

interface TrustList {
  publicKey: string;
  requireFirstUseCode: boolean;
  peers: { id: string; name: string; publicKey: string; trustedAt: number }[];
}

/** The settings section of remembered devices, the first-use code policy and the codes of open connections. */
export function TrustedPeers() {
  const { t } = useI18n();
  const helpId = useId();
  const [trust, setTrust] = useState<TrustList | null>(null);
  const [storeFailed, setStoreFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [codes, setCodes] = useState<PeerPending[] | null>(null);
  const [platform, setPlatform] = useState<string | null>(null);
  const mounted = useRef(true);

  const load = async () => {
    try {
      const answer = await shell().invoke<TrustList>('peer_trust_list');
      if (!mounted.current) return;
      if (answer && Array.isArray(answer.peers)) {
        setTrust(answer);
        setStoreFailed(false);
      }
    } catch {
      if (mounted.current) setStoreFailed(true);
    }
  };
  const loadCodes = async () => {
    try {
      const list = await shell().invoke<unknown>('peer_pending');
      if (mounted.current && Array.isArray(list)) setCodes(list.filter(isPending));
    } catch {
      // The list stays as it was.
    }
  };
  const change = async (body: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await body();
      await load();
    } catch {
      if (mounted.current) setStoreFailed(true);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  useEffect(() => {
    mounted.current = true;
    void load();
    shell()
      .invoke<string>('get_platform_info')
      .then((p) => mounted.current && setPlatform(p))
      .catch(() => undefined);
    return () => {
      mounted.current = false;
    };
  }, []);

  const open = (codes ?? []).filter((e) => e.comparisonCode && !e.error);
  return (
    <section className="velto-trusted-peers" aria-labelledby={`${helpId}-title`}>
      <h2 id={`${helpId}-title`}>{t('identity.peerTrustedDevices')}</h2>
      <p>{t('identity.peerTrustHelp')}</p>
      {storeFailed && <p role="alert">{t('identity.peerStoreFailed')}</p>}

      <h3>{t('identity.peerCodePolicyTitle')}</h3>
      <label>
        <input
          type="checkbox"
          checked={trust?.requireFirstUseCode ?? false}
          disabled={busy || !trust}
          aria-describedby={`${helpId}-policy`}
          onChange={(event) => {
            const required = event.target.checked;
            void change(() => shell().invoke('peer_set_verification_policy', { required }));
          }}
        />
        {t('identity.peerRequireFirstUseCode')}
      </label>
      <p id={`${helpId}-policy`} className="velto-note">
        {t('identity.peerOptionalCodeHelp')}
      </p>

      <details
        onToggle={(event) => {
          if ((event.currentTarget as HTMLDetailsElement).open) void loadCodes();
          else setCodes(null);
        }}
      >
        <summary>{t('identity.peerShowSessionCodes')}</summary>
        <p className="velto-note">{t('identity.peerSessionCodeHelp')}</p>
        <ul aria-label={t('identity.peerShowSessionCodes')}>
          {open.map((e) => (
            <li key={e.handle}>
              {e.peerName}: <span className="velto-peer-code">{groupCode(e.comparisonCode!)}</span>
            </li>
          ))}
        </ul>
        <button type="button" onClick={() => void loadCodes()}>
          {t('identity.peerRefreshCodes')}
        </button>
      </details>

      {trust && trust.peers.length === 0 && <p>{t('identity.peerNoTrustedDevices')}</p>}
      {trust && trust.peers.length > 0 && (
        <ul aria-label={t('identity.peerTrustedDevices')}>
          {trust.peers.map((p) => (
            <li key={p.id}>
              <span>{p.name}</span> <code>{p.publicKey}</code>{' '}
              <button type="button" disabled={busy} onClick={() => void change(() => shell().invoke('peer_forget', { id: p.id }))}>
                {t('identity.peerForget')}
              </button>
            </li>
          ))}
        </ul>
      )}

      <details>
        <summary>{t('identity.peerOwnPublicKey')}</summary>
        <code>{trust?.publicKey ?? ''}</code>
      </details>

      {platform === 'windows' && (
        <section>
          <h3>{t('identity.peerMachineSettings')}</h3>
          <p>{t('identity.peerMachineTrustHelp')}</p>
        </section>
      )}
    </section>
  );
}
