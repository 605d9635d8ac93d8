// Three small status views of a session: the route its data takes, the input-recovery
// control, and the notice of a locked host.
import { useI18n } from '../../i18n';

const ROUTE_KEYS: Record<string, string> = {
  wss: 'identity.transportWss',
  connecting: 'identity.transportConnecting',
  direct: 'identity.transportDirect',
  turn: 'identity.transportTurn',
  peer: 'identity.transportPeer',
  lan: 'identity.transportLan',
};

/** The catalogue key of a route; an unknown route reads as the server's. */
export function routeKey(path: string | null | undefined): string {
  return (path && ROUTE_KEYS[path]) || ROUTE_KEYS.wss!;
}

export function ConnectionRoute({ path, inputPath }: { path: string; inputPath?: string | null }) {
  const { t } = useI18n();
  let text = `${t('identity.transportLabel')}: ${t(routeKey(path))}`;
  if (inputPath && inputPath !== path) text += ` · ${t('identity.inputTransportLabel')}: ${t(routeKey(inputPath))}`;
  return <p className="velto-connection-route">{text}</p>;
}

export type InputRecoveryState = 'idle' | 'pending' | 'ready' | 'busy' | 'failed' | 'timeout';

const RECOVERY_KEYS: Partial<Record<InputRecoveryState, string>> = {
  pending: 'identity.inputRecoveryPending',
  ready: 'identity.inputRecoveryReady',
  busy: 'identity.inputRecoveryBusy',
  failed: 'identity.inputRecoveryFailed',
  timeout: 'identity.inputRecoveryTimeout',
};

export function InputRecoveryControl({
  state,
  supported,
  disabled,
  onRefresh,
}: {
  state: InputRecoveryState;
  supported: boolean;
  disabled: boolean;
  onRefresh: () => void;
}) {
  const { t } = useI18n();
  const key = supported ? RECOVERY_KEYS[state] : 'identity.inputRecoveryUnavailable';
  return (
    <div className="velto-input-recovery">
      <button type="button" onClick={onRefresh} disabled={disabled || !supported || state === 'pending'}>
        {t('identity.refreshControl')}
      </button>
      {key && (
        <p role="status" aria-live="polite">
          {t(key)}
        </p>
      )}
    </div>
  );
}

export function HostLockNotice({ remaining }: { remaining: number | null | undefined }) {
  const { t } = useI18n();
  if (remaining === null || remaining === undefined) return null;
  return (
    <section className="velto-host-lock" role="alert" aria-labelledby="velto-host-lock-title">
      <h3 id="velto-host-lock-title">{t('identity.hostLockedTitle')}</h3>
      <p>{t('identity.hostLockedNotice')}</p>
      <p>{`${t('identity.hostLockedRemaining')}: ${remaining} ${t('identity.seconds')}`}</p>
    </section>
  );
}
